// Hostile input and planted links. A request in the log is only ever a text
// to look for or a mask for one area directory: whatever it holds, a run
// opens, creates or replaces no file but the configured lists, their
// TALOX.TMP and its own files. Watched twice: a snapshot of the whole tree
// (bytes, inodes, times) and the kernel's file events during the run.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <set>

#include "robust_kit.h"

namespace talox::robust {
namespace {

// Records every open, create, write, rename and delete in the directories of
// a tree while it is alive.
class FileEvents {
 public:
  explicit FileEvents(const std::string& root) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    std::vector<std::string> dirs;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_directory() && !e.is_symlink()) dirs.push_back(e.path().string());
    }
    add(root, "");
    for (const std::string& d : dirs) add(d, d.substr(root.size() + 1));
  }
  ~FileEvents() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Each event as "directory|name|what", relative to the root; the
  // directory itself has an empty name.
  std::vector<std::string> take() {
    std::vector<std::string> all;
    alignas(inotify_event) char buf[65536];
    while (true) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
        all.push_back(dirs_[ev->wd] + "|" + name + "|" + what(ev->mask));
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return all;
  }

 private:
  void add(const std::string& path, const std::string& rel) {
    int wd = inotify_add_watch(fd_, path.c_str(),
                               IN_OPEN | IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF);
    if (wd >= 0) dirs_[wd] = rel;
  }
  static std::string what(uint32_t mask) {
    std::string s;
    if (mask & IN_OPEN) s += "open ";
    if (mask & IN_CREATE) s += "create ";
    if (mask & IN_MODIFY) s += "modify ";
    if (mask & IN_ATTRIB) s += "attrib ";
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) s += "rename ";
    if (mask & (IN_DELETE | IN_DELETE_SELF)) s += "delete ";
    return s;
  }

  int fd_;
  std::map<int, std::string> dirs_;
};

// The events that touch anything but what a run may touch: its own files in
// the board's root, the two areas (listed) and in them their list and
// TALOX.TMP.
std::vector<std::string> strayEvents(const std::vector<std::string>& events) {
  const std::set<std::string> allowed = {
      "||",  // the root itself, listed to find a name in any case
      "|talox.cfg|", "|talox.ini|", "|vorel.log|", "|VOREL.CTL|", "|AREA1|", "|AREA2|",
      "AREA1||", "AREA1|FILES.BBS|", "AREA1|TALOX.TMP|",
      "AREA2||", "AREA2|FILES.BBS|", "AREA2|TALOX.TMP|",
  };
  std::vector<std::string> stray;
  for (const std::string& e : events) {
    if (allowed.count(e.substr(0, e.rfind('|') + 1)) == 0) stray.push_back(e);
  }
  return stray;
}

// Every entry of `before` but the `changing` ones is still there, unchanged,
// and nothing new has appeared.
void expectUntouched(const std::map<std::string, Entry>& before, const std::map<std::string, Entry>& after,
                     const std::set<std::string>& changing) {
  for (const auto& [path, entry] : before) {
    if (changing.count(path)) continue;
    auto now = after.find(path);
    if (now == after.end()) {
      ADD_FAILURE() << path << " is gone";
    } else if (!(now->second == entry)) {
      ADD_FAILURE() << path << " was changed or replaced";
    }
  }
  for (const auto& [path, entry] : after) {
    if (!before.count(path) && !changing.count(path)) ADD_FAILURE() << path << " was created";
  }
}

std::string session(const std::vector<std::string>& names, const std::vector<std::string>& alsoSent) {
  std::string log = "+ 21 Dec 23:02:11 Incoming call\r\n";
  for (const std::string& n : names) log += "  21 Dec 23:02:16 Searching " + n + "\r\n";
  for (const std::string& n : names) {
    log += "  21 Dec 23:02:17 Z-SEND " + n + " (81232 bytes)\r\n";
    log += "  21 Dec 23:02:18 H-SEND " + n + "\r\n";
  }
  for (const std::string& n : alsoSent) log += "  21 Dec 23:02:19 Z-SEND " + n + " (1 bytes)\r\n";
  return log + "+ 21 Dec 23:02:36 DONE, sent 2 files\r\n";
}

TEST(HostileRequests, NeverReachBeyondTheConfiguredLists) {
  Tree t;
  ASSERT_TRUE(t.ok());
  t.put("talox.cfg", "AREACFG AREA1\r\nAREACFG AREA2\r\nVL!CONFIG VOREL.CTL\r\n");
  t.put("VOREL.CTL",
        "ALIAS EVIL ..\\..\\OUTSIDE\\SECRET.ZIP\r\n"
        "ALIAS EVIL2 ../OUTSIDE/*.ZIP\r\n"
        "ALIAS ROOTED /etc/passwd\r\n");
  const std::string list1 =
      "SECRET.ZIP   [000] a name the outside has too\r\n"
      "GAME.ZIP     [000] a game\r\n"
      "PASSWD       [000] a file named like a system file\r\n"
      "../OUTSIDE/S [000] a line that holds a path\r\n"
      ".HIDDEN.ZIP  [000] a dot file\r\n";
  const std::string list2 = "GAME.ZIP     [000] the game again\r\n";
  t.put("AREA1/FILES.BBS", list1);
  t.put("AREA1/SECRET.ZIP", "s");
  t.put("AREA1/GAME.ZIP", "g");
  t.put("AREA1/.HIDDEN.ZIP", "h");
  t.put("AREA1/DEEP/FILES.BBS", "GAME.ZIP     [000] below an area\r\n");
  t.put("AREA1/DEEP/GAME.ZIP", "g");
  t.put("AREA2/FILES.BBS", list2);
  t.put("AREA2/GAME.ZIP", "g");
  t.put("FILES.BBS", "GAME.ZIP     [000] the board's root\r\n");
  t.put("OUTSIDE/FILES.BBS", "SECRET.ZIP   [000] outside\r\nGAME.ZIP     [000] outside\r\n");
  t.put("OUTSIDE/SECRET.ZIP", "s");
  t.put("OUTSIDE/GAME.ZIP", "g");
  t.put("OUTSIDE/PASSWD", "p");

  // Names of 300 bytes: the log line is cut at 255, the slot keeps the bare
  // name of what is left.
  std::string longPath, longMask;
  for (int i = 0; i < 100; ++i) longPath += "..\\";
  for (int i = 0; i < 99; ++i) longMask += "../";
  longMask += "*..";
  const std::vector<std::string> names = {
      "..\\OUTSIDE\\SECRET.ZIP", "../OUTSIDE/SECRET.ZIP", "..\\..\\..\\..\\..\\etc\\passwd", "/etc/passwd",
      "\\etc\\passwd", "../OUTSIDE/*", "..\\OUTSIDE\\*.ZIP", "../*", "..", "..\\", "../", ".", "*", "*.*", ".*",
      "..*", "?:\\*", "C:..\\OUTSIDE\\*.ZIP", "/*/*", "OUTSIDE/FILES.BBS", "..\\FILES.BBS", "DEEP\\FILES.BBS",
      "DEEP/*", "DEEP*", longPath, longMask, longMask.substr(0, 200) + "\\..\\*",
      std::string("\x01\x02\x7f*", 4), std::string("A\0B*", 4), "\x1b[2J*.ZIP", "*\t*", "EVIL", "EVIL2", "ROOTED"};
  const std::vector<std::string> sent = {"SECRET.ZIP", "GAME.ZIP", "PASSWD", ".HIDDEN.ZIP", "DEEP",
                                         "FILES.BBS", "OUTSIDE", "../OUTSIDE/S"};
  // A 0x1A byte ends the log for the scanner: what follows is never read.
  t.put("vorel.log", session(names, sent) + "  Searching ..\\\x1a\\OUTSIDE\\*\r\n  Z-SEND OUTSIDE\r\n");

  const auto before = snapshot(t.root());
  FileEvents events(t.root());
  ASSERT_TRUE(events.ok());
  events.take();
  Outcome r = runTalox(t.root(), {"vorel.log"});
  const auto seen = events.take();
  const auto after = snapshot(t.root());
  ASSERT_EQ(r.setupError, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // The watch works: the lists' own events are there.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "AREA1|FILES.BBS|open "), seen.end());
  for (const std::string& e : strayEvents(seen)) ADD_FAILURE() << "file event outside the lists: " << e;
  expectUntouched(before, after, {"AREA1/FILES.BBS", "AREA2/FILES.BBS", "talox.ini"});
  std::string why;
  EXPECT_TRUE(sameListShape(list1, t.read("AREA1/FILES.BBS"), &why)) << why;
  EXPECT_TRUE(sameListShape(list2, t.read("AREA2/FILES.BBS"), &why)) << why;
  // The run did count: the sent names are found in the areas' own lists.
  EXPECT_NE(t.read("AREA1/FILES.BBS"), list1);
  EXPECT_NE(r.out.find("FREQ 'SECRET.ZIP' founded in 'AREA1\\FILES.BBS'"), std::string::npos) << r.out;
}

// A board of one area whose list is counted once.
const std::string oneArea = "AREACFG AREA1\r\nVL!CONFIG VOREL.CTL\r\n";
const std::string fooLog = "  Searching FOO.ZIP\r\n  Z-SEND FOO.ZIP (3 bytes)\r\n+ DONE, sent 1 files\r\n";
const std::string fooBefore = "FOO.ZIP [041] Foo\r\nBAR.ZIP [007] Bar\r\n";
const std::string fooAfter = "FOO.ZIP [042] Foo\r\nBAR.ZIP [007] Bar\r\n";

TEST(PlantedLinks, TemporaryFileLinkIsNeverWrittenThrough) {
  struct Row {
    const char* name;
    const char* link;  // in the area
    const char* target;
  };
  const Row rows[] = {
      {"link to a file", "TALOX.TMP", "../victim.txt"},
      {"dangling link", "TALOX.TMP", "../created.txt"},
      {"link in lower case", "talox.tmp", "../victim.txt"},
      {"link to a directory", "TALOX.TMP", "../victimdir"},
      {"absolute link", "TALOX.TMP", "victim.txt"},  // made absolute below
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree t;
    ASSERT_TRUE(t.ok());
    t.put("talox.cfg", oneArea);
    t.put("VOREL.CTL", "");
    t.put("vorel.log", fooLog);
    t.put("AREA1/FILES.BBS", fooBefore);
    t.put("victim.txt", "must stay as it is\r\n");
    t.put("victimdir/inside.txt", "must stay as well\r\n");
    std::string target = row.target;
    if (target == "victim.txt") target = t.path("victim.txt");
    t.symlink(std::string("AREA1/") + row.link, target);

    const auto before = snapshot(t.root());
    Outcome r = runTalox(t.root(), {"vorel.log"});
    ASSERT_EQ(r.setupError, "");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(t.read("AREA1/FILES.BBS"), fooAfter);
    EXPECT_TRUE(t.isRegular("AREA1/FILES.BBS"));
    EXPECT_FALSE(t.exists("AREA1/TALOX.TMP"));
    EXPECT_FALSE(t.exists("AREA1/talox.tmp"));
    expectUntouched(before, snapshot(t.root()),
                    {"AREA1/FILES.BBS", "talox.ini", std::string("AREA1/") + row.link});
  }
}

// In an area every user may write to (sticky, as /tmp), a link that another
// user planted cannot be removed: the run stops, and writes through nothing.
TEST(PlantedLinks, LinkThatCannotBeRemovedStopsTheRun) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to plant a link as another user";
  Tree t;
  ASSERT_TRUE(t.ok());
  t.put("talox.cfg", oneArea);
  t.put("VOREL.CTL", "");
  t.put("vorel.log", fooLog);
  t.put("AREA1/FILES.BBS", fooBefore);
  t.put("victim.txt", "must stay as it is\r\n");
  t.chownAll(nobodyId, nobodyId);
  ::chmod(t.root().c_str(), 0755);
  ::chown(t.path("AREA1").c_str(), 0, 0);
  t.chmod("AREA1", 01777);
  t.symlink("AREA1/TALOX.TMP", "../victim.txt");  // root's link

  const auto before = snapshot(t.root());
  ChildSetup setup;
  setup.unprivileged = true;
  Outcome r = runTalox(t.root(), {"vorel.log"}, setup);
  ASSERT_EQ(r.setupError, "");
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_EQ(r.lastLine(), "Cannot open file 'AREA1\\TALOX.TMP'");
  expectUntouched(before, snapshot(t.root()), {"talox.ini"});
}

// A list that is a link is read through the link; the replacement takes the
// link's own place as a regular file, and the file it pointed to stays.
TEST(PlantedLinks, ListThatIsALinkIsReplacedByAFile) {
  Tree t;
  ASSERT_TRUE(t.ok());
  t.put("talox.cfg", oneArea);
  t.put("VOREL.CTL", "");
  t.put("vorel.log", fooLog);
  t.put("shared/list.txt", fooBefore);
  t.makeDir("AREA1");
  t.symlink("AREA1/FILES.BBS", "../shared/list.txt");

  const auto before = snapshot(t.root());
  Outcome r = runTalox(t.root(), {"vorel.log"});
  ASSERT_EQ(r.setupError, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("FREQ 'FOO.ZIP' founded in 'AREA1\\FILES.BBS'"), std::string::npos) << r.out;
  EXPECT_TRUE(t.isRegular("AREA1/FILES.BBS"));
  EXPECT_EQ(t.read("AREA1/FILES.BBS"), fooAfter);
  EXPECT_FALSE(t.exists("AREA1/TALOX.TMP"));
  expectUntouched(before, snapshot(t.root()), {"AREA1/FILES.BBS", "talox.ini"});
}

}  // namespace
}  // namespace talox::robust
