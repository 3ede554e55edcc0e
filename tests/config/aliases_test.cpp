// Resolving a requested name through the ALIAS lines of the control file, on
// real files. The table of the last reading may be reused while the file is
// unchanged; whatever happens to the file, the answer must be that of a fresh
// reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../support/fake_times.h"
#include "config/config.h"
#include "../common/scratch.h"
#include "support/paths.h"
#include "support/platform.h"
#include "support/status.h"
#include "support/text.h"

namespace talox {
namespace {

namespace fs = std::filesystem;
using testing::FakeTimes;

std::string resolve(const std::string& file, const std::string& request) {
  return std::string(resolveAlias(BoundedString(file), BoundedString(request)).view());
}

struct Case {
  const char* what;
  std::string ctl;
  std::string request;
  std::string expected;
};

const std::string longName = "N123456789" + std::string(50, 'n');  // 60 characters
const std::string longTarget = "C:\\" + std::string(77, 't');        // 80 characters

const std::vector<Case> cases = {
    {"no ALIAS lines", "PORT 1\r\nALIASES ALLFILES C:\\X.ZIP\r\nALLFILES C:\\X.ZIP\r\n", "ALLFILES", ""},
    {"plain alias", "PORT 1\r\nALIAS ALLFILES C:\\FILES\\ALLFILES.ZIP\r\n", "ALLFILES", "C:\\FILES\\ALLFILES.ZIP"},
    {"first alias of a name wins", "ALIAS ALLFILES C:\\ONE.ZIP\r\nALIAS ALLFILES C:\\TWO.ZIP\r\n", "ALLFILES",
     "C:\\ONE.ZIP"},
    {"an empty target hides later aliases", "ALIAS ALLFILES\r\nALIAS ALLFILES C:\\TWO.ZIP\r\n", "ALLFILES", ""},
    {"keyword, name, target and request in any case", "alias allFiles c:\\files\\allfiles.zip\r\n", "AllFiles",
     "C:\\FILES\\ALLFILES.ZIP"},
    {"a trailing blank in the request", "ALIAS ALLFILES C:\\X.ZIP\r\n", "ALLFILES ", ""},
    {"a further word in the request", "ALIAS ALLFILES C:\\X.ZIP\r\n", "ALLFILES X", ""},
    {"a long name matches whole", "ALIAS " + longName + " C:\\X.ZIP\r\n", longName, "C:\\X.ZIP"},
    {"its first 50 characters do not match", "ALIAS " + longName + " C:\\X.ZIP\r\n", longName.substr(0, 50), ""},
    {"a long target comes back whole", "ALIAS ALLFILES " + longTarget + "\r\n", "ALLFILES",
     "C:\\" + std::string(77, 'T')},
    {"name and target as long as their line", "ALIAS " + std::string(120, 'n') + " " + std::string(128, 't') + "\r\n",
     std::string(120, 'N'), std::string(128, 'T')},
    {"commented out in the first column", ";ALIAS ALLFILES C:\\X.ZIP\r\n", "ALLFILES", ""},
    {"a keyword that carries a semicolon", "  ;ALIAS ALLFILES C:\\X.ZIP\r\n", "ALLFILES", ""},
    {"a name that carries a semicolon", "ALIAS ;ALLFILES C:\\X.ZIP\r\n", ";ALLFILES", "C:\\X.ZIP"},
    {"a semicolon right behind the name starts the target", "ALIAS ALLFILES;C:\\X.ZIP\r\n", "ALLFILES",
     ";C:\\X.ZIP"},
    {"TABs separate words", "ALIAS\tALLFILES\tC:\\X.ZIP\r\n", "ALLFILES", "C:\\X.ZIP"},
    {"blanks in front are trimmed", "    ALIAS ALLFILES C:\\X.ZIP\r\n", "ALLFILES", "C:\\X.ZIP"},
    {"further words are ignored", "ALIAS ALLFILES C:\\X.ZIP C:\\Y.ZIP\r\n", "ALLFILES", "C:\\X.ZIP"},
    // With a TAB in front the removal of the keyword leaves its last letter.
    {"TAB-indented line: the name written", "\tALIAS ALLFILES C:\\X.ZIP\r\n", "ALLFILES", ""},
    {"TAB-indented line: the keyword's last letter", "\tALIAS ALLFILES C:\\X.ZIP\r\n", "S", "ALLFILES"},
    {"a lone LF ends a line", "ALIAS A B\nALIAS ALLFILES C:\\X.ZIP\n", "ALLFILES", "C:\\X.ZIP"},
    {"0x1A ends the file", "ALIAS A B\r\n\x1A" "ALIAS ALLFILES C:\\X.ZIP\r\n", "ALLFILES", ""},
    {"a line is cut at 255 characters", "ALIAS " + std::string(249, 'x') + " ALLFILES\r\n", std::string(249, 'X'),
     ""},
    {"only ASCII letters are folded", "ALIAS \xE9t\xC9 C:\\X.ZIP\r\n", "\xC9T\xC9", ""},
    {"bytes above 0x7F compare exactly", "ALIAS \xE9t\xC9 C:\\X.ZIP\r\n", "\xE9t\xC9", "C:\\X.ZIP"},
};

class AliasTest : public ::testing::Test {
 protected:
  kit::WorkingScratchDir dir;
};

TEST_F(AliasTest, ResolvesThroughTheFirstMatchingAlias) {
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = "case" + std::to_string(++n) + ".ctl";
    kit::writeFile(file, c.ctl);
    std::string console;
    std::string answer;
    console = kit::captureConsole([&] { answer = resolve(file, c.request); });
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(console, "");
  }
}

std::string aliasLines(int count) {
  std::string ctl = "; aliases\r\n";
  for (int i = 1; i <= count; ++i) {
    ctl += "ALIAS N" + std::to_string(i) + " T" + std::to_string(i) + "\r\nPORT " + std::to_string(i) + "\r\n";
  }
  return ctl;
}

TEST_F(AliasTest, HundredFiftyAliasesAtMost) {
  kit::writeFile("full.ctl", aliasLines(150));
  std::string answer;
  EXPECT_EQ(kit::captureConsole([&] { answer = resolve("full.ctl", "N150"); }), "");
  EXPECT_EQ(answer, "T150");

  kit::writeFile("over.ctl", aliasLines(151));
  std::string last, first;
  EXPECT_EQ(kit::captureConsole([&] {
              last = resolve("over.ctl", "N151");
              first = resolve("over.ctl", "N1");
            }),
            "Too many aliases.\r\nToo many aliases.\r\n");
  EXPECT_EQ(last, "");
  EXPECT_EQ(first, "T1");
}

TEST_F(AliasTest, ChangeRightAfterAReadingIsSeen) {
  // Rewritten at once, same size, with the old modification time put back:
  // within the clock's granularity this looks like the file that was read.
  kit::writeFile("vorel!.ctl", "ALIAS ALLFILES C:\\OLD\\ALLFILES.ZIP\r\n");
  EXPECT_EQ(resolve("vorel!.ctl", "ALLFILES"), "C:\\OLD\\ALLFILES.ZIP");
  struct stat before;
  ASSERT_EQ(stat("vorel!.ctl", &before), 0);
  kit::writeFile("vorel!.ctl", "ALIAS ALLFILES C:\\NEW\\ALLFILES.ZIP\r\n");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, "vorel!.ctl", times, 0), 0);
  EXPECT_EQ(resolve("vorel!.ctl", "ALLFILES"), "C:\\NEW\\ALLFILES.ZIP");
}

TEST_F(AliasTest, PathMappedLikeEveryOtherPath) {
  fs::create_directory("mailer");
  kit::writeFile("mailer/vorel!.ctl", "ALIAS ALLFILES C:\\X.ZIP\r\n");
  EXPECT_EQ(resolve("MAILER\\VOREL!.CTL", "ALLFILES"), "C:\\X.ZIP");
}

class AliasDeathTest : public AliasTest {};

TEST_F(AliasDeathTest, UnreadableControlFileEndsTheRun) {
  std::string out = dir.path() + "/console";
  EXPECT_EXIT(
      {
        kit::stdoutTo(out);
        resolve("VOREL!.CTL", "ALLFILES");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(kit::readFile(out), "Cannot read file 'VOREL!.CTL'\r\n");

  fs::create_directory("dir.ctl");
  EXPECT_EXIT(
      {
        kit::stdoutTo(out);
        resolve("dir.ctl", "ALLFILES");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(kit::readFile(out), "Cannot read file 'dir.ctl'\r\n");
}

// --- reuse of the last reading ----------------------------------------------

// Counts the reads from files, to know whether a reading was reused: a
// reused reading opens the file and looks at its status, but reads nothing.
int reads = 0;
IoStatus countingRead(int handle, void* buffer, int32_t want, int32_t& got) {
  ++reads;
  return posixPlatform().read(handle, buffer, want, got);
}
int opens = 0;
IoStatus countingOpen(const char* path, int& handle) {
  ++opens;
  return posixPlatform().openRead(path, handle);
}

const std::string oldText = "ALIAS ALLFILES C:\\OLD\\ALLFILES.ZIP\r\n";
const std::string newText = "ALIAS ALLFILES C:\\NEW\\ALLFILES.ZIP\r\n";  // same size
const std::string oldTarget = "C:\\OLD\\ALLFILES.ZIP";
const std::string newTarget = "C:\\NEW\\ALLFILES.ZIP";

void keepTimes(const std::string& path, const struct stat& from) {
  const struct timespec times[2] = {from.st_atim, from.st_mtim};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
}

struct stat statOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) std::abort();
  return st;
}

struct Change {
  const char* what;
  std::string path;                             // the control file as configured
  std::function<void()> prepare;                // before the files' times settle
  std::function<void(const std::string&)> apply;  // after the first readings
};

// Every file is written first and its times then left to settle (the clock
// moves on), so that its reading may be reused; only then is it changed,
// and whatever the change touched is stamped with that moment. Each test
// runs where the kernel reports changes (the file and its directories are
// watched, as on a local file system) and where it cannot.
class AliasReuseTest : public AliasTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    times.table().read = countingRead;
    times.table().openRead = countingOpen;
    if (!watched()) times.table().watchOpen = [](int&) -> IoStatus { return EMFILE; };
  }
  bool watched() const { return GetParam(); }
  // The control file as configured: only a directory reached by an absolute
  // path is watched.
  std::string at(const std::string& path) const { return watched() ? dir.path() + "/" + path : path; }
  void letFilesSettle() { times.letTimePass(); }
  void changedNow() { times.changedNow(dir.path()); }

  FakeTimes times;
};

TEST_P(AliasReuseTest, EveryChangeIsSeenAtTheNextCall) {
  const std::vector<Change> changes = {
      {"rewritten, same size", "a.ctl", [] { kit::writeFile("a.ctl", oldText); },
       [](const std::string& p) { kit::writeFile(p, newText); }},
      {"rewritten, same size, times put back", "b.ctl", [] { kit::writeFile("b.ctl", oldText); },
       [](const std::string& p) {
         struct stat before = statOf(p);
         kit::writeFile(p, newText);
         keepTimes(p, before);
       }},
      {"rewritten, times set far into the past", "c.ctl", [] { kit::writeFile("c.ctl", oldText); },
       [](const std::string& p) {
         kit::writeFile(p, newText);
         const struct timespec past[2] = {{978307200, 0}, {978307200, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), past, 0), 0);
       }},
      {"three bytes overwritten in place, times put back", "d.ctl", [] { kit::writeFile("d.ctl", oldText); },
       [](const std::string& p) {
         struct stat before = statOf(p);
         int fd = open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "NEW", 3, 18), 3);
         close(fd);
         keepTimes(p, before);
       }},
      {"replaced by an old file of the same size", "e.ctl",
       [] {
         kit::writeFile("e.ctl", oldText);
         kit::writeFile("e.new", newText);
       },
       [](const std::string& p) { fs::rename("e.new", p); }},
      {"deleted and written anew, times put back", "f.ctl", [] { kit::writeFile("f.ctl", oldText); },
       [](const std::string& p) {
         struct stat before = statOf(p);
         fs::remove(p);
         kit::writeFile(p, newText);
         keepTimes(p, before);
       }},
      {"its directory swapped for another", "g/vorel!.ctl",
       [] {
         fs::create_directory("g");
         fs::create_directory("g2");
         kit::writeFile("g/vorel!.ctl", oldText);
         kit::writeFile("g2/vorel!.ctl", newText);
       },
       [](const std::string&) {
         fs::rename("g", "g1");
         fs::rename("g2", "g");
       }},
      {"a link pointed at another old file", "h.ctl",
       [] {
         kit::writeFile("h1.ctl", oldText);
         kit::writeFile("h2.ctl", newText);
         fs::create_symlink("h1.ctl", "h.ctl");
       },
       [](const std::string& p) {
         fs::create_symlink("h2.ctl", "h.tmp");
         fs::rename("h.tmp", p);
       }},
      {"the directory above its directory swapped for another", "j/k/vorel!.ctl",
       [] {
         fs::create_directories("j/k");
         fs::create_directories("j2/k");
         kit::writeFile("j/k/vorel!.ctl", oldText);
         kit::writeFile("j2/k/vorel!.ctl", newText);
       },
       [](const std::string&) {
         fs::rename("j", "j1");
         fs::rename("j2", "j");
       }},
      {"appended to", "l.ctl", [] { kit::writeFile("l.ctl", "ALIAS OTHER C:\\O.ZIP\r\n"); },
       [](const std::string& p) {
         std::ofstream out(p, std::ios::binary | std::ios::app);
         out << oldText;
       }},
      {"an entry of exactly the configured name appears", "I\\VOREL!.CTL",
       [] {
         fs::create_directory("i");
         kit::writeFile("i/vorel!.ctl", oldText);
       },
       [](const std::string&) { kit::writeFile("i/VOREL!.CTL", newText); }},
  };
  for (const Change& change : changes) change.prepare();
  letFilesSettle();

  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string before = change.what == std::string("appended to") ? "" : oldTarget;
    const std::string after = change.what == std::string("appended to") ? oldTarget : newTarget;
    const std::string configured = at(change.path);
    EXPECT_EQ(resolve(configured, "ALLFILES"), before);
    reads = opens = 0;
    EXPECT_EQ(resolve(configured, "allfiles"), before);
    // Without a reused reading this case would prove nothing.
    ASSERT_EQ(reads, 0) << "the unchanged old file was read again";
    // A watched file is not even opened while no change is reported (a link
    // is never watched).
    if (watched() && change.path != "h.ctl") {
      EXPECT_EQ(opens, 0);
    }
    change.apply(change.path);
    changedNow();
    EXPECT_EQ(resolve(configured, "ALLFILES"), after);
    EXPECT_EQ(resolve(configured, "ALLFILES"), after);
    letFilesSettle();  // the stamps of this change, for the next case
  }
}

TEST_P(AliasReuseTest, DirectoriesSwappedUnderThePath) {
  // Whichever file the path reaches, its own aliases come back.
  fs::create_directory("mailer");
  fs::create_directory("other");
  kit::writeFile("mailer/vorel!.ctl", oldText);
  kit::writeFile("other/vorel!.ctl", newText);
  letFilesSettle();

  EXPECT_EQ(resolve(at("mailer/vorel!.ctl"), "ALLFILES"), oldTarget);
  EXPECT_EQ(resolve(at("mailer/vorel!.ctl"), "ALLFILES"), oldTarget);
  fs::rename("mailer", "saved");
  fs::rename("other", "mailer");
  changedNow();
  EXPECT_EQ(resolve(at("mailer/vorel!.ctl"), "ALLFILES"), newTarget);
  fs::rename("mailer", "other");
  fs::rename("saved", "mailer");
  changedNow();
  EXPECT_EQ(resolve(at("mailer/vorel!.ctl"), "ALLFILES"), oldTarget);
}

TEST_P(AliasReuseTest, TooManyAliasesAtEveryCall) {
  kit::writeFile("over.ctl", aliasLines(151));
  letFilesSettle();
  std::string answers;
  int readsOfTheFirst = 0;
  EXPECT_EQ(kit::captureConsole([&] {
              answers += resolve(at("over.ctl"), "N1") + "|";
              readsOfTheFirst = reads;
              for (const char* name : {"N150", "N151"}) answers += resolve(at("over.ctl"), name) + "|";
            }),
            "Too many aliases.\r\nToo many aliases.\r\nToo many aliases.\r\n");
  EXPECT_EQ(answers, "T1|T150||");
  EXPECT_EQ(reads, readsOfTheFirst);  // the later two calls came from the reused reading
}

TEST_P(AliasReuseTest, FreshFileIsReadAgainUntilItsTimesSettle) {
  // Times too fresh to prove anything: unless the file is watched, each call
  // reads the file again.
  kit::writeFile("fresh.ctl", oldText);
  EXPECT_EQ(resolve(at("fresh.ctl"), "ALLFILES"), oldTarget);
  reads = 0;
  EXPECT_EQ(resolve(at("fresh.ctl"), "ALLFILES"), oldTarget);
  if (watched()) {
    EXPECT_EQ(reads, 0);
  } else {
    EXPECT_GT(reads, 0);
  }
  // Once they have settled, the times alone suffice.
  letFilesSettle();
  EXPECT_EQ(resolve(at("fresh.ctl"), "ALLFILES"), oldTarget);
  reads = 0;
  EXPECT_EQ(resolve(at("fresh.ctl"), "ALLFILES"), oldTarget);
  EXPECT_EQ(reads, 0);
}

// The file system as the program sees it through the times of its files: a
// clock `lagNs` behind ours (a file server's unsynchronised clock), in ticks
// of `tickNs`. The file is written, read, and written again with other
// aliases within one tick, and gets its old modification time back each time
// (as a restore from a backup does), so that both readings see the same
// status: only the racy rule can tell them apart.
struct FsClock {
  const char* what;
  int64_t type;  // what the file system says it is (statfs)
  int64_t lagNs;
  int64_t tickNs;
};
int64_t fsType = 0;
int64_t tickNow = 0;  // the change time both writes get

IoStatus oneTickStatHandle(int handle, FileInfo& info) {
  IoStatus st = posixPlatform().statHandle(handle, info);
  info.modifiedNs = 978307200LL * 1'000'000'000;
  info.changedNs = tickNow;
  return st;
}

TEST_P(AliasReuseTest, ChangedWithinOneTickOfTheFileSystemClock) {
  constexpr int64_t unknown = 0, ext4 = 0xEF53, nfs = 0x6969;
  const FsClock clocks[] = {
      {"the file system's own times", unknown, 0, 1},
      {"times in whole seconds", unknown, 0, 1'000'000'000},
      {"times in 2-second ticks", unknown, 0, 2'000'000'000},
      {"a clock a second behind ours, in tenths", nfs, 1'000'000'000, 100'000'000},
      {"a local file system's 10 ms ticks", ext4, 0, 10'000'000},
      {"a local kernel clock a tick behind ours", ext4, 10'000'000, 10'000'000},
  };
  times.table().statHandle = oneTickStatHandle;
  times.table().fileSystemType = [](const char*, int64_t& type) -> IoStatus {
    type = fsType;
    return 0;
  };
  int n = 0;
  for (const FsClock& clock : clocks) {
    SCOPED_TRACE(clock.what);
    fsType = clock.type;
    forgetAllDirectories();
    // The file system's time of the writes, at the worst place: at the start
    // of its tick, so the tick ends as late as it can.
    const int64_t fsNow = times.now() - clock.lagNs;
    tickNow = fsNow - fsNow % clock.tickNs;
    std::string file = "tick" + std::to_string(++n) + ".ctl";
    kit::writeFile(file, oldText);
    EXPECT_EQ(resolve(file, "ALLFILES"), oldTarget);
    kit::writeFile(file, newText);
    EXPECT_EQ(resolve(file, "ALLFILES"), newTarget);
  }
}

INSTANTIATE_TEST_SUITE_P(Kept, AliasReuseTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Watched" : "Unwatched"; });

class AliasReuseDeathTest : public AliasReuseTest {};

TEST_P(AliasReuseDeathTest, RemovedFileEndsTheRun) {
  kit::writeFile("vorel!.ctl", oldText);
  letFilesSettle();
  EXPECT_EQ(resolve(at("vorel!.ctl"), "ALLFILES"), oldTarget);
  fs::remove("vorel!.ctl");
  changedNow();
  std::string out = dir.path() + "/console";
  EXPECT_EXIT(
      {
        kit::stdoutTo(out);
        resolve(at("vorel!.ctl"), "ALLFILES");
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(kit::readFile(out), "Cannot read file '" + at("vorel!.ctl") + "'\r\n");
}

// Run by the unprivileged user, whom the file's mode binds (root reads it).
TEST_P(AliasReuseDeathTest, UnreadableFileEndsTheRun) {
  kit::writeFile("vorel!.ctl", oldText);
  letFilesSettle();
  EXPECT_EQ(resolve(at("vorel!.ctl"), "ALLFILES"), oldTarget);
  ASSERT_EQ(chmod("vorel!.ctl", 0), 0);
  ASSERT_EQ(chmod(".", 0711), 0);  // the user may pass through to the file
  EXPECT_EXIT(
      {
        if (!kit::becomeUnprivileged()) std::_Exit(3);
        resolve(at("vorel!.ctl"), "ALLFILES");
      },
      ::testing::ExitedWithCode(255), "");
}

INSTANTIATE_TEST_SUITE_P(Kept, AliasReuseDeathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Watched" : "Unwatched"; });

}  // namespace
}  // namespace talox
