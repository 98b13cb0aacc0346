#pragma once

// The API's pages under the tests' namespace, for the code that still names them here.
#include "loopback/ApiPages.h"

namespace kalvuna::test {
using namespace kalvuna::loopback;
}
