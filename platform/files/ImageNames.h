#pragma once

#include <QString>
#include <QStringView>

namespace kalvuna {

// "img_<index>.jpg", the name of a picture in the folder images; a video's ends in ".mp4".
QString ImageFileName(qsizetype index, QStringView extension = u".jpg");

// The name of a file's sidecar of facts beside it: "img_5.mp4" gives "img_5.mp4.xmp".
QString SidecarName(const QString &fileName);

// The digits n of a name img_<n>.jpg; empty for any other name, so that the downloads and the
// gallery count the same files as pictures.
QStringView ImageNumberDigits(QStringView fileName);

// Numbers from here on were not given by this program: they neither count for the numbering nor
// can make it overflow.
inline constexpr qint64 ForeignImageNumber = 1'000'000'000'000'000; // 10^15

// The number n of img_<n>.jpg, img_<n>.mp4 or their sidecars (.xmp), which all take the number;
// -1 for any other name and for a foreign one.
qint64 ImageNumberOf(QStringView fileName);

} // namespace kalvuna
