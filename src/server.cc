#include "server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <streambuf>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "format.h"
#include "version.h"

namespace routelark {

namespace {

// Cuts a byte stream into lines. Takes only what the stream has ready, so a
// line is handled as soon as its line feed arrives.
class LineReader {
 public:
  explicit LineReader(std::streambuf* in) : in_(in) {}

  enum class Kept { kWhole, kTooLong, kOutOfMemory };

  // The next line without its line feed and one final carriage return.
  // `kept` says whether it was held whole, or was over the limit or could
  // not get its memory (its bytes are dropped then). False at the end of
  // input.
  bool next(std::string& line, Kept& kept) {
    line.clear();
    kept = Kept::kWhole;
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !fill())
        break;
      const char* start = buf_.get() + pos_;
      const void* lf = std::memchr(start, '\n', len_ - pos_);
      std::size_t n =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start)
             : len_ - pos_;
      any = true;
      if (kept == Kept::kWhole) {
        if (line.size() + n + 1 > kMaxLineBytes) {
          kept = Kept::kTooLong;
        } else {
          try {
            line.append(start, n);
          } catch (const std::bad_alloc&) {
            kept = Kept::kOutOfMemory;
          }
        }
        if (kept != Kept::kWhole)
          std::string().swap(line);
      }
      pos_ += n;
      if (lf) {
        ++pos_;
        return finish(line, kept);
      }
    }
    if (!any)
      return false;
    return finish(line, kept);
  }

 private:
  static bool finish(std::string& line, Kept kept) {
    if (kept == Kept::kWhole && !line.empty() && line.back() == '\r')
      line.pop_back();
    return true;
  }

  bool fill() {
    if (in_->sgetc() == std::char_traits<char>::eof())
      return false;
    std::streamsize ready = in_->in_avail();
    if (ready <= 0)
      ready = 1;
    if (ready > static_cast<std::streamsize>(kBufBytes))
      ready = static_cast<std::streamsize>(kBufBytes);
    std::streamsize got = in_->sgetn(buf_.get(), ready);
    if (got <= 0)
      return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    return true;
  }

  std::streambuf* in_;
  // Not cleared first: only what is read into it is ever touched.
  static constexpr std::size_t kBufBytes = 1 << 16;
  std::unique_ptr<char[]> buf_ =
      std::make_unique_for_overwrite<char[]>(kBufBytes);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// A parent may hand the streams over non-blocking (the flag belongs to the
// open file, shared with it): then a read or write that would block waits
// until the descriptor is ready, as a blocking one would.
bool retryable(int fd, short events) {
  if (errno == EINTR)
    return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK)
    return false;
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

// Reads a file descriptor with one read() per refill. Only a read of 0
// bytes is the end of input; a read error ends it too, but is remembered.
class FdInBuf : public std::streambuf {
 public:
  explicit FdInBuf(int fd) : fd_(fd) {}

  bool failed() const { return failed_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr())
      return traits_type::to_int_type(*gptr());
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && retryable(fd_, POLLIN))
        continue;
      if (n < 0)
        failed_ = true;
      if (n <= 0)
        return traits_type::eof();
      setg(buf_, buf_, buf_ + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int fd_;
  bool failed_ = false;
  char buf_[1 << 16];
};

// Unbuffered: each reply goes out as soon as it is built, whole; a short
// count tells the stream the output failed.
class FdOutBuf : public std::streambuf {
 public:
  explicit FdOutBuf(int fd) : fd_(fd) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<std::size_t>(n - done));
      if (w < 0 && retryable(fd_, POLLOUT))
        continue;
      if (w <= 0)
        return done;
      done += w;
    }
    return done;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return 0;
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  int fd_;
};

// After a call that needed much memory (a huge configuration read as a
// tree), the allocator keeps what was freed; hand it back to the system.
void giveBackFreeMemory() {
#ifdef __GLIBC__
  struct mallinfo2 info = mallinfo2();
  if (info.fordblks > kKeptBufferBytes)
    malloc_trim(0);
#endif
}

json::Value handshakeResult() {
  json::Value tools = json::Value::object();
  json::Value caps = json::Value::object();
  caps.set("tools", std::move(tools));
  json::Value info = json::Value::object();
  info.set("name", "routelark");
  info.set("version", kVersion);
  json::Value r = json::Value::object();
  r.set("capabilities", std::move(caps));
  r.set("protocolVersion", "2024-11-05");
  r.set("serverInfo", std::move(info));
  return r;
}

}  // namespace

MCPServer::MCPServer(CaddyClient c, std::ostream& out, ToolFilter filter)
    : client(std::move(c)), filter_(std::move(filter)), reply_(out) {}

int MCPServer::serve(std::istream& in) {
  static const json::Value kNull;
  const RequestId kNullId{&kNull, false};
  LineReader reader(in.rdbuf());
  std::string line;
  LineReader::Kept kept = LineReader::Kept::kWhole;
  while (!reply_.failed() && reader.next(line, kept)) {
    if (kept == LineReader::Kept::kTooLong) {
      reply_.sendError(kNullId, kParseError, "Parse error");
      continue;
    }
    if (kept == LineReader::Kept::kOutOfMemory) {
      reply_.sendOutOfMemoryLine();
      continue;
    }
    if (line.empty())
      continue;
    // Decoding a huge line can run out of memory as a call can; the message
    // then fails alone and the loop goes on.
    try {
      Result<json::Value> msg = json::parseMessageLine(line);
      if (msg.ok()) {
        handleRequest(*msg);
      } else {
        reply_.sendError(kNullId, kParseError, "Parse error");
      }
    } catch (const std::bad_alloc&) {
      reply_.sendOutOfMemoryLine();
    }
    if (line.capacity() > kKeptBufferBytes)
      std::string().swap(line);
    giveBackFreeMemory();
  }
  return reply_.failed() ? 1 : 0;
}

bool MCPServer::handleRequest(const json::Value& req) {
  RequestId id;
  const json::Value* idMember = req.find("id");
  const json::Value* methodMember = req.find("method");
  id.value = idMember;
  id.notification = idMember == nullptr && methodMember != nullptr &&
                    methodMember->isString();
  const std::string& method = req["method"].asString();
  const bool toolCall = method == "tools/call";
  // The reply writers never throw: what throws here ran before any reply.
  try {
    reply_.prepare(id);
    if (method == "initialize")
      return reply_.sendResult(id, handshakeResult());
    // The client says the session is set up once it has our first reply:
    // what runs now can no longer delay that reply.
    if (method == "notifications/initialized" && afterHandshake)
      std::exchange(afterHandshake, nullptr)();
    if (toolCall) {
      static const json::Value kAbsent;
      const json::Value& params = req["params"];
      const json::Value& args = params["arguments"];
      return handleToolCall(id, params["name"].asString(),
                            args.isObject() ? args : kAbsent);
    }
    if (method == "tools/list") {
      json::Value r = json::Value::object();
      r.set("tools", toolCatalogue(filter_));
      return reply_.sendResult(id, r);
    }
    // The protocol makes answering ping with an empty result mandatory.
    if (method == "ping")
      return reply_.sendResult(id, json::Value::object());
    return reply_.sendError(id, kMethodNotFound, "Method not found");
  } catch (const std::bad_alloc&) {
    // A call that cannot get its memory fails alone; the session goes on.
    return reply_.sendOutOfMemory(id, toolCall);
  }
}

bool MCPServer::handleToolCall(const RequestId& id, const std::string& toolName,
                               const json::Value& args) {
  const Tool* tool = findTool(toolName);
  if (tool == nullptr) {
    return reply_.sendError(id, kMethodNotFound,
                            formatText("Unknown tool: %s", toolName));
  }
  // A held-back tool is refused before its handler, so nothing is sent.
  if (std::optional<std::string> refusal = filter_.heldBack(*tool))
    return reply_.sendOutcome(id, Error{std::move(*refusal)});
  return reply_.sendOutcome(id, tool->handler(client, args));
}

void keepMemoryBetweenCalls() {
#ifdef __GLIBC__
  // Every call reads and writes buffers of the configuration's size. Left
  // to itself, the allocator maps each anew and unmaps it when freed, so
  // every call would fault in fresh pages; from the heap, what one call
  // freed serves the next, and giveBackFreeMemory returns a huge call's.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * kKeptBufferBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kKeptBufferBytes));
#endif
}

int runMain(ToolFilter filter, std::function<void()> afterHandshake) {
  keepMemoryBetweenCalls();
  std::string host = environmentValue("CADDY_HOST").value_or("");
  FdInBuf inBuf(0);
  FdOutBuf outBuf(1);
  std::istream in(&inBuf);
  std::ostream out(&outBuf);
  MCPServer server(NewCaddyClient(host), out, std::move(filter));
  server.afterHandshake = std::move(afterHandshake);
  int status = server.serve(in);
  return inBuf.failed() ? 1 : status;
}

}  // namespace routelark
