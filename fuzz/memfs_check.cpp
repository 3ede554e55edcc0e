// Checks the file system in memory against the kernel's: the same steps on a
// fresh directory of the real one (under TMPDIR, a tmpfs in scripts/fuzz.sh)
// and on the one in memory, with the same watches set, must give the same
// status, leave the same names in the directories, and bring the same change
// reports: the same set of them, and the reports that name an entry (added,
// removed or changed) in the same order, since a kept listing follows them
// one by one. Prints every step that differs; exits 1 then. Run by
// scripts/fuzz.sh before any target.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "memfs.h"
#include "support/platform.h"
#include "support/status.h"

namespace {

using talox::IoStatus;
using talox::Platform;
using talox::WatchEvent;
using talox::WatchKind;
namespace memfs = fuzzing::memfs;

// One file system with its base directory and its watches.
struct Side {
  // Only the pointer to the table is kept, so the table has to outlive the side. The directory
  // comes without a slash at its end, since at() puts one in.
  Side(const Platform* table, std::string directory, bool memory) : p(table), base(std::move(directory)), inMemory(memory) {}
  const Platform* p;
  std::string base;
  bool inMemory;
  int watcher = -1;
  // The numbers are the side's own and need not be the same on both sides, so reports() turns them
  // back into paths before anything is compared. The path is a fixed label: after "d/sub" is
  // renamed to "e/sub", a report under its number is still shown as "d/sub".
  std::vector<std::pair<std::string, int>> watches;  // path below base, number

  std::string at(const std::string& path) const { return base + "/" + path; }

  // Goes past the platform table: the one side calls memfs directly, the other the kernel. Both
  // give 0 or an error number, so the results can be compared.
  IoStatus makeDirectory(const std::string& path) {
    if (inMemory) return memfs::makeDirectory(at(path));
    return ::mkdir(at(path).c_str(), 0755) == 0 ? 0 : errno;
  }
  IoStatus removeDirectory(const std::string& path) {
    if (inMemory) return memfs::removeDirectory(at(path));
    return ::rmdir(at(path).c_str()) == 0 ? 0 : errno;
  }
  // Opens, does `with` on the handle, closes; the first failure.
  IoStatus opened(IoStatus (*open)(const char*, int&), const std::string& path,
                  const std::function<IoStatus(int)>& with = nullptr) {
    int handle = -1;
    IoStatus st = open(at(path).c_str(), handle);
    if (st != 0) return st;
    if (with) st = with(handle);
    // Closes even when `with` failed, so that no handle stays open into the next step. The status
    // of the close counts only when all before it went well.
    IoStatus closing = p->close(handle);
    return st != 0 ? st : closing;
  }
  void watch(const std::string& path, WatchKind kind) {
    int number = -1;
    // A path whose watch could not be set is not recorded, so no report will carry its label.
    if (p->watchAdd(watcher, at(path).c_str(), kind, number) == 0) watches.emplace_back(path, number);
  }
  // The reports waiting, as "watched path" or "watched path:name" with
  // "+" (added), "-" (removed) or "~" (changed) behind it; the named ones
  // also in the order they came.
  struct Reports {
    // Being a set, this drops repeats: how often a report without a name came is not compared.
    std::set<std::string> all;
    // Keeps repeats as well as order, so a named report that comes twice on one side and once on
    // the other is a difference.
    std::vector<std::string> named;
    bool operator==(const Reports&) const = default;
  };
  Reports reports() {
    Reports out;
    std::vector<WatchEvent> events;
    // Reads until the first status other than 0, which is taken to mean that nothing more is
    // waiting. Reports read here are gone, so each call gives what came since the one before.
    while (p->watchRead(watcher, events) == 0) {
      for (const WatchEvent& e : events) {
        std::string who = e.overflow ? "overflow" : "?";
        // A known number replaces "?" or "overflow" by its path. The search does not stop at the
        // first match: if two paths share a number, the one watched last gives the label.
        for (const auto& [path, number] : watches) {
          if (number == e.watch) who = path;
        }
        // Without a name the report is about the watched file or directory itself: it goes in as
        // the bare path, with no mark and no place in the order.
        if (e.name.empty()) {
          out.all.insert(who);
          continue;
        }
        const char* what = e.entry == WatchEvent::Entry::added     ? "+"
                           : e.entry == WatchEvent::Entry::removed ? "-"
                                                                   : "~";
        out.named.push_back(who + ":" + e.name + what);
        out.all.insert(out.named.back());
      }
    }
    return out;
  }
  std::string names(const std::string& path) {
    std::vector<std::string> found;
    // A failed listing becomes text like "error 2", so it is compared like a list of names.
    if (IoStatus st = p->listDirectory(at(path).c_str(), found); st != 0) return "error " + std::to_string(st);
    // Two file systems may list the same entries in different orders; sorted, "g", "f" and "f",
    // "g" both give "f g ".
    std::set<std::string> sorted(found.begin(), found.end());
    std::string out;
    for (const std::string& n : sorted) out += n + " ";
    return out;
  }
};

// A step gets its side as an argument and runs once on each, so it must reach files only through
// that side.
struct Step {
  const char* what;
  std::function<IoStatus(Side&)> run;
};

IoStatus writeOne(Side& s, int handle) {
  int32_t written = 0;
  return s.p->write(handle, "x", 1, written);
}

// `all` holds the named reports too, so when it is empty there are none of either sort. A single
// added entry shows as " d:new+, named in order: d:new+".
std::string shownReports(const Side::Reports& r) {
  std::string out;
  for (const std::string& i : r.all) out += " " + i;
  if (out.empty()) return " (none)";
  out += ", named in order:";
  for (const std::string& i : r.named) out += " " + i;
  return out;
}

}  // namespace

int main() {
  const char* tmp = getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as not set. mkdtemp then writes over the six X in place,
  // so `pattern` holds the path of the real directory from here on, for the base and for the
  // removal at the end.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/memfs-check-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  memfs::setUpInMemory();  // sends standard output to /dev/null: this reports on standard error
  Side real{&talox::posixPlatform(), pattern, false};
  Side memory{&memfs::platform(), "/work", true};
  // The order matters: index 0 is the kernel and index 1 the memory in the arrays below and in the
  // printed lines.
  std::vector<Side*> sides = {&real, &memory};

  for (Side* s : sides) {
    // Must come before the watches, which are added to the watcher opened here.
    s->p->watchOpen(s->watcher);
    // "d" has to be made before "d/sub".
    for (const char* d : {"d", "e", "d/sub"}) s->makeDirectory(d);
    for (const char* f : {"d/f", "d/g"}) s->opened(s->p->createNew, f);
    s->watch("d", WatchKind::directory);
    s->watch("e", WatchKind::directory);
    s->watch("d/sub", WatchKind::directory);
    s->watch("d/f", WatchKind::file);
    s->watch("d/g", WatchKind::file);
    // Empties the queue, so that nothing left from the setup is counted to the first step.
    s->reports();
  }

  // Each step starts from what the ones before it left, so moving or removing one changes those
  // behind it. The file renamed to d/G, for example, is the one created as d/new, which went to
  // e/new and then over d/g.
  const std::vector<Step> steps = {
      {"create d/new", [](Side& s) { return s.opened(s.p->createNew, "d/new"); }},
      {"create d/new again, exclusive", [](Side& s) { return s.opened(s.p->createExclusive, "d/new"); }},
      {"write to d/f", [](Side& s) { return s.opened(s.p->openReadWrite, "d/f", [&](int h) { return writeOne(s, h); }); }},
      {"open d/f for writing, close", [](Side& s) { return s.opened(s.p->openReadWrite, "d/f"); }},
      {"read d/f", [](Side& s) {
         return s.opened(s.p->openRead, "d/f", [&](int h) {
           char c;
           int32_t got = 0;
           return s.p->read(h, &c, 1, got);
         });
       }},
      {"change the mode of d/f", [](Side& s) { return s.opened(s.p->openRead, "d/f", [&](int h) { return s.p->changeMode(h, 0600); }); }},
      {"truncate d/f", [](Side& s) { return s.opened(s.p->openReadWrite, "d/f", [&](int h) { return s.p->truncate(h, 0); }); }},
      {"link d/f as e/h", [](Side& s) { return s.p->link(s.at("d/f").c_str(), s.at("e/h").c_str()); }},
      {"remove e/h", [](Side& s) { return s.p->remove(s.at("e/h").c_str()); }},
      {"rename d/new to e/new", [](Side& s) { return s.p->rename(s.at("d/new").c_str(), s.at("e/new").c_str()); }},
      {"link e/new as d/g, which is taken", [](Side& s) { return s.p->link(s.at("e/new").c_str(), s.at("d/g").c_str()); }},
      {"rename e/new over d/g", [](Side& s) { return s.p->rename(s.at("e/new").c_str(), s.at("d/g").c_str()); }},
      {"rename d/g to d/G", [](Side& s) { return s.p->rename(s.at("d/g").c_str(), s.at("d/G").c_str()); }},
      {"create d/t, rename it over d/G, create d/t again", [](Side& s) {
         // The changes are made within one step so that their reports are read together and their
         // order across the rename is compared. A failure skips the rest and becomes the step's
         // status.
         IoStatus st = s.opened(s.p->createExclusive, "d/t");
         if (st == 0) st = s.p->rename(s.at("d/t").c_str(), s.at("d/G").c_str());
         return st != 0 ? st : s.opened(s.p->createExclusive, "d/t");
       }},
      {"remove d/t, create it, remove it", [](Side& s) {
         IoStatus st = s.p->remove(s.at("d/t").c_str());
         if (st == 0) st = s.opened(s.p->createExclusive, "d/t");
         return st != 0 ? st : s.p->remove(s.at("d/t").c_str());
       }},
      {"make d/f anew: remove it, create it exclusively", [](Side& s) {
         // The new file has the old name, but the watch labelled "d/f" was set on the file removed
         // here.
         IoStatus st = s.p->remove(s.at("d/f").c_str());
         return st != 0 ? st : s.opened(s.p->createExclusive, "d/f");
       }},
      {"rename d/sub to e/sub", [](Side& s) { return s.p->rename(s.at("d/sub").c_str(), s.at("e/sub").c_str()); }},
      {"create e/sub/x", [](Side& s) { return s.opened(s.p->createNew, "e/sub/x"); }},
      {"remove the directory e/sub, not empty", [](Side& s) { return s.removeDirectory("e/sub"); }},
      {"remove e/sub/x", [](Side& s) { return s.p->remove(s.at("e/sub/x").c_str()); }},
      {"remove the directory e/sub", [](Side& s) { return s.removeDirectory("e/sub"); }},
      {"remove the directory e as a file", [](Side& s) { return s.p->remove(s.at("e").c_str()); }},
      {"open the file d/f as a directory", [](Side& s) { return s.opened(s.p->openDirectory, "d/f"); }},
      {"remove d/f", [](Side& s) { return s.p->remove(s.at("d/f").c_str()); }},
      {"open the missing d/f", [](Side& s) { return s.opened(s.p->openRead, "d/f"); }},
  };

  int differing = 0;
  for (const Step& step : steps) {
    IoStatus status[2];
    Side::Reports reports[2];
    std::string listing[2];
    for (int i = 0; i < 2; ++i) {
      status[i] = step.run(*sides[i]);
      // Read after every step, whatever its status, so that no report slips into the next one.
      reports[i] = sides[i]->reports();
      // Only d and e are listed; what happens inside e/sub shows through the statuses and reports.
      listing[i] = "d: " + sides[i]->names("d") + "e: " + sides[i]->names("e");
    }
    // A difference does not end the run, so one that leaves the two sides in different states can
    // show again in later steps.
    if (status[0] == status[1] && reports[0] == reports[1] && listing[0] == listing[1]) continue;
    ++differing;
    fprintf(stderr, "%s:\n  kernel:    status %d, %s, reports%s\n  in memory: status %d, %s, reports%s\n", step.what,
            status[0], listing[0].c_str(), shownReports(reports[0]).c_str(), status[1], listing[1].c_str(),
            shownReports(reports[1]).c_str());
  }
  // With an error code the removal does not throw, and a failed cleanup leaves the exit status to
  // the comparison alone.
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  if (differing > 0) {
    fprintf(stderr, "the file system in memory differs from the kernel's in %d of %zu steps\n", differing, steps.size());
    return 1;
  }
  fprintf(stderr, "the file system in memory agrees with the kernel's in all %zu steps\n", steps.size());
  return 0;
}
