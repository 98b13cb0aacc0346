#include "platform/files/ImageNames.h"

#include <algorithm>

namespace kalvuna {

namespace {

// The digits n of img_<n> followed by exactly `suffix`; empty for any other name.
QStringView DigitsBefore(QStringView fileName, QStringView suffix)
{
    if (fileName.size() <= 4 + suffix.size() || !fileName.startsWith(u"img_") || !fileName.endsWith(suffix))
        return {};
    const QStringView digits = fileName.mid(4, fileName.size() - 4 - suffix.size());
    const bool allDigits = std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    return allDigits ? digits : QStringView();
}

} // namespace

QString ImageFileName(qsizetype index, QStringView extension)
{
    return QStringLiteral("img_") + QString::number(index) + extension.toString();
}

QString SidecarName(const QString &fileName)
{
    return fileName + QStringLiteral(".xmp");
}

QStringView ImageNumberDigits(QStringView fileName)
{
    return DigitsBefore(fileName, u".jpg");
}

qint64 ImageNumberOf(QStringView fileName)
{
    QStringView digits;
    for (QStringView suffix : {u".jpg", u".mp4", u".jpg.xmp", u".mp4.xmp"}) {
        if (!(digits = DigitsBefore(fileName, suffix)).isEmpty())
            break;
    }
    qsizetype lead = 0;
    while (lead < digits.size() - 1 && digits[lead] == u'0')
        ++lead;
    // Up to 15 significant digits stay below ForeignImageNumber; more are never parsed.
    if (digits.isEmpty() || digits.size() - lead > 15)
        return -1;
    return digits.mid(lead).toLongLong();
}

} // namespace kalvuna
