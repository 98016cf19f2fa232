#ifndef ROUTELARK_ASCII_H_
#define ROUTELARK_ASCII_H_

// ASCII byte rules the wire texts share: letter case (host names, header
// names and environment values fold only A-Z, whatever the locale) and hex
// digits (escapes, percent-encoding). Bytes outside ASCII pass unchanged.

#include <string>
#include <string_view>

namespace routelark {

/// `c` with A-Z made a-z.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` with A-Z made a-z.
inline std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

/// Which letters a hex digit above 9 is written with.
enum class HexCase { kLower, kUpper };

/// Appends the two hex digits of `byte`, high nibble first.
inline void appendHexByte(std::string& out, unsigned char byte,
                          HexCase letters = HexCase::kLower) {
  const char* digits =
      letters == HexCase::kLower ? "0123456789abcdef" : "0123456789ABCDEF";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

/// The value of the hex digit `c` (either case), or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace routelark

#endif  // ROUTELARK_ASCII_H_
