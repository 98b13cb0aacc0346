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

} // namespace kalvuna
