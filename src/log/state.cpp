// The state file: eight bytes, the log offset and the carry, each a signed
// 32-bit little-endian value. The carry is the distance back from the offset
// to the first request of the session the log leaves open there, -1 when
// none is; a file of the old format holds 0 there. The file is opened once,
// for reading and writing, and the new state goes through that same handle,
// over the old bytes.
#include <algorithm>
#include <cerrno>

#include "driver/driver.h"
#include "log/log.h"
#include "support/byte_file.h"
#include "support/files.h"
#include "support/status.h"
#include "support/text.h"

namespace talox {

int32_t logPosition = 0;
int32_t savedCarry = 0;
int32_t startOffset = 0;
int32_t startCarry = -1;

namespace {

// talox.ini, open from readState (or createState) to the first save.
ByteFile stateFile;
// This run created the file: its directory entry is made durable with the
// first offset saved, else a crash could lose the file and count the whole
// log again.
bool createdThisRun = false;

// What the state file held when the run began, to put back when the new
// offset cannot be written whole.
unsigned char stateAtStart[8];
int stateAtStartSize = -1;  // -1: not known

// Puts the bytes of the run's start back over a partly written state file.
void restoreState(ByteFile& file) {
  if (stateAtStartSize < 0) return;
  // A short write puts back as many old bytes as the new write had changed.
  startAgain(file);
  if (stateAtStartSize == 0 || seekBytes(file, 0) != 0 ||
      (writeBytes(file, stateAtStart, stateAtStartSize) != 0 && file.status != ioShortWrite)) {
    startAgain(file);
    (void)truncateAndSyncBytes(file, 0);  // the last try: the failed write reports the failure
    return;
  }
  startAgain(file);
  (void)truncateAndSyncBytes(file, stateAtStartSize);  // as above
}

int32_t littleEndian(const unsigned char* raw) {
  return static_cast<int32_t>(static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 |
                              static_cast<uint32_t>(raw[2]) << 16 | static_cast<uint32_t>(raw[3]) << 24);
}

void putLittleEndian(int32_t n, unsigned char* raw) {
  const uint32_t value = static_cast<uint32_t>(n);
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

StateFound openState(ByteFile& file, const BoundedString& fileName, unsigned char* raw, IoStatus& status) {
  status = openBytesGuarded(file, fileName);
  if (status == ENOENT) return StateFound::missing;
  if (status == EISDIR || status == ioNotRegular) return StateFound::noFile;
  // Refused for the file's mode or owner (or a link of another's): a run
  // could neither read nor write it, and makes no new one in its place.
  if (status == EACCES || status == EPERM) return StateFound::readOnly;
  if (status != 0) return StateFound::fault;
  status = readBytes(file, raw, 8);
  // Only the file's end makes it short: an error reading it says nothing of
  // what it holds.
  if (status != 0 && status != ioShortRead) return StateFound::fault;
  if (!file.writable) return StateFound::readOnly;
  return status == 0 ? StateFound::saved : StateFound::tooShort;
}

bool readState(const BoundedString& fileName) {
  noticeLine("Reading file pointer from '" + fileName + "'");
  createdThisRun = false;
  unsigned char raw[8];
  IoStatus st = 0;
  switch (openState(stateFile, fileName, raw, st)) {
    case StateFound::saved:
      break;
    case StateFound::missing:
    case StateFound::noFile:
    case StateFound::tooShort:  // stays open: createState empties it through the same handle
      return false;
    case StateFound::readOnly:
      // A file this run could not write would have every run count the
      // same downloads again, and fail at the end: stop before counting.
      fatal("Cannot write to file 'TALOX.INI'");
    case StateFound::fault:
      // A fault of the machine is no missing file: made anew, it would
      // have the whole log counted again.
      runtimeError(st, stateFile.open ? "read" : "open", fileName.view());
  }
  std::copy(raw, raw + 8, stateAtStart);
  stateAtStartSize = 8;
  logPosition = startOffset = littleEndian(raw);
  savedCarry = startCarry = littleEndian(raw + 4);
  return true;
}

void createState() {
  // A dry run makes nothing, and says so where a run says what it makes.
  consoleLine(dryRun ? "Cannot read from file 'TALOX.INI'. Dry run: 'talox.ini' would be created anew."
                     : "Cannot read from file 'TALOX.INI'. Creating new.");
  IoStatus st;
  if (dryRun) {
    // Nothing is made: the run only fails where a real one would.
    st = stateFile.open ? 0 : newFileCanBeMade("talox.ini");
  } else if (stateFile.open) {
    startAgain(stateFile);
    st = truncateAndSyncBytes(stateFile, 0);
  } else {
    // Never at the end of a link: whatever stands under the name and could
    // not be read is left alone, and the create fails.
    st = createBytesNew(stateFile, "talox.ini");
    createdThisRun = st == 0;
  }
  if (st != 0) fatal("Cannot create file 'TALOX.INI'");
  stateAtStartSize = 0;
  logPosition = startOffset = 0;
  savedCarry = startCarry = -1;
}

bool writeState(const BoundedString& fileName) {
  if (dryRun) {
    noticeLine(BoundedString("\n") + "Dry run: nothing written to '" + fileName + "'");
    return true;
  }
  noticeLine(BoundedString("\n") + "Writing file pointer to '" + fileName + "'");
  return saveOffset(fileName, logPosition, logCarry);
}

bool saveOffset(const BoundedString& fileName, int32_t offset, int32_t carry) {
  unsigned char raw[8];
  putLittleEndian(offset, raw);
  putLittleEndian(carry, raw + 4);
  IoStatus st = 0;
  // Saved to another file than the one open: that one is done with.
  // A byte file holds nothing back: its close only releases the handle.
  if (stateFile.open && stateFile.name != fileName.view()) (void)closeBytes(stateFile);
  if (!stateFile.open) {
    // Saved without a readState before it (the file may not exist yet).
    st = openBytesGuarded(stateFile, fileName);
    if (st == ENOENT) {
      st = createBytesNew(stateFile, fileName);
      createdThisRun = st == 0;
    }
  }
  if (st == 0 && !stateFile.writable) st = ioNotWriting;
  // Written over the old bytes, never truncated first: a crash cannot leave
  // the file empty or short, which would count the whole log again.
  if (st == 0) st = seekBytes(stateFile, 0);
  if (st == 0) {
    st = writeBytes(stateFile, raw, 8);
    // A short write (no room, a size limit) must not leave an offset made of
    // new and old bytes: the next run then starts where this one did.
    if (st != 0) restoreState(stateFile);
  }
  // The offset is durable before a journal behind it goes: the journal's
  // commit is then counted whichever of the two a crash leaves.
  if (st == 0) st = syncBytes(stateFile);
  if (st == 0) st = truncateAndSyncBytes(stateFile, 8);
  if (st == 0 && createdThisRun) {
    st = syncDirectoryOf(stateFile.name);
    if (st == 0) createdThisRun = false;
  }
  if (st == 0) {
    // A later save that fails puts back what this one saved.
    std::copy(raw, raw + 8, stateAtStart);
    stateAtStartSize = 8;
  }
  // The file stays open for the next save and the journal.
  return st == 0;
}

IoStatus readJournal(std::string& tail) {
  tail.clear();
  if (!stateFile.open) return 0;
  IoStatus st = seekBytes(stateFile, 8);
  if (st == 0) st = readRestBytes(stateFile, tail);
  return st;
}

IoStatus appendJournal(int64_t at, std::string_view bytes) {
  if (!stateFile.open) return ioNotOpen;
  if (!stateFile.writable) return ioNotWriting;
  IoStatus st = seekBytes(stateFile, at);
  if (st == 0) st = writeBytes(stateFile, bytes.data(), static_cast<int32_t>(bytes.size()));
  if (st == 0) st = syncBytes(stateFile);
  return st;
}

IoStatus cutJournal(int64_t length) {
  if (!stateFile.open) return ioNotOpen;
  return truncateAndSyncBytes(stateFile, length);
}

bool ensureStateHead() {
  if (stateAtStartSize == 8) return true;
  // A file this run created (or emptied) gets the offset the run started
  // from in front of a journal.
  return saveOffset("talox.ini", startOffset, startCarry);
}

bool peekState(const BoundedString& fileName, int32_t& offset, int32_t& carry, std::string* tail) {
  ByteFile file;
  unsigned char raw[8];
  IoStatus st = 0;
  const StateFound found = openState(file, fileName, raw, st);
  const bool opened = file.open;
  if (tail != nullptr) {
    tail->clear();
    if ((found == StateFound::saved || (found == StateFound::readOnly && st == 0))) {
      guardIo(readRestBytes(file, *tail), "read", fileName.view());
    }
  }
  if (opened) (void)closeBytes(file);  // a byte file holds nothing back: its close only releases the handle
  switch (found) {
    case StateFound::saved:
      break;
    case StateFound::readOnly:
      // Read-only is enough to show it; one that could not even be read
      // ends the run as it ends a run.
      if (st == 0) break;
      fatal("Cannot write to file 'TALOX.INI'");
    case StateFound::missing:
    case StateFound::tooShort:
      return false;
    case StateFound::noFile:
      fatal("Cannot create file 'TALOX.INI'");
    case StateFound::fault:
      runtimeError(st, opened ? "read" : "open", fileName.view());
  }
  offset = littleEndian(raw);
  carry = littleEndian(raw + 4);
  return true;
}

void closeState() {
  if (stateFile.open) (void)closeBytes(stateFile);  // its close only releases the handle
}

}  // namespace talox
