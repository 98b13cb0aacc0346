#pragma once

// The loopback server under the tests' namespace, for the code that still names it here.
#include "loopback/LoopbackServer.h"

namespace kalvuna::test {
using namespace kalvuna::loopback;
}
