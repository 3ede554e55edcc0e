// The scratch directory of the support tests: a fresh directory under the
// system's temporary directory that the test does not change into. Kept so
// that tests written against this name still build; the kit is
// tests/common/scratch.h.
#pragma once

#include "../common/scratch.h"

namespace talox::testing {

using ScratchDir = kit::ScratchDir;

}  // namespace talox::testing
