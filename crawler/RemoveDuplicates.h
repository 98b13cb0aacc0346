#pragma once

#include "platform/LineBuffer.h"

namespace kalvuna {

// Removes every line that equals an earlier one (lines compared as LineBuffer::Line gives them);
// first occurrences keep their place and their full text. Repainting is suspended meanwhile.
void RemoveDuplicates(LineBuffer &lines);

} // namespace kalvuna
