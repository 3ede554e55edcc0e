// Whom a run started by root acts as. The mailer's hook may run TALOX as
// root, but whoever may write the working directory (the board's own user,
// as a rule, who owns it) decides what talox.cfg names and what stands under
// talox.ini: a run as root would write wherever they point. So such a run
// takes on that user before it reads anything the user may have written,
// and what it does then reaches no further than that user may.
#include "driver/driver.h"
#include "support/platform.h"

namespace talox {

namespace {

// The working directory as the messages name it: its absolute path, or "."
// when the system cannot tell it (it was removed).
std::string workingDirectoryName() {
  std::string path;
  if (platform->currentDirectory(path) == 0 && !path.empty()) return path;
  return std::string(1, '.');
}

[[noreturn]] void cannotSwitch(std::string_view namedBy) {
  fatal(BoundedString("Cannot switch to the owner of '") + namedBy + "'");
}

RunUser ownedBy(uint32_t user, std::string namedBy) {
  RunUser who;
  who.switching = true;
  who.user = user;
  who.namedBy = std::move(namedBy);
  // The groups, too, come from the user database: a user without an entry
  // would keep root's.
  if (platform->lookUpUser(user, who.entry) != 0) cannotSwitch(who.namedBy);
  return who;
}

}  // namespace

RunUser chooseRunUser(const BoundedString& configName) {
  if (platform->effectiveUser() != 0) return RunUser();
  // Installed set-user-id root, the program would act for whoever started
  // it with root's rights.
  if (platform->realUser() != 0) cannotSwitch(workingDirectoryName());
  FileInfo directory;
  if (workingDirectoryStatus(directory) != 0) cannotSwitch(workingDirectoryName());
  if (directory.owner != 0) return ownedBy(directory.owner, workingDirectoryName());
  // Whoever may write a directory of root's may replace talox.cfg and
  // talox.ini in it: no owner to take on, and root must not follow them.
  if ((directory.mode & 022) != 0) fatal("Cannot run as root in a directory others may write");
  // talox.cfg is only looked at: readSettings opens and locks it, as the
  // user taken on. A file that is missing, not a regular one, or reached
  // through a link the rule refuses names nobody: the run stays root.
  TextFile config;
  FileInfo info;
  IoStatus st = openList(config, configName);
  if (st == 0) st = textStatus(config, info);
  // Nothing was read or written: a close cannot lose anything.
  if (config.mode != FileMode::closed) closeText(config);
  if (st == 0 && info.owner != 0) return ownedBy(info.owner, std::string(configName.view()));
  return RunUser();
}

void becomeRunUser(const RunUser& who) {
  if (!who.switching) return;
  if (becomeUser(who.user, who.entry) != 0) cannotSwitch(who.namedBy);
  // A system that says yes and does nothing would leave the run root.
  if (platform->effectiveUser() != who.user || platform->realUser() != who.user) cannotSwitch(who.namedBy);
}

}  // namespace talox
