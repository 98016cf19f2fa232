// The JSON writer: compact and indented text of a tree, string literals
// and numbers in their one written form. Containers still deferred and
// already compact are copied from their source bytes.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "ascii.h"
#include "json.h"
#include "json_internal.h"

namespace routelark::json {

namespace {

using detail::StagedAppender;

void newline(StagedAppender& o, std::size_t indent) {
  std::size_t n = std::min<std::size_t>(indent, kMaxIndentLevels) * 2;
  char* d = o.room(n + 9);
  d[0] = '\n';
  for (std::size_t i = 0; i < n; i += 8) std::memcpy(d + 1 + i, "        ", 8);
  o.advance(d + 1 + n);
}

// A string literal: plain ones are copied, others escaped by writeString.
void putString(StagedAppender& o, const std::string& s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end && detail::writtenAsItself(*p)) ++p;
  if (p == end && s.size() + 2 <= StagedAppender::kSize) {
    char* d = o.room(s.size() + 2);
    d[0] = '"';
    std::memcpy(d + 1, s.data(), s.size());
    d[1 + s.size()] = '"';
    o.advance(d + 2 + s.size());
    return;
  }
  writeString(s, o.string());
}

// Writes a scalar or an empty container whole (a deferred one in compact
// form by copying its bytes); opens any other container and returns true.
bool openValue(const Value& v, StagedAppender& o, bool pretty) {
  if (!pretty && detail::DeferredInternals::deferred(v)) {
    const detail::Source* src = nullptr;
    const detail::Span* span = nullptr;
    if (detail::DeferredInternals::compactSpan(v, src, span)) {
      o.put(src->text.data() + span->begin, span->end - span->begin);
      return false;
    }
  }
  switch (v.type()) {
    case Type::kNull:
      o.put("null", 4);
      return false;
    case Type::kBool:
      if (v.asBool()) {
        o.put("true", 4);
      } else {
        o.put("false", 5);
      }
      return false;
    case Type::kNumber:
      if (char* end = detail::DeferredInternals::integerDigits(v, o.room(21))) {
        o.advance(end);
      } else {
        writeNumber(v.asNumber(), o.string());
      }
      return false;
    case Type::kString:
      putString(o, v.asString());
      return false;
    case Type::kArray:
    case Type::kObject: {
      bool isObject = v.type() == Type::kObject;
      o.put(isObject ? '{' : '[');
      if (isObject ? !v.asObject().empty() : !v.asArray().empty())
        return true;
      o.put(isObject ? '}' : ']');
      return false;
    }
  }
  return false;
}

// Iterative, like the reader: depth never touches the thread's stack.
void writeValue(const Value& root, std::string& out, bool pretty) {
  struct Open {
    const Value* v;
    std::size_t next;
  };
  StagedAppender o(out);
  std::vector<Open> stack;
  if (!openValue(root, o, pretty)) {
    o.finish();
    return;
  }
  stack.push_back({&root, 0});
  while (!stack.empty()) {
    Open& top = stack.back();
    bool isObject = top.v->isObject();
    std::size_t size =
        isObject ? top.v->asObject().size() : top.v->asArray().size();
    if (top.next == size) {
      if (pretty)
        newline(o, stack.size() - 1);
      o.put(isObject ? '}' : ']');
      stack.pop_back();
      continue;
    }
    std::size_t i = top.next++;
    if (i > 0)
      o.put(',');
    if (pretty)
      newline(o, stack.size());
    const Value* child;
    if (isObject) {
      const Member& m = top.v->asObject()[i];
      putString(o, m.key);
      if (pretty) {
        o.put(": ", 2);
      } else {
        o.put(':');
      }
      child = &m.value;
    } else {
      child = &top.v->asArray()[i];
    }
    if (openValue(*child, o, pretty))
      stack.push_back({child, 0});
  }
  o.finish();
}

// The bytes of `v`'s compact form that come straight from its source: its
// own, or its direct children's. A written-back routes array is mostly
// these, so reserving them spares growing the text.
std::size_t copiedBytes(const Value& v) {
  const detail::Source* src = nullptr;
  const detail::Span* span = nullptr;
  auto of = [&](const Value& c) -> std::size_t {
    return detail::DeferredInternals::compactSpan(c, src, span)
               ? span->end - span->begin
               : 0;
  };
  if (detail::DeferredInternals::deferred(v))
    return of(v);
  std::size_t n = 0;
  if (v.isArray()) {
    for (const Value& c : v.asArray()) n += of(c);
  } else if (v.isObject()) {
    for (const Member& m : v.asObject()) n += of(m.value);
  }
  return n;
}

}  // namespace

void writeString(std::string_view s, std::string& out) {
  out += '"';
  writeStringContent(s, out);
  out += '"';
}

void writeStringContent(std::string_view s, std::string& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p != end) {
    const unsigned char* run = p;
    while (p != end && detail::writtenAsItself(static_cast<char>(*p))) ++p;
    out.append(reinterpret_cast<const char*>(run),
               static_cast<std::size_t>(p - run));
    if (p == end)
      break;
    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t n = detail::utf8Length(p, end);
      if (n == 0) {
        out += "\\ufffd";
        ++p;
      } else if (n == 3 && c == 0xE2 && p[1] == 0x80 &&
                 (p[2] == 0xA8 || p[2] == 0xA9)) {
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        appendHexByte(out, c);
    }
  }
}

void writeNumber(double d, std::string& out) {
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  char buf[64];
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  auto r =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32] = {};
  int n = 0;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.')
      digits[n++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  double mag = std::fabs(d);
  if (mag >= 1e-6 && mag < 1e21) {
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (point >= n) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(point - n), '0');
    } else {
      out.append(digits, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits + point, static_cast<std::size_t>(n - point));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
}

void writeCompact(const Value& v, std::string& out) {
  std::size_t mark = out.size();
  try {
    // With room for a few built children beside the copied bytes: an edit
    // that outgrows the reserve would copy the whole text once more.
    std::size_t copied = copiedBytes(v);
    std::size_t need = mark + copied + copied / 64 + 4096;
    if (need > out.capacity())
      out.reserve(std::max(need, 2 * out.capacity()));
    writeValue(v, out, false);
  } catch (const std::bad_alloc&) {
    // Shrinking allocates nothing: the caller gets its text back as it was.
    out.resize(mark);
    throw;
  }
}

std::string toCompact(const Value& v) {
  std::string out;
  writeCompact(v, out);
  return out;
}

std::string toIndented(const Value& v) {
  std::string out;
  writeValue(v, out, true);
  return out;
}

}  // namespace routelark::json
