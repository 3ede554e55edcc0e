// The text helpers and the text-file reader and writer over arbitrary bytes.
// Every operation must give what its rule gives (checked against plain
// versions on std::string), never exceed a capacity, and read and write the
// same lines and offsets with blocks of 1 to 7 bytes as with a large block.
//
// Input: two capacities, two texts with their lengths, an index and a count
// (16 bits each, signed), a word number, a 32-bit number, a seek offset, then
// the content of a text file.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "log/log.h"
#include "memfs.h"
#include "model.h"
#include "support/files.h"
#include "support/status.h"
#include "support/text.h"
#include "support/text_file.h"

namespace {

using talox::BoundedString;

// Filled first thing in LLVMFuzzerTestOneInput, because the check helpers quote it when a
// comparison fails.
std::string input;  // for failure messages

// A mismatch goes to fuzzing::fail, which the callers count on not returning: checkReading, for
// one, indexes all[i] right after its range check.
void same(const char* what, std::string_view got, std::string_view want) {
  if (got != want) {
    fuzzing::fail("%s gives '%s', expected '%s'\ninput: %s", what, fuzzing::shown(got).c_str(),
                  fuzzing::shown(want).c_str(), fuzzing::shown(input).c_str());
  }
}

void sameNumber(const char* what, int64_t got, int64_t want) {
  if (got != want) {
    fuzzing::fail("%s gives %lld, expected %lld\ninput: %s", what, static_cast<long long>(got),
                  static_cast<long long>(want), fuzzing::shown(input).c_str());
  }
}

// Checks the bounds apart from the content, so a length outside 0 to the capacity is reported as
// such before same() looks at the text.
void fits(const char* what, const BoundedString& s) {
  if (s.size() < 0 || s.size() > s.capacity() || s.capacity() < 1 || s.capacity() > 255) {
    fuzzing::fail("%s: length %d, capacity %d", what, s.size(), s.capacity());
  }
}

// The low byte comes first, so FE FF gives 0xFFFE, which is -2. The two reads stand in separate
// statements because their order within one expression would be unspecified.
int16_t signed16(fuzzing::InputReader& in) {
  uint16_t v = in.byte();
  v = static_cast<uint16_t>(v | in.byte() << 8);
  return static_cast<int16_t>(v);
}

// The operations that change a text work on copies of a, so each check starts from the same a and
// b and the std::string copies stay valid as the reference.
void checkStrings(const BoundedString& a, const BoundedString& b, int capB, int64_t index, int64_t count, int n) {
  const std::string av(a.view()), bv(b.view());

  // Assignment must keep the target's own capacity and cut the text to it: ten characters assigned
  // to a capacity of 4 leave the first four, and the capacity stays 4.
  BoundedString assigned(capB);
  assigned = a;
  fits("assignment", assigned);
  sameNumber("the capacity after assignment", assigned.capacity(), capB);
  same("assignment", assigned.view(), model::cut(av, static_cast<size_t>(capB)));

  // The sum is limited by 255 and not by the operands' capacities, while append is limited by the
  // room left in its target. With a full at 200 of 200 and 100 characters in b, a + b holds 255
  // characters but append takes 0.
  BoundedString joined = a + b;
  fits("concatenation", joined);
  same("concatenation", joined.view(), model::cut(av + bv, 255));
  BoundedString appended = a;
  int taken = appended.append(bv);
  fits("append", appended);
  sameNumber("append's count", taken, std::min<int64_t>(static_cast<int64_t>(bv.size()), a.capacity() - a.size()));
  same("append", appended.view(), model::cut(av + bv, static_cast<size_t>(a.capacity())));

  if ((a == b) != (av == bv)) fuzzing::fail("equality");
  // Both argument orders are tried, so whenever the lengths differ one of the calls looks for a
  // text longer than the one it searches.
  sameNumber("findText", talox::findText(b, a), model::find(bv, av));
  sameNumber("findText, swapped", talox::findText(a, b), model::find(av, bv));
  // Positions count from 1. Besides the fuzzed index, this tries the first and last characters and
  // the positions just outside them, 0 and size + 1, which must give a NUL. In an empty text all
  // of them must.
  for (int64_t i : {index, int64_t{0}, int64_t{1}, static_cast<int64_t>(a.size()), static_cast<int64_t>(a.size()) + 1}) {
    char want = i >= 1 && i <= a.size() ? av[static_cast<size_t>(i - 1)] : '\0';
    sameNumber("at", a.at(static_cast<int>(i)), want);
  }

  // Index and count lie between -299 and 299, so they may be negative, zero or past the end of the
  // longest text; subText, deleteText and insertText must cope with each.
  BoundedString part = talox::subText(a, index, count);
  fits("subText", part);
  same("subText", part.view(), model::sub(av, index, count));

  BoundedString shortened = a;
  talox::deleteText(shortened, index, count);
  fits("deleteText", shortened);
  sameNumber("the capacity after deleteText", shortened.capacity(), a.capacity());
  same("deleteText", shortened.view(), model::cut(model::deleted(av, index, count), static_cast<size_t>(a.capacity())));

  // The text to insert is the first argument and the target the second. The result can outgrow the
  // target, so the model is given the capacity too and decides what is lost.
  BoundedString grown = a;
  talox::insertText(b, grown, index);
  fits("insertText", grown);
  sameNumber("the capacity after insertText", grown.capacity(), a.capacity());
  same("insertText", grown.view(), model::inserted(bv, av, index, static_cast<size_t>(a.capacity())));

  same("upperAscii", talox::upperAscii(a).view(), model::upper(av));
  same("trimSpaces", talox::trimSpaces(a).view(), model::trimBlanks(av));
  sameNumber("wordCount", talox::wordCount(a), static_cast<int64_t>(model::words(av).size()));
  // The word number runs from -1 to 10 and so includes numbers below the first word as well as
  // ones beyond the last.
  BoundedString word = talox::extractWord(n, a);
  fits("extractWord", word);
  same("extractWord", word.view(), model::extractWord(n, av));
  sameNumber("parseInt", talox::parseInt(a), model::parseInt(av));
  sameNumber("parseInt of the other", talox::parseInt(b), model::parseInt(bv));

  if (talox::fitsMask(av, bv) != model::fits(av, bv)) {
    fuzzing::fail("fitsMask('%s', '%s') gives %d", fuzzing::shown(av).c_str(), fuzzing::shown(bv).c_str(), talox::fitsMask(av, bv));
  }
}

void checkNumber(int32_t n) {
  BoundedString text = talox::formatInt(n);
  same("formatInt", text.view(), std::to_string(n));
  // The smallest value has a magnitude beyond the limit of a decimal number.
  sameNumber("parseInt(formatInt(n))", talox::parseInt(text), n == INT32_MIN ? 0 : n);
  sameNumber("parseInt with blanks around", talox::parseInt(BoundedString("  " + std::to_string(n) + " ")), n == INT32_MIN ? 0 : n);
  // The longest text is a dollar sign, eight digits and the closing NUL, 10 bytes. The digits are
  // the two's complement pattern: -1 becomes $FFFFFFFF and must parse back to -1. INT32_MIN must
  // survive this way too, though its decimal form parses to 0.
  char hex[16];
  snprintf(hex, sizeof hex, "$%X", static_cast<uint32_t>(n));
  sameNumber("parseInt of hexadecimal", talox::parseInt(BoundedString(hex)), n);
  // The product is formed in 64 bits, so it can leave the 32-bit range without overflowing.
  // 214748364 gives 2147483647, which still parses; 214748365 gives 2147483657, which must parse
  // to 0.
  sameNumber("formatInt of a wide number", talox::parseInt(talox::formatInt(int64_t{n} * 10 + 7)),
             int64_t{n} * 10 + 7 > INT32_MAX || int64_t{n} * 10 + 7 <= INT32_MIN ? 0 : int64_t{n} * 10 + 7);
}

const char* endName(talox::LineEnd e) {
  switch (e) {
    case talox::LineEnd::crLf: return "CR LF";
    case talox::LineEnd::cr: return "CR";
    case talox::LineEnd::lf: return "LF";
    case talox::LineEnd::stopByte: return "0x1A";
    default: return "physical end";
  }
}

// Translates by name, so the two enumerations need not agree in their order or values.
talox::LineEnd modelEnd(model::End e) {
  switch (e) {
    case model::End::crLf: return talox::LineEnd::crLf;
    case model::End::cr: return talox::LineEnd::cr;
    case model::End::lf: return talox::LineEnd::lf;
    case model::End::stopByte: return talox::LineEnd::stopByte;
    default: return talox::LineEnd::fileEnd;
  }
}

// Reads the lines of `path` from `offset` (after one line first, to have a
// block loaded) and compares them and their offsets with the rules.
void checkReading(const std::string& content, int blockSize, int64_t offset, talox::TextEnd rules) {
  const bool stopByteEnds = rules == talox::TextEnd::stopByte;
  const std::vector<model::Line> all = model::lines(content, 0, stopByteEnds);
  talox::TextFile file(blockSize, rules);
  if (talox::openText(file, "T.TXT") != 0) fuzzing::fail("cannot open T.TXT");
  sameNumber("textPos after opening", talox::textPos(file), 0);
  talox::IoStatus status = 0;
  BoundedString line;
  size_t i = 0;
  // atEnd reports a failure through status, which is looked at after the loop so that an end
  // caused by an error is not taken for the end of the text.
  for (; !talox::atEnd(file, status); ++i) {
    talox::LineEnd ending;
    // A line beyond 255 characters is cut, yet it is consumed whole: after 300 bytes and an LF at
    // the start of the file, line holds 255 characters and textPos must be 301.
    if (talox::readLine(file, line, 255, &ending) != 0) fuzzing::fail("readLine failed");
    if (i >= all.size()) fuzzing::fail("block %d: more lines than %zu", blockSize, all.size());
    fits("readLine", line);
    same("readLine", line.view(), model::cut(all[i].text, 255));
    // Small blocks matter most here. With blocks of 2, "A", CR, LF, "B" splits between CR and LF,
    // so the reader has to look into the next block before it can tell CR LF from a lone CR.
    if (ending != modelEnd(all[i].end)) {
      fuzzing::fail("block %d: line %zu ended at the %s, expected the %s\ninput: %s", blockSize, i + 1, endName(ending),
                    endName(modelEnd(all[i].end)), fuzzing::shown(input).c_str());
    }
    sameNumber("textPos after a line", talox::textPos(file), all[i].next);
  }
  if (status != 0) fuzzing::fail("atEnd failed with %d", status);
  sameNumber("the number of lines", static_cast<int64_t>(i), static_cast<int64_t>(all.size()));
  // Taken from the last line and not from the content's size, since a stop byte can end the text
  // earlier.
  const int64_t end = all.empty() ? 0 : all.back().next;
  sameNumber("textPos at the end", talox::textPos(file), end);
  // At the end, reading yields the empty line and moves nothing.
  if (talox::readLine(file, line, 255) != 0 || !line.empty()) fuzzing::fail("readLine at the end");
  if (!talox::atEnd(file, status)) fuzzing::fail("atEnd is false after the end");
  sameNumber("textPos still at the end", talox::textPos(file), end);

  if (talox::textSeek(file, -1)) fuzzing::fail("textSeek to -1 succeeded");
  // The file stands at its end here, so the seek must also undo that state, or the loop below
  // would find no lines. An offset up to two bytes past the content has to be accepted as well.
  if (!talox::textSeek(file, offset)) fuzzing::fail("textSeek to %lld failed", static_cast<long long>(offset));
  sameNumber("textPos after textSeek", talox::textPos(file), offset);
  const std::vector<model::Line> tail = model::lines(content, static_cast<size_t>(offset), stopByteEnds);
  for (i = 0; !talox::atEnd(file, status); ++i) {
    if (talox::readLine(file, line, 255) != 0) fuzzing::fail("readLine after textSeek failed");
    if (i >= tail.size()) fuzzing::fail("block %d: more lines after textSeek to %lld", blockSize, static_cast<long long>(offset));
    same("readLine after textSeek", line.view(), model::cut(tail[i].text, 255));
    sameNumber("textPos after textSeek and a line", talox::textPos(file), tail[i].next);
  }
  sameNumber("the number of lines after textSeek", static_cast<int64_t>(i), static_cast<int64_t>(tail.size()));
  if (talox::closeText(file) != 0) fuzzing::fail("closeText failed");

  // Lines carried over whole, the head read and the rest copied, through a
  // writer with the same block size.
  talox::TextFile source(blockSize, rules), copy(blockSize);
  if (talox::openText(source, "T.TXT") != 0 || talox::createTextExclusive(copy, "COPY.TXT") != 0) fuzzing::fail("cannot open the copy");
  std::string expected;
  for (i = 0; !talox::atEnd(source, status); ++i) {
    bool more = false;
    if (talox::readLineHead(source, line, 255, more) != 0) fuzzing::fail("readLineHead failed");
    if (i >= all.size()) fuzzing::fail("more heads than lines");
    // A line of exactly 255 bytes fits the head and leaves more false; 256 bytes make it true.
    if (more != (all[i].text.size() > 255)) fuzzing::fail("block %d: 'more' is %d for a line of %zu bytes", blockSize, more, all[i].text.size());
    // A failed write stays in the copy's status, which its close gives.
    (void)talox::writeText(copy, line);
    talox::LineEnd ending;
    // Called even when more is false, because this call also supplies the line's ending. The order
    // head, rest, ending rebuilds the line byte for byte.
    if (talox::copyLineRest(source, &copy, &ending) != 0) fuzzing::fail("copyLineRest failed");
    (void)talox::writeText(copy, talox::lineEndBytes(ending));
    expected += all[i].text + model::endBytes(all[i].end);
    // Checked after each line, so the writer's position must count all it has been given, wherever
    // its block boundaries fall.
    sameNumber("textPos of the copy", talox::textPos(copy), static_cast<int64_t>(expected.size()));
  }
  // The copy is closed before it is read back, so that the comparison sees its last, partly filled
  // block too.
  if (talox::closeText(source) != 0 || talox::closeText(copy) != 0) fuzzing::fail("closing the copy failed");
  std::string copied;
  fuzzing::memfs::readFile("COPY.TXT", copied);
  if (copied != expected) {
    fuzzing::fail("block %d: the copy holds '%s', expected '%s'", blockSize, fuzzing::shown(copied).c_str(), fuzzing::shown(expected).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::memfs::setUpInMemory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input.assign(reinterpret_cast<const char*>(data), size);
  fuzzing::InputReader in(data, size);
  // Maps a byte to 1 to 255: 0 gives 1, 254 gives 255, and 255 wraps round to 1. The order of the
  // reads from here on is the input format; changing it gives saved inputs another meaning.
  const int capA = 1 + in.byte() % 255;
  const int capB = 1 + in.byte() % 255;
  // The length is independent of the capacity, so a text of 200 bytes can meet a capacity of 10
  // and the constructor has to cut it.
  const std::string_view textA = in.take(in.byte());
  const std::string_view textB = in.take(in.byte());
  // The remainder keeps the sign of the dividend: -32768 gives -68.
  const int64_t index = signed16(in) % 300;
  const int64_t count = signed16(in) % 300;
  const int n = static_cast<int>(in.byte() % 12) - 1;
  uint32_t number = in.byte();
  // Low byte first, as in signed16. The cast before the shift keeps a high byte of 0x80 or more
  // out of the sign bit of an int.
  for (int shift = 8; shift < 32; shift += 8) number |= static_cast<uint32_t>(in.byte()) << shift;
  uint16_t seekAt = in.byte();
  seekAt = static_cast<uint16_t>(seekAt | in.byte() << 8);
  const std::string content(in.rest());

  BoundedString a(textA, capA), b(textB, capB);
  fits("construction", a);
  fits("construction", b);
  sameNumber("the capacity", a.capacity(), capA);
  same("construction", a.view(), model::cut(textA, static_cast<size_t>(capA)));
  checkStrings(a, b, capB, index, count, n);
  checkNumber(static_cast<int32_t>(number));

  fuzzing::memfs::writeFile("T.TXT", content);
  // Ranges from 0 to two bytes past the end; adding 3 also keeps the divisor above zero for empty
  // content.
  const int64_t offset = seekAt % (content.size() + 3);
  for (talox::TextEnd rules : {talox::TextEnd::stopByte, talox::TextEnd::physical}) {
    // Each block size is held against the same model lines, so a result that depends on where a
    // block ends shows up as a mismatch.
    for (int blockSize = 1; blockSize <= 7; ++blockSize) checkReading(content, blockSize, offset, rules);
    checkReading(content, talox::defaultBlockSize, offset, rules);
  }
  return 0;
}
