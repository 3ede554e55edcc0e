// The state file: eight bytes, the log offset as a signed 32-bit little-endian
// value and four reserved bytes written as zero.
#include <algorithm>

#include "driver/driver.h"
#include "log/log.h"

namespace talox {

int32_t logPosition = 0;

namespace {

// What the state file held when the run began, to put back when the new
// offset cannot be written whole.
unsigned char stateAtStart[8];
int stateAtStartSize = -1;  // -1: not known

// Puts the bytes of the run's start back over a partly written state file.
void restoreState(ByteFile& file) {
  if (stateAtStartSize < 0) return;
  // A short write puts back as many old bytes as the new write had changed.
  file.status = 0;
  if (stateAtStartSize == 0 || seekBytes(file, 0) != 0 ||
      (writeBytes(file, stateAtStart, stateAtStartSize) != 0 && file.status != ioShortWrite)) {
    file.status = 0;
    truncateAndSyncBytes(file, 0);
    return;
  }
  file.status = 0;
  truncateAndSyncBytes(file, stateAtStartSize);
}

}  // namespace

bool readState(const BoundedString& fileName) {
  noticeLine("Reading file pointer from '" + fileName + "'");
  ByteFile file;
  unsigned char raw[8];
  IoStatus st = openBytes(file, fileName);
  if (st == 0) st = readBytes(file, raw, 8);
  IoStatus closing = file.open ? closeBytes(file) : 0;
  if (st == 0) st = closing;
  if (st != 0) return false;
  std::copy(raw, raw + 8, stateAtStart);
  stateAtStartSize = 8;
  logPosition = static_cast<int32_t>(static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 |
                                     static_cast<uint32_t>(raw[2]) << 16 | static_cast<uint32_t>(raw[3]) << 24);
  return true;
}

void createState() {
  consoleLine("Cannot read from file 'TALOX.INI'. Creating new.");
  TextFile file;
  IoStatus st = createText(file, "talox.ini");
  if (st == 0) st = closeText(file);
  if (st != 0) fatal("Cannot create file 'TALOX.INI'");
  stateAtStartSize = 0;
  logPosition = 0;
}

bool writeState(const BoundedString& fileName) {
  noticeLine(BoundedString("\n") + "Writing file pointer to '" + fileName + "'");
  return saveOffset(fileName, logPosition);
}

bool saveOffset(const BoundedString& fileName, int32_t offset) {
  uint32_t value = static_cast<uint32_t>(offset);
  const unsigned char raw[8] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24),
                                0, 0, 0, 0};
  // Written over the old bytes, never truncated first: a crash cannot leave
  // the file empty or short, which would count the whole log again.
  ByteFile file;
  IoStatus st = openBytesForUpdate(file, fileName);
  if (st == 0) {
    st = writeBytes(file, raw, 8);
    // A short write (no room, a size limit) must not leave an offset made of
    // new and old bytes: the next run then starts where this one did.
    if (st != 0) restoreState(file);
  }
  if (st == 0) st = truncateAndSyncBytes(file, 8);
  IoStatus closing = file.open ? closeBytes(file) : 0;
  if (st == 0) st = closing;
  return st == 0;
}

void handOverState(const BoundedString& fileName, uint32_t user, uint32_t group) {
  // A file with another name too may be a hard link to any of root's files:
  // giving it away would give that file away. What is not given is left to
  // the user's run, whose readState and writeState report what they cannot
  // read or write (and a missing file is created by the user).
  giveFile(fileName, user, group, [](const FileInfo& info) { return info.owner == 0 && info.links == 1; });
}

}  // namespace talox
