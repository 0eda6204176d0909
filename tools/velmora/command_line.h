// What the project's command-line programs share on top of CLI11: numbers
// written in decimal or as 0x hex, and byte strings written in hex.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::command_line {

// Decimal, or hexadecimal after 0x; the whole text must be the number, at
// most `max`. No sign, no octal: "010" is ten, as a user reading it expects.
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t& value);

// Hex digit pairs, optionally after 0x, with blanks, ':' or ',' allowed
// between bytes ("c0ffee", "c0 ff ee", "c0:ff:ee"); empty text is no bytes.
bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t>& bytes);

// An option or positional argument whose value is such a number, stored in
// `target` (an unsigned integer or a std::optional of one). A value that
// does not parse is a CLI::ValidationError saying "bad <what> 'text'".
template <class T>
struct NumberOf {
  using type = T;
};
template <class T>
struct NumberOf<std::optional<T>> {
  using type = T;
};

template <class T>
CLI::Option* AddNumber(CLI::App& app, const std::string& name, T& target, std::uint64_t max,
                       const std::string& what, const std::string& description) {
  auto store = [&target, max, what](const std::string& text) {
    std::uint64_t value = 0;
    if (!ParseNumber(text, max, value)) {
      const std::string limit = max <= 0xFFFFFFFF ? "; at most " + std::to_string(max) : "";
      throw CLI::ValidationError("bad " + what + " '" + text + "' (decimal, or hex after 0x" +
                                 limit + ")");
    }
    target = static_cast<typename NumberOf<T>::type>(value);
  };
  return app.add_option_function<std::string>(name, store, description)->type_name("N");
}

}  // namespace velmora::command_line
