// Any bytes: reading never crashes, and what is read writes back to text
// that reads as the same tree and writes the same bytes again. The deferred
// road (large texts) reads exactly as the direct one: same errors, same
// tree, same bytes written, also after an edit. Asked whether a container
// not built yet may hold a string, the deferred road never says no to one
// it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace {

using namespace routelark::json;

void sameRead(routelark::Result<Value> direct,
              routelark::Result<Value> deferred) {
  if (direct.ok() != deferred.ok())
    std::abort();
  if (!direct.ok()) {
    if (direct.error() != deferred.error())
      std::abort();
    return;
  }
  if (!(*direct == *deferred) || toCompact(*direct) != toCompact(*deferred) ||
      toIndented(*direct) != toIndented(*deferred))
    std::abort();
}

// The same edit on both trees: a member set in the innermost first object.
void editDeepest(Value& v) {
  Value* at = &v;
  for (;;) {
    Value* next = nullptr;
    if (at->isArray() && !at->asArray().empty())
      next = &at->arr()[0];
    for (MemberRef m : at->members()) {
      if (m.value.isArray() || m.value.isObject()) {
        next = &m.value;
        break;
      }
    }
    if (next == nullptr)
      break;
    at = next;
  }
  if (at->isObject())
    at->set("~", Value(1));
}

// Strings to ask the probe about: some of the tree's own (member names
// included), each also without its first byte, the empty one and U+FFFD.
void collectStrings(const Value& v, std::vector<std::string>& out, int depth) {
  auto add = [&](const std::string& s) {
    if (out.size() >= 12)
      return;
    for (const std::string& have : out) {
      if (have == s)
        return;
    }
    out.push_back(s);
    if (!s.empty())
      out.push_back(s.substr(1));
  };
  if (v.isString())
    add(v.asString());
  if (depth > 64)
    return;
  for (const Value& e : v.asArray()) collectStrings(e, out, depth + 1);
  for (const Member& m : v.asObject()) {
    add(m.key);
    collectStrings(m.value, out, depth + 1);
  }
}

// Probes `v` and every container below it before each is built; a no for a
// string the container then turns out to hold aborts. Gives which of `s` v
// holds, or nothing where it lies too deep to tell.
std::optional<unsigned> probeAll(const Value& v,
                                 const std::vector<std::string>& s, int depth) {
  unsigned holds = 0;
  if (v.isString()) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (v.asString() == s[i])
        holds |= 1u << i;
    }
    return holds;
  }
  if (!v.isArray() && !v.isObject())
    return 0u;
  unsigned maybe = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (mayHoldString(v, s[i]))
      maybe |= 1u << i;
  }
  if (depth > 64)
    return std::nullopt;
  for (const Value& e : v.asArray()) {
    std::optional<unsigned> h = probeAll(e, s, depth + 1);
    if (!h)
      return std::nullopt;
    holds |= *h;
  }
  for (const Member& m : v.asObject()) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (m.key == s[i])
        holds |= 1u << i;
    }
    std::optional<unsigned> h = probeAll(m.value, s, depth + 1);
    if (!h)
      return std::nullopt;
    holds |= *h;
  }
  if ((holds & ~maybe) != 0)
    std::abort();
  return holds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sameRead(parseFirst(text), parseDeferred(text, false));
  routelark::Result<Value> first = parse(text);
  routelark::Result<Value> deferred = parseDeferred(text, true);
  sameRead(parse(text), parseDeferred(text, true));
  if (!first.ok())
    return 0;
  std::vector<std::string> strings = {"", "\xEF\xBF\xBD"};
  collectStrings(*first, strings, 0);
  probeAll(parseDeferred(text, true).value(), strings, 0);
  // Written and read again, a tree writes the same text. (Not always the
  // same tree: a double from 2^53 on written in plain decimal, its shortest
  // digits padded with zeros, reads back as that integer, exactly.)
  std::string compact = toCompact(*first);
  routelark::Result<Value> again = parse(compact);
  if (!again.ok() || toCompact(*again) != compact)
    std::abort();
  routelark::Result<Value> indented = parse(toIndented(*first));
  if (!indented.ok() || toCompact(*indented) != compact)
    std::abort();
  editDeepest(*first);
  editDeepest(*deferred);
  if (toCompact(*first) != toCompact(*deferred))
    std::abort();
  return 0;
}
