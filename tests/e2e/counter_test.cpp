// The counter field of a list line, as a whole run changes it: the cases of
// the counter rule's table (tests/common/counter_cases.h), each a run of the
// binary on a board of one area with the case's counter settings in
// talox.cfg and one download of the case's name in the log.
#include <gtest/gtest.h>

#include <vector>

#include "../common/counter_cases.h"
#include "board.h"

namespace talox::e2e {
namespace {

// Every case whose settings talox.cfg can state, as a run of one area.
std::vector<OneArea> counterRuns() {
  std::vector<OneArea> runs;
  for (const kit::CounterCase& c : kit::counterCases()) {
    if (c.settingsOnly) continue;
    OneArea run{.name = c.name,
                .cfg = kit::counterSettingLines(c),
                .list = c.list,
                .log = session(c.sent),
                .after = c.after};
    if (c.counted) run.counted = {c.sent};
    runs.push_back(run);
  }
  return runs;
}

// The empty fixture gives these cases a suite name of their own; other suites can use the same
// OneArea parameter type without their cases mixing.
class Counter : public ::testing::TestWithParam<OneArea> {};

// All the checking is done by runOneArea, so a new case needs only another parameter value. A case
// that names nothing in counted expects its list back unchanged.
TEST_P(Counter, Run) { runOneArea(GetParam()); }

INSTANTIATE_TEST_SUITE_P(E2e, Counter, ::testing::ValuesIn(counterRuns()), CaseName());

}  // namespace
}  // namespace talox::e2e
