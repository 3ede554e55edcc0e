// The line rules that the configuration file and the mailer's control file
// share; internal to the configuration module.
#pragma once

#include <cstdint>

#include "driver/driver.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

// Reads every line of the open `file` and hands each setting line to
// `handle(lineNo, key, rest)`: the key upper-cased, rest the trimmed line
// less as many characters as the key has. Comments (a semicolon in the very
// first column), empty lines and lines of one word are passed over; every
// line counts for the line number. A line that cannot be read ends the run
// with its message; a failed end-of-file test with the runtime error report.
template <typename Handler>
void forEachSetting(TextFile& file, const BoundedString& fileName, Handler&& handle) {
  int32_t lineNo = 0;
  BoundedString line;
  IoStatus status = 0;
  while (!atEnd(file, status)) {
    ++lineNo;
    if (readLine(file, line, BoundedString::maxCapacity) != 0) {
      fatal("Cannot read from '" + fileName + "':  Line " + formatInt(lineNo));
    }
    // A comment only counts in the very first column, before any trimming.
    if (line.empty() || line.at(1) == ';') continue;
    line = trimSpaces(line);
    if (line.empty() || wordCount(line) <= 1) continue;
    BoundedString key = upperAscii(extractWord(1, line));
    // The key is removed by its length from the first character of the
    // trimmed line, whatever that is: a TAB in front shifts the cut.
    BoundedString rest = line;
    deleteText(rest, 1, key.size());
    handle(lineNo, key, rest);
  }
  guardIo(status, "read", fileName.view());
}

}  // namespace talox
