// The state file: eight bytes, the log offset as a signed 32-bit little-endian
// value and four reserved bytes written as zero.
#include "driver/driver.h"
#include "log/log.h"

namespace talox {

int32_t logPosition = 0;

bool readState(const BoundedString& fileName) {
  consoleLine("Reading file pointer from '" + fileName + "'");
  ByteFile file;
  unsigned char raw[8];
  IoStatus st = openBytes(file, fileName);
  if (st == 0) st = readBytes(file, raw, 8);
  IoStatus closing = file.open ? closeBytes(file) : 0;
  if (st == 0) st = closing;
  if (st != 0) return false;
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
  logPosition = 0;
}

bool writeState(const BoundedString& fileName) {
  consoleLine(BoundedString("\n") + "Writing file pointer to '" + fileName + "'");
  uint32_t value = static_cast<uint32_t>(logPosition);
  const unsigned char raw[8] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24),
                                0, 0, 0, 0};
  // Written over the old bytes, never truncated first: a crash cannot leave
  // the file empty or short, which would count the whole log again.
  ByteFile file;
  IoStatus st = openBytesForUpdate(file, fileName);
  if (st == 0) st = writeBytes(file, raw, 8);
  if (st == 0) st = truncateAndSyncBytes(file, 8);
  IoStatus closing = file.open ? closeBytes(file) : 0;
  if (st == 0) st = closing;
  return st == 0;
}

}  // namespace talox
