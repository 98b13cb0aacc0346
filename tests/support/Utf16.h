#pragma once

#include <QByteArray>
#include <QString>

namespace kalvuna::test {

// The text's UTF-16 code units as bytes, without a byte-order mark.
inline QByteArray Utf16Bytes(const QString &text, bool littleEndian)
{
    QByteArray bytes;
    for (QChar c : text) {
        const char hi = static_cast<char>(c.unicode() >> 8);
        const char lo = static_cast<char>(c.unicode() & 0xFF);
        bytes.append(littleEndian ? lo : hi).append(littleEndian ? hi : lo);
    }
    return bytes;
}

} // namespace kalvuna::test
