// The journal of a commit, kept in talox.ini behind its first 8 bytes (a
// reader of the old format still finds the last saved offset in front).
// Before a commit writes its first TALOX.TMP it writes a header: the offset
// and carry it will save and each list it will rewrite, with its counts.
// Before each rename it appends a record of the list and its TALOX.TMP's
// inode (and withdraws it when the rewrite starts again). Once the lists are
// renamed and durable the offset is saved and the journal cut. A run that
// finds a whole header finishes that commit first, list by list, so that a
// stop at any instant counts nothing twice and loses nothing.
//
// Each record: a magic number, its kind, the length of what follows, that,
// and a check sum of kind, length and content; zeros never pass it.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "descfile/descfile.h"
#include "driver/driver.h"
#include "log/commit.h"
#include "log/log.h"
#include "support/files.h"
#include "support/name_search.h"
#include "support/paths.h"
#include "support/status.h"
#include "support/text.h"

namespace talox {

namespace {

constexpr uint32_t recordMagic = 0x4A584C54;  // "TLXJ"
// Version 2 gives each count the download it stands for; a header of
// version 1 (each count a download of its own) is still finished.
constexpr uint32_t formatVersion = 2;
enum : uint8_t { headerRecord = 1, writtenRecord = 2, withdrawnRecord = 3 };

// Where the next record goes in talox.ini.
int64_t journalEnd = 8;

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// A number in 7-bit groups, the lowest first: a count's name in the header
// takes one or two bytes.
void putVarint(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putText(std::string& out, std::string_view text) {
  put32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// FNV-1a, started off zero, so that no run of zero bytes sums to what it
// holds.
uint32_t checkSum(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h ^ 0x5A17C0DEu;
}

std::string record(uint8_t kind, std::string_view content) {
  std::string body(1, static_cast<char>(kind));
  put32(body, static_cast<uint32_t>(content.size()));
  body.append(content);
  std::string out;
  put32(out, recordMagic);
  out.append(body);
  put32(out, checkSum(body));
  return out;
}

// Reads what a record holds, field by field; `ok` turns false at the first
// field that is not there.
struct Reader {
  std::string_view bytes;
  size_t at = 0;
  bool ok = true;
  uint32_t u32() {
    if (at > bytes.size() || bytes.size() - at < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += 4;
    return v;
  }
  uint32_t varint() {
    uint32_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (at >= bytes.size()) break;
      const unsigned char b = static_cast<unsigned char>(bytes[at++]);
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
  uint64_t u64() {
    const uint64_t low = u32();
    return low | static_cast<uint64_t>(u32()) << 32;
  }
  std::string text() {
    const uint32_t n = u32();
    if (!ok || at > bytes.size() || bytes.size() - at < n) {
      ok = false;
      return std::string();
    }
    std::string out(bytes.substr(at, n));
    at += n;
    return out;
  }
};

void append(std::string_view bytes) {
  if (appendJournal(journalEnd, bytes) != 0) {
    // What went out of a record that failed is taken back where it can be;
    // a next run would cut it as torn.
    (void)cutJournal(journalEnd);
    fatal("Cannot write to file 'TALOX.INI'");
  }
  journalEnd += static_cast<int64_t>(bytes.size());
}

// A list of a journal's header, and what the records say of it.
struct JournalList {
  int32_t area = 0;
  std::string path;   // the list's path, as its area named it
  std::string entry;  // the entry its directory held
  std::vector<std::string> names;
  std::vector<uint32_t> sends;  // empty in a header of version 1
  bool recorded = false;  // the last whole record for it names a TALOX.TMP
  uint64_t tmpInode = 0;
};

struct Found {
  bool header = false;
  int32_t offset = 0, carry = -1;
  std::vector<JournalList> lists;
};

// Reads the journal behind talox.ini's first 8 bytes. With `mayCut`, a tail
// without the magic or with a torn header is cut, and so is what follows
// the last whole record. A header of another format ends the run.
Found parseJournal(const std::string& tail, bool mayCut) {
  Found found;
  journalEnd = 8;
  size_t at = 0;
  while (at < tail.size()) {
    Reader r{std::string_view(tail).substr(at)};
    const uint32_t magic = r.u32();
    const uint8_t kind = r.ok && r.at < r.bytes.size() ? static_cast<uint8_t>(r.bytes[r.at]) : 0;
    if (r.ok) ++r.at;
    const uint32_t length = r.u32();
    if (!r.ok || magic != recordMagic || r.bytes.size() - r.at < static_cast<size_t>(length) + 4) break;
    const std::string_view body = r.bytes.substr(4, 5 + length);
    Reader sum{r.bytes.substr(r.at + length)};
    if (sum.u32() != checkSum(body)) break;
    Reader content{r.bytes.substr(r.at, length)};
    if (!found.header) {
      if (kind != headerRecord) break;
      const uint32_t version = content.u32();
      if ((version != formatVersion && version != 1) || !content.ok) fatal("Unknown journal in 'TALOX.INI'");
      found.offset = static_cast<int32_t>(content.u32());
      found.carry = static_cast<int32_t>(content.u32());
      std::vector<std::string> table(content.u32());
      for (std::string& name : table) {
        if (content.ok) name = content.text();
      }
      const uint32_t lists = content.u32();
      for (uint32_t i = 0; content.ok && i < lists; ++i) {
        JournalList list;
        list.area = static_cast<int32_t>(content.u32());
        list.path = content.text();
        list.entry = content.text();
        const uint32_t names = content.u32();
        for (uint32_t k = 0; content.ok && k < names; ++k) {
          const uint32_t name = content.varint();
          if (name >= table.size()) content.ok = false;
          else list.names.push_back(table[name]);
          if (version >= 2) list.sends.push_back(content.varint());
        }
        found.lists.push_back(std::move(list));
      }
      if (!content.ok) break;
      found.header = true;
    } else {
      const uint32_t list = content.u32();
      if (!content.ok || list >= found.lists.size()) break;
      if (kind == writtenRecord) {
        found.lists[list].tmpInode = content.u64();
        found.lists[list].recorded = content.ok;
      } else if (kind == withdrawnRecord) {
        found.lists[list].recorded = false;
      } else {
        break;
      }
    }
    at += 4 + 1 + 4 + length + 4;
    journalEnd = 8 + static_cast<int64_t>(at);
  }
  // What follows the last whole record goes before anything is appended.
  if (mayCut && at < tail.size() && cutJournal(journalEnd) != 0) fatal("Cannot write to file 'TALOX.INI'");
  return found;
}

Found readFound(bool mayCut) {
  std::string tail;
  guardIo(readJournal(tail), "read", "talox.ini");
  return parseJournal(tail, mayCut);
}

// What a rewrite tells the journal of list `list`.
class ListJournal : public RewriteJournal {
 public:
  explicit ListJournal(uint32_t list) : list_(list) {}
  void written(uint64_t tmpInode) override {
    std::string content;
    put32(content, list_);
    put64(content, tmpInode);
    append(record(writtenRecord, content));
  }
  void startingAgain() override {
    std::string content;
    put32(content, list_);
    append(record(withdrawnRecord, content));
  }

 private:
  uint32_t list_;
};

}  // namespace

void beginJournal(int32_t offset, int32_t carry, const std::vector<JournalEntry>& lists) {
  if (!ensureStateHead()) fatal("Cannot write to file 'TALOX.INI'");
  std::string content;
  put32(content, formatVersion);
  put32(content, static_cast<uint32_t>(offset));
  put32(content, static_cast<uint32_t>(carry));
  // The names once, then each list's counts as places in that table.
  std::vector<const std::string*> table;
  std::unordered_map<const std::string*, uint32_t> place;
  for (const JournalEntry& list : lists) {
    for (const std::string* name : list.names) {
      if (place.try_emplace(name, static_cast<uint32_t>(table.size())).second) table.push_back(name);
    }
  }
  put32(content, static_cast<uint32_t>(table.size()));
  for (const std::string* name : table) putText(content, *name);
  put32(content, static_cast<uint32_t>(lists.size()));
  for (const JournalEntry& list : lists) {
    put32(content, static_cast<uint32_t>(list.area));
    putText(content, list.path);
    putText(content, list.entry);
    put32(content, static_cast<uint32_t>(list.names.size()));
    for (size_t k = 0; k < list.names.size(); ++k) {
      putVarint(content, place[list.names[k]]);
      putVarint(content, list.sends[k]);
    }
  }
  journalEnd = 8;
  append(record(headerRecord, content));
}

std::unique_ptr<RewriteJournal> journalOfList(uint32_t list) { return std::make_unique<ListJournal>(list); }

void dropJournal() {
  journalEnd = 8;
  // A journal that stays is met by the next run: the commit it names is
  // either counted and saved already (it is dropped then) or finished once.
  (void)cutJournal(8);
}

bool journalPending(const std::string& tail, int32_t& offset, int32_t& carry) {
  const Found found = parseJournal(tail, false);
  if (!found.header) return false;
  offset = found.offset;
  carry = found.carry;
  return true;
}

void finishInterruptedRun() {
  // A tail without a whole header is cut: nothing of its commit was renamed.
  const Found found = readFound(!dryRun);
  if (!found.header) return;
  if (dryRun) {
    consoleLine(pendingJournalLine);
    logPosition = found.offset;
    savedCarry = found.carry;
    return;
  }
  // What the interrupted run wrote is durable before it is built on.
  guardIo(cutJournal(journalEnd), "sync", "talox.ini");
  guardIo(syncDirectoryOf("talox.ini"), "sync the directory of", "talox.ini");
  if (logPosition == found.offset && savedCarry == found.carry) {
    dropJournal();
    return;
  }
  int rewritten = 0;
  for (uint32_t i = 0; i < found.lists.size(); ++i) {
    const JournalList& list = found.lists[i];
    // A list whose area went from talox.cfg, or that is not found, is
    // passed over.
    FileInfo now;
    if (list.area < 1 || list.area > areaTable.areaCount || fileStatus(listPathOf(list.area), now) != 0) {
      consoleLine(BoundedString("Passed over '" + list.path + "': no such area now."));
      continue;
    }
    if (list.recorded) {
      // Renamed: the list is the recorded TALOX.TMP, or was replaced since.
      FileInfo tmp;
      const bool stillThere = fileStatus(inArea(list.area, "TALOX.TMP"), tmp) == 0 && tmp.inode == list.tmpInode;
      if (now.inode == list.tmpInode || !stillThere) continue;
    }
    const NameSearch search(list.names, settings.matchWhole);
    ListCounts counts;
    counts.search = &search;
    for (uint32_t k = 0; k < list.names.size(); ++k) counts.names.push_back(k);
    counts.sends = list.sends;
    std::vector<char> raised;
    const std::unique_ptr<RewriteJournal> journal = journalOfList(i);
    // The recorded TALOX.TMP goes when the list is written anew: its record
    // is withdrawn first, so that a stop in between counts it afresh again.
    if (list.recorded) journal->startingAgain();
    // No wait is given up here: only a plan's commit gives waits up.
    (void)rewriteList(list.area, counts, raised, journal.get());
    ++rewritten;
  }
  for (const JournalList& list : found.lists) {
    if (list.area < 1 || list.area > areaTable.areaCount) continue;
    const ResolvedPath path(listPathOf(list.area));
    // A directory that cannot be synced leaves its renames to the system's own flush.
    if (path.status() == 0) (void)syncDirectoryOf(path);
  }
  syncTouchedDirectories();
  if (!saveOffset("talox.ini", found.offset, found.carry)) fatal("Cannot write to file 'TALOX.INI'");
  logPosition = found.offset;
  savedCarry = found.carry;
  journalEnd = 8;
  consoleLine("Finished the counting of an interrupted run: " + formatInt(rewritten) + " lists.");
}

}  // namespace talox
