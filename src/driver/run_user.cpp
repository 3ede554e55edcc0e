// Whom a run started by root acts as. The mailer's hook may run TALOX as
// root, but whoever may write the working directory (the board's own user,
// as a rule, who owns it) decides what talox.cfg names and what stands under
// talox.ini: a run as root would write wherever they point. So such a run
// takes on that user before it reads anything the user may have written,
// and what it does then reaches no further than that user may. Nobody else
// may be able to change the way there: every directory and link passed,
// the working directory and talox.cfg are root's or that user's, and none
// may be written by group or others.
#include "driver/driver.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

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

namespace {

[[noreturn]] void othersMayWrite() { fatal("Cannot run as root in a directory others may write"); }

// Whether a directory on the way may be written by others than its owner:
// a directory with the sticky bit (as /tmp) keeps others from renaming or
// removing what they do not own, and is allowed on the way, not as the
// directory the run works in.
bool othersMayChange(const FileInfo& info, bool working) {
  constexpr uint32_t groupOrOthersWrite = 022, sticky = 01000;
  if (info.isLink) return false;  // a link's own mode means nothing
  if ((info.mode & groupOrOthersWrite) == 0) return false;
  return working || (info.mode & sticky) == 0;
}

// Refuses a run whose working directory, way to it or talox.cfg someone
// other than root and `user` could change.
void checkTheWay(const WayIn& way, uint32_t user, const TextFile* config, bool throughLink) {
  auto trusted = [user](const FileInfo& info) { return info.owner == 0 || info.owner == user; };
  for (const FileInfo& step : way.steps) {
    if (!trusted(step) || othersMayChange(step, false)) othersMayWrite();
  }
  if (!trusted(way.working) || othersMayChange(way.working, true)) othersMayWrite();
  if (config == nullptr) return;
  FileInfo info;
  if (textStatus(*config, info) != 0) return;  // the reading reports it
  if (!trusted(info) || othersMayChange(info, true)) othersMayWrite();
  // A file of root's is taken only as itself: not through a link, nor
  // under a second name someone may have given it.
  if (info.owner == 0 && (throughLink || info.links != 1)) othersMayWrite();
}

}  // namespace

void enterDirectoriesByName(const std::vector<const char*>& directories) {
  for (const char* dir : directories) {
    if (enterDirectory(dir) != 0) fatal(BoundedString("Cannot change to directory '") + dir + "'");
  }
}

RunUser chooseRunUser(const std::vector<const char*>& directories, const BoundedString& configName) {
  RunUser who;
  if (platform->effectiveUser() != 0) {
    enterDirectoriesByName(directories);
    return who;
  }
  who.root = true;
  WayIn way;
  for (const char* dir : directories) {
    if (way.enter(dir) != 0) fatal(BoundedString("Cannot change to directory '") + dir + "'");
  }
  // From here on no name above the working directory is read again.
  resolveRelativePathsAsTheyStand();
  // Installed set-user-id root, the program would act for whoever started
  // it with root's rights.
  if (platform->realUser() != 0) cannotSwitch(workingDirectoryName());
  guardIo(way.recordAbove(), "look at the directories above", workingDirectoryName());
  // talox.cfg is opened once: what is judged is what the settings are read
  // from and what the run lock is taken on.
  who.config = std::make_shared<TextFile>();
  bool throughLink = false;
  who.configStatus = openConfigurationAsRoot(*who.config, configName, throughLink);
  const TextFile* config = who.configStatus == 0 ? who.config.get() : nullptr;
  FileInfo configInfo;
  if (config != nullptr && textStatus(*config, configInfo) != 0) config = nullptr;
  // Whoever owns the working directory decides what stands in it; in a
  // directory of root's, whoever owns talox.cfg decides what it names.
  uint32_t user = way.working.owner;
  std::string namedBy = workingDirectoryName();
  if (user == 0 && config != nullptr && configInfo.owner != 0) {
    user = configInfo.owner;
    namedBy = std::string(configName.view());
  }
  checkTheWay(way, user, config, throughLink);
  if (user == 0) return who;
  RunUser owned = ownedBy(user, std::move(namedBy));
  owned.root = true;
  owned.config = std::move(who.config);
  owned.configStatus = who.configStatus;
  return owned;
}

void becomeRunUser(const RunUser& who) {
  if (!who.switching) return;
  if (becomeUser(who.user, who.entry) != 0) cannotSwitch(who.namedBy);
  // A system that says yes and does nothing would leave the run root.
  if (platform->effectiveUser() != who.user || platform->realUser() != who.user) cannotSwitch(who.namedBy);
  // Every directory above is root's or the user's, and nobody else may
  // write them: a name swapped there now could redirect only the user's own
  // run.
  resolveRelativePathsAsTheyStand(false);
}

std::string rootRunUserFor(const BoundedString& configName) {
  FileInfo working, config;
  if (workingDirectoryStatus(working) != 0) return std::string();
  uint32_t user = working.owner;
  if (user == 0 && fileStatus(configName, config) == 0) user = config.owner;
  if (user == platform->effectiveUser()) return std::string();
  UserEntry entry;
  if (platform->lookUpUser(user, entry) == 0 && !entry.name.empty()) return entry.name;
  return std::to_string(user);
}

}  // namespace talox
