// Any bytes as an admin answer shown indented: the one-pass road gives
// exactly the tree road's bytes or declines, and never declines the tree's
// own compact text of an object (sorted, unique names).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace routelark::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string streamed = "x";
  bool done = appendIndentedAnswer(text, streamed);
  routelark::Result<Value> tree = parseFirstObject(text);
  if (!done) {
    if (streamed != "x")
      std::abort();  // a declined answer leaves the output as it was
  } else if (!tree.ok()) {
    std::abort();  // streamed what does not read
  }
  if (!tree.ok())
    return 0;
  std::string want = "x";
  writeStringContent(toIndented(*tree), want);
  if (done && streamed != want)
    std::abort();
  std::string again = "x";
  if (!appendIndentedAnswer(toCompact(*tree), again) || again != want)
    std::abort();
  return 0;
}
