// Any bytes as an admin answer shown indented: the one-pass road gives
// exactly the tree road's bytes or declines, and never declines the tree's
// own compact text of an object (sorted, unique names); streamed, it gives
// the same bytes or declines the same answers before a piece leaves.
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
  // Streamed from a nearly full buffer, so its first piece leaves at once:
  // the same bytes, declined where the one-pass road declines.
  struct Collect final : TextSink {
    std::string got;
    bool write(std::string_view piece) override {
      got.append(piece);
      return true;
    }
  } sink;
  const std::string before(kMinPieceBytes - 1, 'p');
  std::string buffer = before + 'p';
  PieceBuffer pieces{buffer.data(), buffer.size(), buffer.size() - 1};
  Streamed s = streamIndentedAnswer(text, pieces, sink);
  if (s == Streamed::kSinkFailed || (s == Streamed::kWhole) != done)
    std::abort();
  if (done &&
      sink.got + buffer.substr(0, pieces.used) != before + streamed.substr(1))
    std::abort();
  if (!done && (!sink.got.empty() || pieces.used != before.size() ||
                buffer.compare(0, before.size(), before) != 0))
    std::abort();
  std::string want = "x";
  writeStringContent(toIndented(*tree), want);
  if (done && streamed != want)
    std::abort();
  std::string again = "x";
  if (!appendIndentedAnswer(toCompact(*tree), again) || again != want)
    std::abort();
  return 0;
}
