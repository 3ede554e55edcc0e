// The scratch directory of the module tests, which the test works in, and the
// capture of what goes to the console (file descriptor 1). Kept so that tests
// written against these names still build; the kit is tests/common/scratch.h.
#pragma once

#include "../common/scratch.h"

namespace talox::testing {

// A fresh directory that the test runs in; removed afterwards.
using ScratchDir = kit::WorkingScratchDir;

using kit::captureConsole;
using kit::readFile;
using kit::stdoutTo;
using kit::writeFile;

}  // namespace talox::testing
