// The stopwatch with the clock replaced, so that a run can cross midnight,
// and the system clock read through a fake platform table.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "driver/driver.h"
#include "support/platform.h"
#include "support/status.h"

namespace talox {
namespace {

int32_t fakeNow = 0;
int32_t fakeClock() { return fakeNow; }

constexpr int32_t at(int h, int m, int s, int hundredths) {
  return ((h * 60 + m) * 60 + s) * 100 + hundredths;
}

class StopwatchTest : public ::testing::Test {
 protected:
  void SetUp() override { readClock = fakeClock; }
  void TearDown() override { readClock = systemClock; }

  std::string measure(int32_t start, int32_t end) {
    fakeNow = start;
    startTimer(1);
    fakeNow = end;
    return std::string(elapsedText(1).view());
  }
};

struct Span {
  int32_t start;
  int32_t end;
  const char* text;
};

const Span spans[] = {
    {at(12, 0, 0, 0), at(12, 0, 0, 0), "00:00:00,00"},        // read in the same hundredth
    {at(23, 59, 59, 50), at(0, 0, 0, 25), "00:00:00,75"},     // across midnight
    {at(10, 0, 0, 0), at(9, 59, 59, 99), "23:59:59,99"},      // almost a whole day, next day
    {at(10, 0, 0, 0), at(10, 0, 1, 0), "00:00:01,00"},        // a day and a second: modulo a day
    {at(0, 0, 0, 0), at(23, 59, 59, 99), "23:59:59,99"},      // the longest span
    {at(0, 0, 0, 1), at(0, 0, 0, 0), "23:59:59,99"},          // one hundredth back is almost a day
    {at(1, 2, 3, 4), at(11, 13, 15, 17), "10:11:12,13"},      // each field in its place
    {at(8, 0, 0, 0), at(8, 0, 59, 99), "00:00:59,99"},
    {at(8, 0, 0, 0), at(8, 59, 0, 0), "00:59:00,00"},
    {at(8, 0, 0, 0), at(8, 0, 7, 5), "00:00:07,05"},          // tens digit first, zero filled
};

TEST_F(StopwatchTest, MeasuresModuloOneDay) {
  for (const Span& span : spans) {
    EXPECT_EQ(measure(span.start, span.end), span.text) << "start " << span.start << ", end " << span.end;
  }
}

TEST_F(StopwatchTest, NeverStartedTimerCountsFromMidnight) {
  // Timer 0 is started nowhere in this test program.
  fakeNow = at(3, 4, 5, 6);
  EXPECT_EQ(std::string(elapsedText(0).view()), "03:04:05,06");
}

TEST_F(StopwatchTest, ReadingDoesNotRestartTheTimer) {
  fakeNow = at(10, 0, 0, 0);
  startTimer(1);
  fakeNow = at(10, 0, 7, 0);
  EXPECT_EQ(std::string(elapsedText(1).view()), "00:00:07,00");
  fakeNow = at(10, 0, 9, 0);
  EXPECT_EQ(std::string(elapsedText(1).view()), "00:00:09,00");
}

TEST_F(StopwatchTest, TextAlwaysHasElevenCharacters) {
  // Every start and end on a coarse grid over the day, and the day's edges.
  const int32_t points[] = {0, 1, 99, 100, 5999, 6000, 359999, 360000, 4320000, 8639900, 8639999};
  for (int32_t start : points) {
    for (int32_t end : points) {
      std::string text = measure(start, end);
      ASSERT_EQ(text.size(), 11u) << text;
      EXPECT_EQ(text[2], ':');
      EXPECT_EQ(text[5], ':');
      EXPECT_EQ(text[8], ',');
      EXPECT_LE(text.substr(0, 2), "23");
      EXPECT_LE(text.substr(3, 2), "59");
      EXPECT_LE(text.substr(6, 2), "59");
    }
  }
}


// The system clock: the local time of day the table converts the real time
// to, and the hundredths of the real time, cut and never rounded.
int64_t tableNs = 0;
int64_t askedSeconds = -1;
TimeOfDay tableLocal;
IoStatus tableStatus = 0;

TEST(SystemClockTest, ReadsTheTimeOfDayThroughThePlatform) {
  constexpr int64_t second = 1'000'000'000;
  constexpr int64_t moment = 1'735'000'000;  // any serves: the table gives its local time
  struct Case {
    int64_t ns;
    TimeOfDay local;
    IoStatus status;
    int32_t reading;
  };
  const Case cases[] = {
      {moment * second, {14, 26, 40}, 0, at(14, 26, 40, 0)},
      {moment * second + 999'999'999, {23, 59, 59}, 0, at(23, 59, 59, 99)},  // the day's last hundredth
      {moment * second + 10'000'000, {0, 0, 0}, 0, at(0, 0, 0, 1)},
      {moment * second + 9'999'999, {8, 0, 0}, 0, at(8, 0, 0, 0)},
      {moment * second + 500'000'000, {23, 59, 60}, 0, at(23, 59, 0, 50)},   // a leap second
      {moment * second + 250'000'000, {7, 8, 9}, EOVERFLOW, at(0, 0, 0, 25)}, // cannot convert: midnight
  };
  Platform table = posixPlatform();
  table.clockNs = [] { return tableNs; };
  table.localTimeOfDay = [](int64_t seconds, TimeOfDay& time) {
    askedSeconds = seconds;
    if (tableStatus == 0) time = tableLocal;
    return tableStatus;
  };
  const Platform* saved = platform;
  platform = &table;
  for (const Case& c : cases) {
    tableNs = c.ns;
    tableLocal = c.local;
    tableStatus = c.status;
    askedSeconds = -1;
    EXPECT_EQ(systemClock(), c.reading) << "at " << c.ns << " ns";
    EXPECT_EQ(askedSeconds, moment);
  }
  platform = saved;
}

}  // namespace
}  // namespace talox
