#include "emulator/vcd/vcd_reader.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <unordered_map>

namespace velmora::vcd {
namespace {

struct Token {
  std::string_view text;
  int line = 0;
};

// Whitespace-separated words with the line each starts on; the format has
// no other lexical structure.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}
  bool Next(Token& token) {
    while (at_ < text_.size() && IsSpace(text_[at_])) {
      if (text_[at_] == '\n') ++line_;
      ++at_;
    }
    if (at_ == text_.size()) return false;
    const std::size_t start = at_;
    while (at_ < text_.size() && !IsSpace(text_[at_])) ++at_;
    token = {text_.substr(start, at_ - start), line_};
    return true;
  }
  int line() const { return line_; }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
  std::string_view text_;
  std::size_t at_ = 0;
  int line_ = 1;
};

struct Failure {
  int line;
  std::string why;
};

bool Digits(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// A control character or a byte outside ASCII would reach the message raw.
std::string Shown(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 40)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  if (text.size() > 40) out += "...";
  return "\"" + out + "\"";
}

class Parser {
 public:
  explicit Parser(std::string_view text) : tokens_(text) {}

  bool Run(File& file, Failure& failure) {
    file_ = &file;
    failure_ = &failure;
    Token t;
    while (tokens_.Next(t)) {
      if (!definitions_done_) {
        if (!Definition(t)) return false;
      } else if (!Simulation(t)) {
        return false;
      }
    }
    if (in_dump_) return Fail(tokens_.line(), Shown(dump_keyword_) + " without $end");
    if (!definitions_done_) return Fail(tokens_.line(), "no $enddefinitions");
    return true;
  }

 private:
  bool Fail(int line, std::string why) {
    *failure_ = {line, std::move(why)};
    return false;
  }

  // The words of a section up to its $end.
  bool Section(const Token& keyword, std::vector<Token>& words) {
    Token t;
    while (tokens_.Next(t)) {
      if (t.text == "$end") return true;
      if (words.size() < 16) words.push_back(t);
    }
    return Fail(keyword.line, Shown(keyword.text) + " without $end");
  }

  bool Definition(const Token& keyword) {
    const std::string_view k = keyword.text;
    std::vector<Token> words;
    if (k == "$date" || k == "$version" || k == "$comment") return Section(keyword, words);
    if (k == "$timescale") return Section(keyword, words) && Timescale(keyword, words);
    if (k == "$scope") {
      if (!Section(keyword, words)) return false;
      ++depth_;
      return true;
    }
    if (k == "$upscope") {
      if (!Section(keyword, words)) return false;
      if (depth_ == 0) return Fail(keyword.line, "$upscope outside any $scope");
      --depth_;
      return true;
    }
    if (k == "$var") return Section(keyword, words) && Variable(keyword, words);
    if (k == "$enddefinitions") {
      if (!Section(keyword, words)) return false;
      definitions_done_ = true;
      return true;
    }
    return Fail(keyword.line, "expected a declaration, found " + Shown(k));
  }

  bool Timescale(const Token& keyword, const std::vector<Token>& words) {
    if (timescale_seen_) return Fail(keyword.line, "a second $timescale");
    timescale_seen_ = true;
    std::string text;
    for (const Token& w : words) text += w.text;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string_view number = std::string_view(text).substr(0, digits);
    const std::string_view unit = std::string_view(text).substr(digits);
    static constexpr struct {
      std::string_view name;
      std::uint64_t fs;
    } kUnits[] = {{"s", 1'000'000'000'000'000}, {"ms", 1'000'000'000'000}, {"us", 1'000'000'000},
                  {"ns", 1'000'000},           {"ps", 1'000},               {"fs", 1}};
    std::uint64_t fs = 0;
    for (const auto& u : kUnits) {
      if (u.name == unit) fs = u.fs;
    }
    if ((number != "1" && number != "10" && number != "100") || fs == 0) {
      return Fail(keyword.line, "$timescale " + Shown(text) + " is not 1, 10 or 100 of s, ms, us, ns, ps, fs");
    }
    file_->timescale_fs = fs * (number == "1" ? 1 : number == "10" ? 10 : 100);
    return true;
  }

  // $var type size code reference [range] $end, the range also as part of
  // the reference.
  bool Variable(const Token& keyword, const std::vector<Token>& words) {
    if (words.size() < 4 || words.size() > 5) {
      return Fail(keyword.line, "$var needs a type, a size, a code and a name");
    }
    Var var;
    std::uint64_t width = 0;
    if (!Digits(words[1].text, width) || width < 1 || width > 64) {
      return Fail(words[1].line, "$var size " + Shown(words[1].text) + " is not 1 to 64");
    }
    var.width = static_cast<int>(width);
    std::string_view reference = words[3].text;
    std::string_view range = words.size() == 5 ? words[4].text : std::string_view();
    if (range.empty()) {
      if (const std::size_t open = reference.find('['); open != std::string_view::npos) {
        range = reference.substr(open);
        reference = reference.substr(0, open);
      }
    }
    if (reference.empty()) return Fail(words[3].line, "$var without a name");
    if (!range.empty() && !Range(range, var)) {
      return Fail(words[3].line, "$var " + Shown(words[3].text) + ": bit range " + Shown(range) +
                                     " is not [N] or [MSB:LSB] for " + std::to_string(width) + " bits");
    }
    const auto [code, added] = codes_.try_emplace(std::string(words[2].text), file_->codes);
    if (added) {
      ++file_->codes;
      widths_.push_back(var.width);
    } else if (widths_[code->second] != var.width) {
      return Fail(words[2].line, "code " + Shown(words[2].text) + " is declared again with another size");
    }
    var.code = code->second;
    var.reference = std::string(reference);
    file_->vars.push_back(std::move(var));
    return true;
  }

  static bool Range(std::string_view range, Var& var) {
    if (range.size() < 3 || range.front() != '[' || range.back() != ']') return false;
    range = range.substr(1, range.size() - 2);
    const std::size_t colon = range.find(':');
    std::uint64_t msb = 0, lsb = 0;
    if (!Digits(range.substr(0, colon), msb) || msb > 1'000'000) return false;
    lsb = msb;
    if (colon != std::string_view::npos && (!Digits(range.substr(colon + 1), lsb) || lsb > 1'000'000)) {
      return false;
    }
    const std::uint64_t span = msb > lsb ? msb - lsb + 1 : lsb - msb + 1;
    if (span != static_cast<std::uint64_t>(var.width)) return false;
    var.ranged = true;
    var.msb = static_cast<int>(msb);
    var.lsb = static_cast<int>(lsb);
    return true;
  }

  bool Simulation(const Token& t) {
    const std::string_view s = t.text;
    if (s == "$end") {
      if (!in_dump_) return Fail(t.line, "$end without a section");
      in_dump_ = false;
      return true;
    }
    if (s[0] == '$') {
      if (s == "$comment") {
        std::vector<Token> words;
        return Section(t, words);
      }
      if (s != "$dumpvars" && s != "$dumpall" && s != "$dumpon" && s != "$dumpoff") {
        return Fail(t.line, "expected a time or a value change, found " + Shown(s));
      }
      if (in_dump_) return Fail(t.line, Shown(s) + " inside " + Shown(dump_keyword_));
      in_dump_ = true;
      dump_keyword_ = s;
      return true;
    }
    if (s[0] == '#') {
      std::uint64_t time = 0;
      if (!Digits(s.substr(1), time)) return Fail(t.line, "time " + Shown(s) + " is not a number of 64 bits");
      if (time < file_->end_time) {
        return Fail(t.line, "time " + Shown(s) + " goes back from #" + std::to_string(file_->end_time));
      }
      file_->end_time = time;
      return true;
    }
    const char kind = s[0];
    if (kind == '0' || kind == '1' || kind == 'x' || kind == 'X' || kind == 'z' || kind == 'Z') {
      std::uint32_t code = 0;
      if (!Code(s.substr(1), t.line, code)) return false;
      const bool unknown = kind != '0' && kind != '1';
      const int width = widths_[code];
      return Add(code, kind == '1' ? 1 : 0, !unknown ? 0 : width == 64 ? ~0ull : (1ull << width) - 1);
    }
    if (kind == 'b' || kind == 'B' || kind == 'r' || kind == 'R') {
      Token code_token;
      if (!tokens_.Next(code_token)) return Fail(t.line, "value " + Shown(s) + " without a code");
      std::uint32_t code = 0;
      if (!Code(code_token.text, code_token.line, code)) return false;
      if (kind == 'r' || kind == 'R') return true;  // a real is no pin level
      return Vector(t, s.substr(1), code);
    }
    return Fail(t.line, "expected a time or a value change, found " + Shown(s));
  }

  bool Code(std::string_view text, int line, std::uint32_t& code) {
    if (text.empty()) return Fail(line, "value change without a code");
    const auto found = codes_.find(std::string(text));
    if (found == codes_.end()) return Fail(line, "code " + Shown(text) + " is not declared");
    code = found->second;
    return true;
  }

  // Digits fewer than the width extend to the left with 0, or with x or z
  // when the leftmost is one (the format's rule).
  bool Vector(const Token& t, std::string_view digits, std::uint32_t code) {
    const int width = widths_[code];
    if (digits.empty() || digits.size() > static_cast<std::size_t>(width)) {
      return Fail(t.line, "vector " + Shown(t.text) + " does not fit its " + std::to_string(width) + " bits");
    }
    std::uint64_t value = 0, unknown = 0;
    for (const char c : digits) {
      const bool u = c == 'x' || c == 'X' || c == 'z' || c == 'Z';
      if (c != '0' && c != '1' && !u) return Fail(t.line, "vector " + Shown(t.text) + " has a digit not 0, 1, x or z");
      value = value << 1 | (c == '1' ? 1 : 0);
      unknown = unknown << 1 | (u ? 1 : 0);
    }
    const int given = static_cast<int>(digits.size());
    if (given < width && (unknown >> (given - 1) & 1)) {
      const std::uint64_t all = width == 64 ? ~0ull : (1ull << width) - 1;
      unknown |= all & ~((1ull << given) - 1);
    }
    return Add(code, value, unknown);
  }

  bool Add(std::uint32_t code, std::uint64_t value, std::uint64_t unknown) {
    file_->changes.push_back({file_->end_time, code, value, unknown});
    return true;
  }

  Tokens tokens_;
  File* file_ = nullptr;
  Failure* failure_ = nullptr;
  std::unordered_map<std::string, std::uint32_t> codes_;
  std::vector<int> widths_;  // by code
  int depth_ = 0;
  bool timescale_seen_ = false;
  bool definitions_done_ = false;
  bool in_dump_ = false;
  std::string_view dump_keyword_;
};

}  // namespace

ReadResult Parse(std::string_view text, std::string_view name) {
  ReadResult result;
  Failure failure{};
  if (Parser(text).Run(result.file, failure)) {
    result.ok = true;
    return result;
  }
  result.file = {};
  result.error = std::string(name) + ":" + std::to_string(failure.line) + ": " + failure.why;
  return result;
}

ReadResult ReadFile(const std::string& path) {
  ReadResult result;
  std::error_code ec;
  // A FIFO or a device would hold the open, or never end.
  if (!std::filesystem::is_regular_file(path, ec)) {
    result.error = std::filesystem::exists(path, ec) ? path + ": not a regular file" : "cannot open " + path;
    return result;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFileBytes) {
    result.error = path + ": " + (ec ? "cannot read its size" : "larger than 256 MB");
    return result;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    result.error = "cannot open " + path;
    return result;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    result.error = path + ": read error";
    return result;
  }
  text.resize(got);
  return Parse(text, path);
}

}  // namespace velmora::vcd
