#ifndef ROUTELARK_FORMAT_H_
#define ROUTELARK_FORMAT_H_

// Renders the system's printf-style texts: %s a string, %d a decimal integer,
// %v a list of strings as "[a b c]", a boolean as true/false. g++ 12 has no
// <format>, and the %v list form is ours anyway.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace routelark {

namespace format_internal {
inline std::string render(std::string_view s) { return std::string(s); }
inline std::string render(const std::string& s) { return s; }
inline std::string render(const char* s) { return s; }
inline std::string render(bool b) { return b ? "true" : "false"; }
inline std::string render(int v) { return std::to_string(v); }
inline std::string render(long v) { return std::to_string(v); }
inline std::string render(long long v) { return std::to_string(v); }
inline std::string render(std::size_t v) { return std::to_string(v); }
inline std::string render(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}
}  // namespace format_internal

/// Fills each %s, %d or %v of `pattern` with the next argument, in order.
template <class... Args>
std::string formatText(std::string_view pattern, const Args&... args) {
  const std::string rendered[] = {format_internal::render(args)..., ""};
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == 's' || pattern[i + 1] == 'd' ||
         pattern[i + 1] == 'v') &&
        next < sizeof...(Args)) {
      out += rendered[next++];
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace routelark

#endif  // ROUTELARK_FORMAT_H_
