// Counting a download in one area's description file, by writing the whole
// file anew beside it and putting the new file in its place. Which areas and
// which names to count is the log module's business.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"
#include "support/support.h"

namespace talox {

// The area being processed: an index into the area table. The temporary file
// and the replaced description file are named from it.
extern int32_t currentArea;

// The block size of the description-file reader and writer: one read or
// write per block. The program keeps the default; tests set tiny ones.
extern int descriptionBlockSize;

// Rewrites the description file `descPath` of area currentArea, adding one to
// the counter field of every line that names `fileName` (any case) and carries
// a field. True when at least one counter went up; the file is rewritten
// either way. Every failure ends the run with its message (a message naming
// a path is cut with its line at 255 characters); the description file then
// still holds its old content. A path is an area's path and a file name, up
// to 255 characters each, and is held whole.
bool updateCounter(const BoundedString& fileName, const std::string& descPath);

// The number of description files replaced so far in this run.
int64_t replacementCount();

// Whether the description file opens, by the rules updateCounter opens it
// with; it is closed again at once.
bool listOpens(const std::string& descPath);

// Ends the run, with the message its rewrite would end it with, when the
// description file `descPath` of area `area` could not be rewritten now: it
// does not open ("Cannot open file '<list>'"), or no TALOX.TMP can be made
// in its directory ("Cannot open file '<area>TALOX.TMP'"). Changes nothing.
void checkRewrite(int32_t area, const std::string& descPath);
// What checkRewrite finds: 0 when the list could be rewritten now, else the
// status, with `failing` naming what fails (the list, or TALOX.TMP).
IoStatus rewriteProblem(int32_t area, const std::string& descPath, std::string& failing);

// As syncTouchedDirectories, but reports a failure instead of ending the run.
bool makeReplacementsDurable();

// Makes the replacements of this run durable: syncs each directory whose
// description file was replaced, once. A failure ends the run.
void syncTouchedDirectories();

}  // namespace talox
