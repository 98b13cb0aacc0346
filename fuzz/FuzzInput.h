#pragma once

#include <QString>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

namespace kalvuna::fuzz {

// A short text from the input, each byte picking one of the characters that matter to line
// handling: line breaks alone and in pairs, letters, a non-ASCII letter and half a surrogate pair.
inline QString LineText(FuzzedDataProvider &input, std::size_t maxBytes = 24)
{
    static const char16_t alphabet[] = {u'a', u'b', u'\r', u'\n', u'\r', u'\n', u'\u00E9', u'\xD83D'};
    QString text;
    for (unsigned char b : input.ConsumeRandomLengthString(maxBytes))
        text += QChar(alphabet[b % std::size(alphabet)]);
    return text;
}

// Stops the run with the input that shows a difference (libFuzzer keeps it as a crash).
inline void Require(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        std::abort();
    }
}

} // namespace kalvuna::fuzz
