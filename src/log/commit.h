// The plan of what the send lines count, its commit (each list read once and
// rewritten once, only when it gains a count), and the journal in talox.ini's
// tail that lets a run stopped in a commit be finished by the next. The scan
// that fills the plan is log.h's; the rewrite of one list is descfile.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "descfile/descfile.h"
#include "support/text.h"

namespace talox {

// --- the journal (journal.cpp) ------------------------------------------------

// A list a commit will rewrite, as its journal's header names it: its area,
// its path as the area names it, the entry its directory holds, and the
// names of its counts in their order, with the download each stands for.
struct JournalEntry {
  int32_t area = 0;
  std::string path;
  std::string entry;
  std::vector<const std::string*> names;
  std::vector<uint32_t> sends;
};
// Writes a commit's header behind talox.ini's first 8 bytes (giving a file
// this run created its 8 bytes first) and makes it durable: the offset and
// carry the commit will save, and the lists it will rewrite. A journal that
// cannot be written ends the run with "Cannot write to file 'TALOX.INI'".
void beginJournal(int32_t offset, int32_t carry, const std::vector<JournalEntry>& lists);
// What the rewrite of list `list` (its place in the header) tells the journal.
[[nodiscard]] std::unique_ptr<RewriteJournal> journalOfList(uint32_t list);
// Cuts the journal: its commit is counted, or abandoned before its first
// rename.
void dropJournal();
// True when `tail` (talox.ini behind its first 8 bytes) holds a whole header
// of a commit that was not finished; `offset` and `carry` are what it will
// save. Changes nothing.
[[nodiscard]] bool journalPending(const std::string& tail, int32_t& offset, int32_t& carry);
// The line a tool prints for a pending journal.
constexpr const char* pendingJournalLine = "The next run finishes the counting of an interrupted run.";
// Finishes the commit an interrupted run left in the journal, before
// anything is counted (after readSettings and readState): each of its lists
// that was not renamed is counted afresh, the directories made durable, the
// offset saved, the journal cut, and "Finished the counting of an
// interrupted run: N lists." printed. A dry run only says that the next run
// will, and plans from the journal's offset.
void finishInterruptedRun();

// --- the plan and its commit (commit.cpp) -----------------------------------

// Starts an empty plan for a scan, and holds the console lines printed from
// now on until a commit prints them.
void beginPlan();
// Begins a send line of the counted part, at `start`, where a failure at it
// saves `carry`.
void planLine(int32_t start, int32_t carry);
// Plans a count of the exact `name` (upper case) in every area, for the line
// begun last.
void planExact(const BoundedString& name);
// Plans a count of `name` (upper case), an entry a mask found, in `area`.
void planFound(int32_t area, const BoundedString& name);
// Takes the lines that begin at `start` or behind it out of the plan.
void dropPlanFrom(int32_t start);
// The send lines planned since the last commit.
[[nodiscard]] size_t plannedLines();
// Commits the plan: every list its counts reach is read once and its counts
// made on it in their order, a list that gains a count rewritten once, then
// the held console lines and the FREQ lines of the planned lines printed in
// log order, and the plan emptied. When a list was replaced, the offset
// `end` is saved with `carry`. The first planned line whose counts reach a
// list that cannot be read, or raise a counter where no TALOX.TMP can be
// made, fails: only the lines in front of it are committed, its start is
// saved with its carry, and the run ends with its message.
void commitPlan(int32_t end, int32_t carry);
// Prints what is still held and stops holding.
void endPlan();
// True while commitPlan rewrites lists.
[[nodiscard]] bool commitUnderWay();
// What a failure in the middle of a commit saves: nothing before its first
// rename, else the commit's offset once the lists replaced are durable.
void failedInCommit();

}  // namespace talox
