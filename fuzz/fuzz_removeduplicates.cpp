// The hashed duplicate removal against the pairwise one.
#include "crawler/RemoveDuplicates.h"
#include "fuzz/FuzzInput.h"
#include "reference/PlainReferences.h"

#include <cstdint>

using kalvuna::LineBuffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // A handful of lines to pick from gives many repeats; the long ones are equal in their first
    // 4096 characters or differ just after them.
    QStringList pool;
    const int values = input.ConsumeIntegralInRange(1, 8);
    for (int v = 0; v < values; ++v) {
        QString line = kalvuna::fuzz::LineText(input, 8);
        if (input.ConsumeIntegralInRange(0, 3) == 0)
            line = QString(input.ConsumeIntegralInRange(4094, 4098), u'z') + line;
        pool << line;
    }
    QString text;
    // Lines joined by CR LF; the pieces themselves may hold lone CRs and LFs or make new pairs.
    for (int n = 0; n < 64 && input.remaining_bytes() > 0; ++n)
        text += pool[input.ConsumeIntegralInRange<qsizetype>(0, pool.size() - 1)] + QStringLiteral("\r\n");
    if (input.ConsumeBool())
        text.chop(2);

    LineBuffer hashed(text);
    LineBuffer reference(text);
    kalvuna::RemoveDuplicates(hashed);
    kalvuna::test::PairwiseRemoveDuplicates(reference);
    kalvuna::fuzz::Require(hashed.Text() == reference.Text(), "RemoveDuplicates");
    kalvuna::fuzz::Require(!hashed.IsUpdating(), "update ended");
    return 0;
}
