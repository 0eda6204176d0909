#include "firmware/hex_reader.h"

#include <algorithm>
#include <cstring>

#include "connection/result_codes.h"
#include "firmware/hex_field.h"
#include "platform/regular_file.h"

namespace velmora::firmware {

namespace {

// The longest record, 255 data bytes, takes 521 characters in the compact
// form and 525 in the spaced one; with CR LF that makes 527, the most of a
// line that is looked at.
constexpr int kMaxDataBytes = 255;
constexpr int kLongestLine = 527;
// The stream is read in blocks of this size, each byte once.
constexpr std::size_t kBlockSize = 16 * 1024;

// Character positions of a record's fields; the data bytes follow each other
// without blanks in both forms.
struct FieldPositions {
  int length;
  int address;
  int type;
  int data;
};
constexpr FieldPositions kCompactForm{1, 3, 7, 9};
// A blank after the colon and after each of length, address and type.
constexpr FieldPositions kSpacedForm{2, 5, 10, 13};

// The stream's lines, split as a line read into a buffer of kLongestLine
// characters and a NUL splits them: at a line feed, after kLongestLine
// characters (the rest is a line of its own), or at the end of the stream.
// A line is given in place; the character after it reads as NUL until the
// next line is asked for, so fields are converted straight from the block.
class LineSplitter {
 public:
  explicit LineSplitter(std::FILE* file) : file_(file) {}

  // The next line, its size and how many of its characters come before a
  // NUL (its size when it holds none); false at the end of the stream (or a
  // read error).
  bool Next(const char** text, int* size, int* beforeNul) {
    Restore();
    for (;;) {
      const std::size_t left = end_ - begin_;
      const char* start = block_ + begin_;
      const std::size_t window = std::min<std::size_t>(left, kLongestLine);
      std::size_t feed, nul;
      Scan(start, window, &feed, &nul);
      std::size_t n;
      if (feed < window) {
        n = feed + 1;
      } else if (left >= static_cast<std::size_t>(kLongestLine)) {
        n = kLongestLine;
      } else if (!ended_) {
        Refill();
        continue;
      } else if (left == 0) {
        return false;
      } else {
        n = left;
      }
      *text = start;
      *size = static_cast<int>(n);
      *beforeNul = static_cast<int>(std::min(nul, n));
      begin_ += n;
      held_ = block_[begin_];
      block_[begin_] = '\0';
      return true;
    }
  }

  bool failed() const { return std::ferror(file_) != 0; }

  // Puts the stream where a line-by-line read would have left it: just
  // after the last line given. A stream that cannot seek stays where it is.
  void GiveBackUnread() {
    Restore();
    if (end_ > begin_) std::fseek(file_, -static_cast<long>(end_ - begin_), SEEK_CUR);
    begin_ = end_;
  }

 private:
  // The first line feed and the first NUL among `window` characters (each
  // `window` when there is none), a word at a time while there is neither.
  // In a word holding a line feed and no NUL the lowest flagged byte is the
  // feed (the flags above a zero byte can be false, the lowest never is).
  static void Scan(const char* text, std::size_t window, std::size_t* feed, std::size_t* nul) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    constexpr std::uint64_t kFeeds = kOnes * '\n';
    const auto anyZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    std::size_t i = 0;
    *nul = window;
    for (; i + 8 <= window; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text + i, sizeof word);
      const std::uint64_t feeds = anyZero(word ^ kFeeds);
      const std::uint64_t nuls = anyZero(word);
      if (nuls) break;
      if (feeds) {
        *feed = i + static_cast<std::size_t>(__builtin_ctzll(feeds)) / 8;
        return;
      }
    }
    for (; i < window; ++i) {
      if (text[i] == '\n') break;
      if (text[i] == '\0' && *nul == window) *nul = i;
    }
    *feed = i;
  }

  void Restore() { block_[begin_] = held_; }

  // Keeps the unsplit rest, shorter than a line, and reads behind it.
  void Refill() {
    const std::size_t left = end_ - begin_;
    std::memmove(block_, block_ + begin_, left);
    begin_ = 0;
    end_ = left;
    const std::size_t want = kBlockSize - end_;
    const std::size_t got = std::fread(block_ + end_, 1, want, file_);
    end_ += got;
    block_[end_] = '\0';
    held_ = block_[begin_];
    if (got < want) ended_ = true;
  }

  std::FILE* file_;
  char block_[kBlockSize + 1];  // one more for the NUL behind a line
  std::size_t begin_ = 0, end_ = 0;
  char held_ = 0;  // what the NUL behind the current line stands in for
  bool ended_ = false;
};

// One line as the splitter gives it.
struct Line {
  const char* text;
  int length;      // characters before the first NUL
  int contentEnd;  // length less the line end, "\n" or "\r\n"
  int span;        // characters read, NUL bytes included, less the line end
  bool overlong;   // the buffer filled up before the line end
};

class HexFileReader {
 public:
  HexFileReader(std::FILE* file, SegmentTable* table, bool spaced)
      : lines_(file), table_(table), positions_(spaced ? &kSpacedForm : &kCompactForm) {}

  std::int32_t Run() {
    const std::int32_t result = ReadLines();
    lines_.GiveBackUnread();
    return result;
  }
  // Where the first problem was found, if any was.
  HexReadReport Report() const {
    if (!problem_) return {true, 0, "", table_->count, LastLength()};
    return {false, problemLine_, problem_, problemTable_.segments, problemTable_.lastLength};
  }

 private:
  std::int32_t ReadLines() {
    table_->count = 0;
    for (;;) {
      MarkTable();
      if (!ReadLine()) {
        Note(lineNumber_ + 1, lines_.failed() ? "read error" : "no end record");
        return RET_DOWNLOAD_ERROR;
      }
      if (line_.text[0] != ':') {
        Note(lineNumber_, "line does not begin with ':'");
        return -1;
      }
      // Once a file shows the spaced form it keeps it, even on lines that
      // lack the blank.
      if (line_.text[1] == ' ') positions_ = &kSpacedForm;
      if (line_.overlong || line_.span > LongestRecord()) {
        Note(lineNumber_, positions_ == &kSpacedForm ? "line longer than 525 characters"
                                                     : "line longer than 521 characters");
      }
      ConvertField(positions_->type, 2, &type_, kStrictType);
      if (type_ == 0) {
        if (const char* stop = StoreDataRecord()) {
          Note(lineNumber_, stop);
          return ByteCount();
        }
      }
      NoteRecordProblem();
      if (type_ == 1) return ByteCount();
      // Anything else is passed over: data addresses are the 16-bit address
      // field alone, which is why an address record other than 0 is refused.
    }
  }

  bool ReadLine() {
    int read = 0;
    // A NUL byte in the line ends it for the field conversions.
    if (!lines_.Next(&line_.text, &read, &line_.length)) return false;
    strictData_ = {};
    strictFields_ = 0;
    // The rest of a line too long for the buffer is the same line.
    if (!line_.overlong) ++lineNumber_;
    line_.overlong = read == kLongestLine && line_.text[read - 1] != '\n';
    line_.span = WithoutLineEnd(read);
    line_.contentEnd = line_.length == read ? line_.span : WithoutLineEnd(line_.length);
    return true;
  }

  int WithoutLineEnd(int end) const {
    if (end > 0 && line_.text[end - 1] == '\n') --end;
    if (end > 0 && line_.text[end - 1] == '\r') --end;
    return end;
  }

  int LongestRecord() const { return positions_->data + 2 * kMaxDataBytes + 2; }

  // As sscanf(text + pos, "%<width>x") converts. Past the end of the line as
  // read nothing is converted: the buffer there holds an earlier line.
  // A field that converts as digits alone sets `strictBit`, so the strict
  // check takes its value instead of reading it again.
  bool ConvertField(int pos, int width, std::uint32_t* value, std::uint8_t strictBit = 0) {
    if (pos > line_.length) return false;
    const char* text = line_.text + pos;
    if (Digits(pos, width, value)) {
      strictFields_ |= strictBit;
      return true;
    }
    return ScanHexField(text, width, value);
  }

  bool DigitsAt(int pos, int width, std::uint32_t* value) const {
    return pos <= line_.length && Digits(pos, width, value);
  }

  // ReadHexDigits at `pos` (on the line), two characters at a time where
  // the whole field lies before the line's first NUL.
  bool Digits(int pos, int width, std::uint32_t* value) const {
    const char* text = line_.text + pos;
    if (pos + width > line_.length || (width & 1)) return ReadHexDigits(text, width, value);
    std::uint32_t v = 0;
    for (int i = 0; i < width; i += 2) {
      const int byte = HexPairAt(text + i);
      if (byte < 0) return false;
      v = v << 8 | static_cast<std::uint32_t>(byte);
    }
    *value = v;
    return true;
  }

  // Stores the data record on the line; returns why reading stops there, or
  // null. Fields that fail to convert keep the value last converted for
  // their kind, as the C library's conversion leaves them.
  const char* StoreDataRecord() {
    ConvertField(positions_->length, 2, &length_, kStrictLength);
    ConvertField(positions_->address, 4, &address_, kStrictAddress);
    // A four-character field is at most 0xFFFF unless it reads as negative,
    // so every address that passes leaves room for 255 bytes.
    if (address_ >= kHexImageSize) return "address beyond the image";
    const int first = positions_->data;
    // Only data fields that begin on the line are taken, so a length that
    // claims more than the line holds stores what is there and no segment
    // covers bytes that were not given. A negative length stores nothing.
    const int onLine = line_.contentEnd > first ? (line_.contentEnd - first + 1) / 2 : 0;
    const std::int32_t length = std::clamp(static_cast<std::int32_t>(length_), 0, onLine);
    if (!ExtendOrAppend(address_, length)) return "more than 16384 segments";
    std::uint8_t* out = table_->image->bytes + address_;
    std::uint32_t value = data_;
    const char* text = line_.text + first;
    int i = 0;
    // Two digits a byte, as records are written; the strict check then
    // takes their sum instead of reading them again. Both characters of a
    // field lie on the line (its last is at most contentEnd, the NUL behind
    // the line at worst), so both are read at once: four fields at a time,
    // with one test for all four, while four more remain, then by pairs.
    std::uint32_t sum = 0;
    for (; i + 4 <= length; i += 4) {
      const char* at = text + 2 * i;
      const int b0 = HexPairAt(at), b1 = HexPairAt(at + 2), b2 = HexPairAt(at + 4),
                b3 = HexPairAt(at + 6);
      if ((b0 | b1 | b2 | b3) < 0) break;
      out[i] = static_cast<std::uint8_t>(b0);
      out[i + 1] = static_cast<std::uint8_t>(b1);
      out[i + 2] = static_cast<std::uint8_t>(b2);
      out[i + 3] = static_cast<std::uint8_t>(b3);
      sum += static_cast<std::uint32_t>(b0 + b1 + b2 + b3);
    }
    for (; i < length; ++i) {
      const int byte = HexPairAt(text + 2 * i);
      if (byte < 0) break;
      out[i] = static_cast<std::uint8_t>(byte);
      sum += static_cast<std::uint32_t>(byte);
    }
    strictData_ = {i, sum};
    if (i > 0) value = out[i - 1];
    for (; i < length; ++i) {
      const int digits = HexByteAt(text + 2 * i);
      if (digits >= 0) {
        value = static_cast<std::uint32_t>(digits);
      } else {
        ConvertField(first + 2 * i, 2, &value);
      }
      out[i] = static_cast<std::uint8_t>(value);
    }
    data_ = value;
    bytes_ += static_cast<std::uint32_t>(length);
    return nullptr;
  }

  // Only the segment created last is ever extended.
  bool ExtendOrAppend(std::uint32_t address, std::int32_t length) {
    if (table_->count > 0) {
      HexSegment& last = table_->segments[table_->count - 1];
      if (last.address == address - static_cast<std::uint32_t>(last.length) &&
          static_cast<std::uint32_t>(last.length) + static_cast<std::uint32_t>(length) <=
              static_cast<std::uint32_t>(kMaxSegmentLength)) {
        last.length += length;
        return true;
      }
    }
    if (table_->count == kSegmentTableSize) return false;
    table_->segments[table_->count++] = {address, length, table_->image->bytes + address};
    return true;
  }

  // Checks the record on the line strictly, whatever its type: every field
  // exactly its width in hexadecimal digits, all the data its length claims,
  // and a checksum that brings the sum of its bytes to zero.
  void NoteRecordProblem() {
    const FieldPositions& at = *positions_;
    std::uint32_t length, address, type, value;
    const auto digits = [this](std::uint8_t bit, std::uint32_t converted, int pos, int width,
                               std::uint32_t* value) {
      if (strictFields_ & bit) {
        *value = converted;
        return true;
      }
      return DigitsAt(pos, width, value);
    };
    if (!digits(kStrictLength, length_, at.length, 2, &length)) {
      return Note(lineNumber_, "bad length field");
    }
    if (!digits(kStrictAddress, address_, at.address, 4, &address)) {
      return Note(lineNumber_, "bad address field");
    }
    if (!digits(kStrictType, type_, at.type, 2, &type)) {
      return Note(lineNumber_, "bad record type field");
    }
    const int checksumAt = at.data + 2 * static_cast<int>(length);
    if (checksumAt + 2 > line_.contentEnd) {
      return Note(lineNumber_, "record shorter than its length field");
    }
    std::uint32_t sum = length + (address >> 8) + (address & 0xFF) + type;
    if (strictData_.bytes == static_cast<int>(length)) {
      sum += strictData_.sum;
    } else {
      for (int pos = at.data; pos < checksumAt; pos += 2) {
        const int byte = HexByteAt(line_.text + pos);
        if (byte < 0) return Note(lineNumber_, "bad data byte");
        sum += static_cast<std::uint32_t>(byte);
      }
    }
    if (!DigitsAt(checksumAt, 2, &value)) return Note(lineNumber_, "bad checksum field");
    if (((sum + value) & 0xFF) != 0) return Note(lineNumber_, "checksum mismatch");
    if (const char* refused = RefusedRecord(type, address, length, at.data)) {
      Note(lineNumber_, refused);
    }
  }

  // A well-formed record that still has no place in a 64 KB target, or is
  // not Intel HEX. Start address records (03, 05) mean nothing to a board
  // and are passed over whatever they hold.
  const char* RefusedRecord(std::uint32_t type, std::uint32_t address, std::uint32_t length,
                            int dataAt) const {
    std::uint32_t base = 0;
    switch (type) {
      case 0:
        return address + length > 0x10000 ? "data past 0xFFFF" : nullptr;
      case 1:
        return length != 0 ? "end record with data" : nullptr;
      case 2:
      case 4:
        if (length != 2) return "address record of other than 2 bytes";
        ReadHexDigits(line_.text + dataAt, 4, &base);
        return base != 0 ? "address base other than 0 (past 0xFFFF)" : nullptr;
      case 3:
      case 5:
        return nullptr;
      default:
        return "unknown record type";
    }
  }

  void Note(std::int32_t line, const char* reason) {
    if (problem_) return;
    problem_ = reason;
    problemLine_ = line;
    problemTable_ = lineTable_;
  }

  // The table as it stood before the line now being read, so a report can
  // say what was read before its problem.
  struct TableMark {
    std::int32_t segments = 0;
    std::int32_t lastLength = 0;
  };
  void MarkTable() { lineTable_ = {table_->count, LastLength()}; }
  std::int32_t LastLength() const {
    return table_->count > 0 ? table_->segments[table_->count - 1].length : 0;
  }

  std::int32_t ByteCount() const { return static_cast<std::int32_t>(bytes_); }

  LineSplitter lines_;
  SegmentTable* table_;
  const FieldPositions* positions_;
  Line line_{};
  // The data bytes of this line stored from two hexadecimal digits each,
  // from the first on, and their sum; none (-1) when it holds no data
  // record.
  struct StrictData {
    int bytes = -1;
    std::uint32_t sum = 0;
  } strictData_;
  // The fields of this line converted from digits alone (their values are
  // in length_, address_, type_).
  static constexpr std::uint8_t kStrictLength = 1, kStrictAddress = 2, kStrictType = 4;
  std::uint8_t strictFields_ = 0;
  std::int32_t lineNumber_ = 0;
  std::uint32_t bytes_ = 0;
  // The converted fields live from one line to the next.
  std::uint32_t length_ = 0;
  std::uint32_t address_ = 0;
  std::uint32_t type_ = 0;
  std::uint32_t data_ = 0;
  const char* problem_ = nullptr;
  std::int32_t problemLine_ = 0;
  TableMark lineTable_;
  TableMark problemTable_;
};

}  // namespace

std::int32_t ReadIntelHex(std::FILE* file, SegmentTable* table, std::int32_t /*reserved*/,
                          std::uint8_t spacedForm, HexReadReport* report) {
  if (!file) {
    if (report) *report = {false, 0, "no file", 0, 0};
    return 0;
  }
  HexFileReader reader(file, table, spacedForm != 0);
  const std::int32_t result = reader.Run();
  if (report) *report = reader.Report();
  return result;
}

bool ReadIntelHexFile(const char* path, SegmentTable* table, HexReadReport* report,
                      const char** problem) {
  std::FILE* file = platform::OpenRegularFile(path, problem);
  if (file == nullptr) return false;
  ReadIntelHex(file, table, 0, 0, report);
  std::fclose(file);
  return true;
}

}  // namespace velmora::firmware
