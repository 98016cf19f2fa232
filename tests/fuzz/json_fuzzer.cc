// Any bytes: reading never crashes, and what is read writes back to text
// that reads as the same tree and writes the same bytes again. The deferred
// road (large texts) reads exactly as the direct one: same errors, same
// tree, same bytes written, also after an edit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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
  std::string compact = toCompact(*first);
  routelark::Result<Value> again = parse(compact);
  if (!again.ok() || !(*again == *first) || toCompact(*again) != compact)
    std::abort();
  routelark::Result<Value> indented = parse(toIndented(*first));
  if (!indented.ok() || !(*indented == *first))
    std::abort();
  editDeepest(*first);
  editDeepest(*deferred);
  if (toCompact(*first) != toCompact(*deferred))
    std::abort();
  return 0;
}
