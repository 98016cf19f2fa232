// Any bytes: reading never crashes, and what is read writes back to text
// that reads as the same tree and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace routelark::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseFirst(text);
  routelark::Result<Value> first = parse(text);
  if (!first.ok())
    return 0;
  std::string compact = toCompact(*first);
  routelark::Result<Value> again = parse(compact);
  if (!again.ok() || !(*again == *first) || toCompact(*again) != compact)
    std::abort();
  routelark::Result<Value> indented = parse(toIndented(*first));
  if (!indented.ok() || !(*indented == *first))
    std::abort();
  return 0;
}
