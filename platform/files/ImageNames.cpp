#include "platform/files/ImageNames.h"

#include <algorithm>

namespace kalvuna {

QString ImageFileName(qsizetype index)
{
    return QStringLiteral("img_") + QString::number(index) + QStringLiteral(".jpg");
}

QStringView ImageNumberDigits(QStringView fileName)
{
    if (fileName.size() <= 8 || !fileName.startsWith(u"img_") || !fileName.endsWith(u".jpg"))
        return {};
    const QStringView digits = fileName.mid(4, fileName.size() - 8);
    const bool allDigits = std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    return allDigits ? digits : QStringView();
}

qint64 ImageNumberOf(QStringView fileName)
{
    const QStringView digits = ImageNumberDigits(fileName);
    qsizetype lead = 0;
    while (lead < digits.size() - 1 && digits[lead] == u'0')
        ++lead;
    // Up to 15 significant digits stay below ForeignImageNumber; more are never parsed.
    if (digits.isEmpty() || digits.size() - lead > 15)
        return -1;
    return digits.mid(lead).toLongLong();
}

} // namespace kalvuna
