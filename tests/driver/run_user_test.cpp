// Whom a run started by root acts as. The user ids, the owners and the
// working directory's mode come from a table that makes them up, so the rule
// is checked whoever runs the tests; talox.cfg is a real file. What a real
// switch does is the whole-program runs' part (tests/e2e/root_run_test.cpp).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../common/scratch.h"
#include "driver/driver.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"

namespace talox {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t nobody = 65534;
constexpr uint32_t unknown = 4242;  // has no entry in the made-up user database

// What the made-up system shows.
struct Made {
  uint32_t effective = 0;
  uint32_t real = 0;
  uint32_t directoryOwner = 0;
  uint32_t directoryMode = 0755;
  std::optional<uint32_t> configOwner = 0;  // none: no talox.cfg
  uint32_t configMode = 0644;
  bool configSecondName = false;  // talox.cfg has a hard link beside it
  bool configLink = false;        // talox.cfg is a link of root's to the file
  IoStatus switchGives = 0;
  bool switchSticks = true;  // false: the switch says yes and changes nothing
};

Made made;

// What switchUser was asked for.
struct Switch {
  uint32_t user;
  uint32_t group;
  std::vector<uint32_t> groups;
};
std::vector<Switch> switches;

IoStatus madeStatHandle(int handle, FileInfo& info) {
  IoStatus st = posixPlatform().statHandle(handle, info);
  if (st != 0) return st;
  if (info.isDirectory) {
    info.owner = made.directoryOwner;
    info.mode = made.directoryMode;
  } else if (info.isRegular) {
    info.owner = made.configOwner.value_or(0);
  }
  return 0;
}

IoStatus madeLookUp(uint32_t user, UserEntry& entry) {
  if (user != nobody) return ENOENT;
  entry = UserEntry{"nobody", nobody, {nobody, 100}};
  return 0;
}

IoStatus madeSwitch(uint32_t user, uint32_t group, const std::vector<uint32_t>& groups) {
  switches.push_back({user, group, groups});
  if (made.switchGives == 0 && made.switchSticks) made.effective = made.real = user;
  return made.switchGives;
}

class RunUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = posixPlatform();
    table_.effectiveUser = [] { return made.effective; };
    table_.realUser = [] { return made.real; };
    table_.statHandle = madeStatHandle;
    table_.lookUpUser = madeLookUp;
    table_.switchUser = madeSwitch;
    saved_ = platform;
    platform = &table_;
    switches.clear();
    here_ = fs::current_path().string();
  }
  void TearDown() override { platform = saved_; }

  // Sets the system up as `m` says, talox.cfg included.
  void make(const Made& m) {
    made = m;
    for (const char* name : {"talox.cfg", "other.cfg", "second"}) fs::remove(dir_ / name);
    if (!made.configOwner) return;
    const char* file = made.configLink ? "other.cfg" : "talox.cfg";
    ASSERT_TRUE(dir_.write(file, ""));
    fs::permissions(dir_ / file, static_cast<fs::perms>(made.configMode));
    if (made.configSecondName) fs::create_hard_link(dir_ / file, dir_ / "second");
    if (made.configLink) fs::create_symlink("other.cfg", dir_ / "talox.cfg");
  }

  // The console line of a run that chooses and becomes its user, which must
  // end it with status 255.
  std::string fatalLine() {
    const std::string console = consoleFile_.path() + "/console";
    EXPECT_EXIT(
        {
          kit::stdoutTo(console);
          becomeRunUser(chooseRunUser({}, "talox.cfg"));
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(255), "");
    return kit::readFile(console);
  }

  kit::WorkingScratchDir dir_;
  kit::ScratchDir consoleFile_;
  std::string here_;  // the working directory's absolute path

 private:
  Platform table_;
  const Platform* saved_ = nullptr;
};

TEST_F(RunUserTest, WhomARunActsAs) {
  struct Case {
    const char* name;
    Made system;
    uint32_t user;         // 0: it stays as it was started
    const char* namedBy;   // "": the working directory
  };
  const Case cases[] = {
      {"root's directory and talox.cfg", {}, 0, ""},
      {"no talox.cfg", {.configOwner = std::nullopt}, 0, ""},
      {"another user's directory", {.directoryOwner = nobody}, nobody, ""},
      // The directory decides, whoever owns talox.cfg.
      {"another user's directory, root's talox.cfg", {.directoryOwner = nobody, .configOwner = 0}, nobody, ""},
      {"another user's talox.cfg", {.configOwner = nobody}, nobody, "talox.cfg"},
      // A run that is not root changes nothing, wherever it runs.
      {"an ordinary user",
       {.effective = 1000, .real = 1000, .directoryOwner = 0, .directoryMode = 0777, .configOwner = nobody}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.system);
    switches.clear();
    RunUser who = chooseRunUser({}, "talox.cfg");
    EXPECT_EQ(who.switching, c.user != 0);
    if (c.user == 0) {
      becomeRunUser(who);
      EXPECT_TRUE(switches.empty());
      continue;
    }
    EXPECT_EQ(who.user, c.user);
    EXPECT_EQ(who.namedBy, *c.namedBy ? std::string(c.namedBy) : here_);
    becomeRunUser(who);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].user, nobody);
    EXPECT_EQ(switches[0].group, nobody);
    EXPECT_EQ(switches[0].groups, (std::vector<uint32_t>{nobody, 100}));
  }
}

using RunUserDeathTest = RunUserTest;

TEST_F(RunUserDeathTest, RunsThatCannotActAsTheOwnerEnd) {
  struct Case {
    const char* name;
    Made system;
    const char* line;  // "": "Cannot switch to the owner of" the working directory
  };
  const Case cases[] = {
      {"group may write root's directory", {.directoryMode = 0775}, "Cannot run as root in a directory others may write"},
      {"others may write root's directory", {.directoryMode = 0757},
       "Cannot run as root in a directory others may write"},
      {"sticky directory of root's", {.directoryMode = 01777}, "Cannot run as root in a directory others may write"},
      {"set-user-id install", {.effective = 0, .real = 1000}, ""},
      {"owner of the directory unknown", {.directoryOwner = unknown}, ""},
      {"owner of talox.cfg unknown", {.configOwner = unknown}, "Cannot switch to the owner of 'talox.cfg'"},
      {"switch refused", {.directoryOwner = nobody, .switchGives = EPERM}, ""},
      // What talox.cfg may be: the user's or root's, written by its owner
      // alone, and a file of root's only as itself.
      {"group may write talox.cfg", {.configMode = 0664}, "Cannot run as root in a directory others may write"},
      {"others may write the user's talox.cfg", {.configOwner = nobody, .configMode = 0646},
       "Cannot run as root in a directory others may write"},
      {"root's talox.cfg with a second name", {.configSecondName = true},
       "Cannot run as root in a directory others may write"},
      {"root's talox.cfg through a link", {.configLink = true}, "Cannot run as root in a directory others may write"},
      {"switch that changes nothing", {.directoryOwner = nobody, .switchSticks = false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.system);
    // A console line holds at most 255 bytes: a long path is cut.
    const BoundedString line(*c.line ? std::string(c.line) : "Cannot switch to the owner of '" + here_ + "'");
    EXPECT_EQ(fatalLine(), std::string(line.view()) + "\r\n");
  }
}

// The real switch leaves no way back: real, effective and saved ids are all
// the user's, and root cannot be taken on again. The exit status names the
// step that failed.
[[noreturn]] void switchForGood() {
  UserEntry entry;
  if (posixPlatform().lookUpUser(nobody, entry) != 0) std::_Exit(10);
  if (posixPlatform().switchUser(nobody, entry.group, entry.groups) != 0) std::_Exit(11);
  uid_t ids[3] = {0, 0, 0};
  if (::getresuid(&ids[0], &ids[1], &ids[2]) != 0) std::_Exit(12);
  for (uid_t id : ids) {
    if (id != nobody) std::_Exit(13);
  }
  gid_t groups[3] = {0, 0, 0};
  if (::getresgid(&groups[0], &groups[1], &groups[2]) != 0) std::_Exit(14);
  for (gid_t id : groups) {
    if (id != entry.group) std::_Exit(15);
  }
  if (::setuid(0) == 0 || errno != EPERM) std::_Exit(16);
  if (::seteuid(0) == 0) std::_Exit(17);
  std::_Exit(0);
}

TEST(RealSwitchTest, LeavesNoWayBackToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EXIT(switchForGood(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talox
