// Bytes written and read as hexadecimal pairs ("16 16 16 10 02"), for the
// tests' expected frames and their failure messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// "16 16 16 10 02" (blanks between the pairs are optional) as bytes; raises
// std::invalid_argument on anything that is not a pair of hex digits.
inline std::vector<std::uint8_t> FromHex(const std::string& text) {
  auto digit = [&text](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hexadecimal: " + text);
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    if (at + 1 >= text.size()) throw std::invalid_argument("an odd digit: " + text);
    bytes.push_back(static_cast<std::uint8_t>(digit(text[at]) * 16 + digit(text[at + 1])));
    at += 2;
  }
  return bytes;
}

// The bytes as upper-case pairs with one blank between them: "16 16 10".
inline std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  constexpr const char* DIGITS = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0x0F];
  }
  return text;
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

}  // namespace testsupport
