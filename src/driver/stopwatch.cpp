// Two timers working from the time of day alone, to the hundredth of a second;
// a measurement across midnight is taken modulo one day.
#include "driver/driver.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"

namespace talox {

namespace {

struct Timer {
  int32_t start = 0;
  int32_t elapsed = 0;
};
Timer timers[2];

void appendTwoDigits(BoundedString& text, int32_t value) {
  char digits[2] = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
  text.append(std::string_view(digits, 2));
}

}  // namespace

int32_t systemClock() {
  const int64_t now = platform->clockNs();
  TimeOfDay local;
  // A time the system cannot convert reads as midnight.
  if (platform->localTimeOfDay(now / 1000000000, local) != 0) local = TimeOfDay();
  const int32_t hundredths = static_cast<int32_t>(now % 1000000000 / 10000000);
  // A leap second counts as the first of its minute.
  return ((local.hour * 60 + local.minute) * 60 + local.second % 60) * 100 + hundredths;
}

ClockReading readClock = systemClock;

void startTimer(int timer) { timers[timer].start = readClock(); }

BoundedString elapsedText(int timer) {
  int32_t e = readClock() - timers[timer].start;
  if (e < 0) e += hundredthsPerDay;
  timers[timer].elapsed = e;
  int32_t hours = e / 360000;
  e -= hours * 360000;
  int32_t minutes = e / 6000;
  e -= minutes * 6000;
  int32_t seconds = e / 100;
  int32_t hundredths = e - seconds * 100;
  BoundedString text;
  appendTwoDigits(text, hours);
  text.append(":");
  appendTwoDigits(text, minutes);
  text.append(":");
  appendTwoDigits(text, seconds);
  text.append(",");
  appendTwoDigits(text, hundredths);
  return text;
}

void printElapsed(int timer) { consoleLine(elapsedText(timer)); }

}  // namespace talox
