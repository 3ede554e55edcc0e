// Counting a download in one area's description file, by writing the whole
// file anew beside it and putting the new file in its place. Which areas and
// which names to count is the log module's business.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/name_search.h"
#include "support/status.h"
#include "support/text.h"

namespace talox {

// The area being processed: an index into the area table. The temporary file
// and the replaced description file are named from it.
extern int32_t currentArea;

// The block size of the description-file reader and writer: one read or
// write per block. The program keeps the default; tests set tiny ones.
extern int descriptionBlockSize;

// The counts a commit makes on one list, one after another: each a name of
// `search` (upper case), counted on every line that names it and carries a
// field. sends[i], when given, is the download count i stands for (its send
// line and area): a line gains one count per download, however many of its
// names name the line. Without sends each count is a download of its own.
struct ListCounts {
  const NameSearch* search = nullptr;
  std::vector<uint32_t> names;
  std::vector<uint32_t> sends;
};

// Where a look at a list stopped: the message the step prints, or (empty)
// the runtime error report for `operation` on `file` with `status`. `count`
// is the count that met it (a counter field too wide), SIZE_MAX when the
// list could not be opened or read.
struct ListLook {
  bool failed = false;
  BoundedString message;
  const char* operation = "";
  IoStatus status = 0;
  std::string file;
  size_t count = SIZE_MAX;
  // Ends the run as the step that stopped would have.
  [[noreturn]] void end() const;
};

// Whether a line of a list (its first 255 bytes) carries a counter field a
// count would raise, by the settings.
[[nodiscard]] bool carriesCounterField(std::string_view head);

// Reads the list of area `area` as a rewrite reads it, without its lock, and
// makes the counts on what it holds, writing nothing: raised[i] tells whether
// count i raised a counter. True when any did. A list that cannot be opened
// or read, or a count that meets a field too wide, stops the look: `look`
// says where, and nothing ends.
[[nodiscard]] bool lookAtList(int32_t area, const ListCounts& counts, std::vector<char>& raised, ListLook& look);
// What a commit's journal hears of one rewrite: the new list is written
// and durable in TALOX.TMP (inode `tmpInode`), and so is its directory,
// right before the checks in front of the rename; or the rewrite starts
// again after that.
class RewriteJournal {
 public:
  virtual ~RewriteJournal() = default;
  virtual void written(uint64_t tmpInode) = 0;
  virtual void startingAgain() = 0;
};

// Makes the counts on the list of area `area` in one rewrite (its lock, a
// copy in TALOX.TMP, the rename, the carried tail, and again from the start
// when the board changed the list meanwhile); raised[i] as lookAtList sets
// it, for what the list held when it was rewritten. A dry run only reads.
// `journal`, when given, hears of the rewrite's TALOX.TMP. Every failure
// ends the run with its message. False, with nothing written, when a wait
// for the list's lock was abandoned (waitAbandoned).
[[nodiscard]] bool rewriteList(int32_t area, const ListCounts& counts, std::vector<char>& raised,
                 RewriteJournal* journal = nullptr);

// Rewrites the description file `listPath` of area currentArea, adding one to
// the counter field of every line that names `fileName` (any case) and carries
// a field. True when at least one counter went up; the file is rewritten
// either way. Every failure ends the run with its message (a message naming
// a path is cut with its line at 255 characters); the description file then
// still holds its old content. A path is an area's path and a file name, up
// to 255 characters each, and is held whole.
[[nodiscard]] bool updateCounter(const BoundedString& fileName, const std::string& listPath);

// The number of description files replaced so far in this run.
int64_t replacementCount();

// Whether the description file opens, by the rules updateCounter opens it
// with; it is closed again at once.
[[nodiscard]] bool listOpens(const std::string& listPath);

// Ends the run, with the message its rewrite would end it with, when the
// description file `listPath` of area `area` could not be rewritten now: it
// does not open ("Cannot open file '<list>'"), or no TALOX.TMP can be made
// in its directory ("Cannot open file '<area>TALOX.TMP'"). Changes nothing.
void checkRewrite(int32_t area, const std::string& listPath);
// What checkRewrite finds: 0 when the list could be rewritten now, else the
// status, with `failing` naming what fails (the list, or TALOX.TMP).
[[nodiscard]] IoStatus rewriteProblem(int32_t area, const std::string& listPath, std::string& failing);

// As syncTouchedDirectories, but reports a failure instead of ending the run.
[[nodiscard]] bool makeReplacementsDurable();

// Makes the replacements of this run durable: syncs each directory whose
// description file was replaced, once. A failure ends the run.
void syncTouchedDirectories();

// Drops the directories kept for syncTouchedDirectories without syncing or
// closing them, and the count of replacements, as the end of the process
// drops them: for tests that run the program more than once in one process.
void forgetTouchedDirectories();

}  // namespace talox
