// Configuration: the settings and file areas read from talox.cfg at start-up,
// and the aliases of the mailer's control file, whose answers are those of a
// fresh reading at every request. Nothing here touches the log or the
// description files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace talox {

constexpr int maxAreas = 800;
// A path or name of talox.cfg and of the control file holds the whole 255
// characters of the line it comes from; so does the backslash behind an
// area's path, since the key and a blank stand in front of the path.
constexpr int areaPathCapacity = BoundedString::maxCapacity;
constexpr int maxAliases = 150;

// The settings of a run; set once by readSettings, read-only afterwards.
struct Settings {
  BoundedString counterLeft{"[", 1};       // opens the counter field
  BoundedString counterRight{"]", 1};      // closes it
  int32_t counterLen = 3;                  // characters between the two
  BoundedString descriptFile{"FILES.BBS"};  // the description file of every area
  BoundedString controlFile{"VOREL!.CTL"};  // the mailer's control file
  BoundedString createArea{"", 3};         // accepted, no effect
  BoundedString createDescript{"", 3};     // accepted, no effect
  bool matchWhole = false;  // MATCHNAMES WHOLE: a name counts only where it stands whole
};

// The area directories, upper case and ending in a backslash, in the order of
// their lines; entries 1 to areaCount are in use.
struct AreaTable {
  FixedString<areaPathCapacity> paths[maxAreas + 1];  // entry 0 is not used
  int areaCount = 0;
  int32_t lines = 0;  // the AREACFG lines read, those past the first 800 too
  const BoundedString& area(int i) const { return paths[i]; }
};

extern Settings settings;    // the run's settings
extern AreaTable areaTable;  // the run's file areas

// The path of `name` in area `area`, held whole: an area's path and a file
// name hold up to 255 characters each.
std::string inArea(int32_t area, std::string_view name);
// The path of area `area`'s description file.
inline std::string listPathOf(int32_t area) { return inArea(area, settings.descriptFile.view()); }
// The configuration file as readSettings opened it (device and inode): a
// description file that is this file is never rewritten.
extern FileInfo configIdentity;

// Hands talox.cfg as a run by root opened it (`status` says why it is not
// open) to lockConfiguration, which then takes this file instead of opening
// the name again.
void adoptConfiguration(std::shared_ptr<TextFile> file, IoStatus status);
// The run lock: opens `fileName` (or takes the adopted file) and holds an
// exclusive lock on it to the end of the process, so that runs started in
// one directory take turns; a run that finds it taken prints "Waiting for
// another TALOX run in this directory to end." and waits. A file that cannot
// be opened takes no lock (readSettings then reports it); where the file
// system does not lock, the run goes on without. A lock that cannot be kept
// ends the run with the runtime error report.
void lockConfiguration(const BoundedString& fileName);
// Closes and forgets the run lock's file and a talox.cfg adopted for it, as
// if no run had locked yet: for tests that run the program more than once in
// one process (the lock kept to the end is releaseKeptLock's).
void forgetConfigurationLock();
// Sets the defaults and reads the configuration file `fileName`, through the
// file lockConfiguration locked (taking the lock first when it was not
// taken). Returns only when every line was accepted; otherwise ends the run
// through fatal. More than 800 areas print "Too many areas." and the first
// 800 are kept.
void readSettings(const BoundedString& fileName);

struct AliasEntry {
  FixedString<BoundedString::maxCapacity> name;
  FixedString<BoundedString::maxCapacity> target;
};

// The ALIAS lines of the control file, in file order.
struct AliasTable {
  AliasEntry entries[maxAliases + 1];  // entry 0 is not used
  int count = 0;
};

// Returns the target of the first ALIAS line of `controlFile` whose name
// equals the upper-cased `requestedName`, or the empty text. Every call
// answers as a reading of the whole file would, so a change takes effect at
// the next request: the table of the last reading is reused only while the
// file is provably the one parsed (the kept reading's proof in paths.h; the
// file is not even opened while the kernel's change reports vouch for it),
// else the file is read again. A file that cannot be opened, read or closed
// ends the run.
BoundedString resolveAlias(const BoundedString& controlFile, const BoundedString& requestedName);
// How many ALIAS lines the control file holds, those past the first 150
// too, read as resolveAlias reads it (a file that cannot be read ends the
// run there); nothing is printed.
[[nodiscard]] int32_t aliasLineCount(const BoundedString& controlFile);
// Forgets the last reading, so that the next request reads the control file
// afresh, as the first of a process does: for tests that run the program
// more than once in one process.
void forgetAliasReading();

}  // namespace talox
