#pragma once

#include <QString>
#include <QStringView>

namespace kalvuna {

// "img_<index>.jpg", the name of a picture in the folder images.
QString ImageFileName(qsizetype index);

// The digits n of a name img_<n>.jpg; empty for any other name, so that the downloads and the
// gallery count the same files as pictures.
QStringView ImageNumberDigits(QStringView fileName);

} // namespace kalvuna
