#pragma once

#include <QString>
#include <QStringView>

namespace kalvuna {

// "img_<index>.jpg", the name of a picture in the folder images.
QString ImageFileName(qsizetype index);

// The digits n of a name img_<n>.jpg; empty for any other name, so that the downloads and the
// gallery count the same files as pictures.
QStringView ImageNumberDigits(QStringView fileName);

// Numbers from here on were not given by this program: they neither count for the numbering nor
// can make it overflow.
inline constexpr qint64 ForeignImageNumber = 1'000'000'000'000'000; // 10^15

// The number n of an image file name img_<n>.jpg, or -1 for any other name and for a foreign one.
qint64 ImageNumberOf(QStringView fileName);

} // namespace kalvuna
