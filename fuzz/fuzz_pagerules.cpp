// The page splitting against the six replacements done one plain pass each.
#include "crawler/PageRules.h"
#include "fuzz/FuzzInput.h"
#include "reference/PlainReferences.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // UTF-8 reaches every character the upper-casing treats apart (the long s, the dotless i).
    const QString page = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    kalvuna::fuzz::Require(kalvuna::SplitPage(page) == kalvuna::test::PlainSplit(page), "SplitPage");
    return 0;
}
