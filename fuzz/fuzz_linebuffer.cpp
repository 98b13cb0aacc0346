// The line buffer against a plain model, over a sequence of operations taken from the input.
#include "fuzz/FuzzInput.h"
#include "fuzz/LineBufferModel.h"
#include "platform/LineBuffer.h"

#include <cstdint>

using kalvuna::LineBuffer;
using kalvuna::fuzz::Require;

namespace {

// Checks the buffer's text, count and every line against the model. Line must be FullLine cut to
// MaxLineLength, and the indices -1 and Count must give empty strings from both.
void Compare(const LineBuffer &buffer, const kalvuna::fuzz::LineBufferModel &model)
{
    Require(buffer.Text() == model.text, "Text");
    const QStringList lines = model.Lines();
    Require(buffer.Count() == lines.size(), "Count");
    for (qsizetype i = 0; i < lines.size(); ++i) {
        Require(buffer.FullLine(i) == lines[i], "FullLine");
        Require(buffer.Line(i) == lines[i].left(LineBuffer::MaxLineLength), "Line");
    }
    for (qsizetype outside : {qsizetype(-1), lines.size()})
        Require(buffer.FullLine(outside).isEmpty() && buffer.Line(outside).isEmpty(), "line outside");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    LineBuffer buffer;
    kalvuna::fuzz::LineBufferModel model;
    // At most 64 steps are run, none once the input is used up, and each is followed by a full
    // comparison.
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeIntegralInRange(0, 5)) {
        case 0: {
            const QString text = kalvuna::fuzz::LineText(input);
            buffer.SetText(text);
            // The model takes the text as it is, breaks included, so SetText must keep it
            // unchanged for Text to match.
            model.text = text;
            break;
        }
        case 1: {
            const QString line = kalvuna::fuzz::LineText(input);
            buffer.Append(line);
            model.Append(line);
            break;
        }
        case 2: {
            // Lines about as long as the cut, so that it falls before, on and after their end.
            const QString line =
                QString(input.ConsumeIntegralInRange(4090, 4100), u'x') + kalvuna::fuzz::LineText(input, 4);
            buffer.Append(line);
            model.Append(line);
            break;
        }
        case 3: {
            // The range reaches past each end, so Delete is also tried on -1, Count and Count + 1,
            // where the model changes nothing.
            const qsizetype i = input.ConsumeIntegralInRange<qsizetype>(-1, model.Count() + 1);
            buffer.Delete(i);
            model.Delete(i);
            break;
        }
        case 4:
            buffer.Clear();
            // Clearing the model's string must match an emptied buffer.
            model.text.clear();
            break;
        case 5: {
            const QString text = kalvuna::fuzz::LineText(input);
            // Only the two static functions are compared here; neither text changes.
            Require(LineBuffer::NormalizeLineBreaks(text) == model.NormalizeLineBreaks(text), "NormalizeLineBreaks");
            break;
        }
        }
        Compare(buffer, model);
    }
    return 0;
}
