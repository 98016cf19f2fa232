/*
 * Answers admin requests from a JSON tree held in memory. A request comes in through a transport
 * that cuts the URL down to its decoded path, or through a loopback HTTP server; both end in
 * Impl::answer, which takes the mutex and passes config requests to get or write. These split the
 * path into segments, find the parent of the last one and decide there. A read tags its answer
 * with its path and a hash of the value; a write that brings a tag back goes on only while the
 * value at the tagged path still hashes the same.
 */
#include "fake_caddy.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

#include "loopback_server.h"

namespace routelark::testing {

namespace {

using json::Value;

constexpr std::string_view kConfig = "/config/";

// The segments after /config/, empty ones (a trailing slash) skipped.
std::vector<std::string> segmentsOf(std::string_view path) {
  // The prefix is skipped by length and not checked, so callers test for it first where it
  // matters. "/config/apps//http/" gives {"apps", "http"}; "/config/" gives no segments, which
  // stands for the whole tree.
  std::vector<std::string> out;
  std::size_t at = kConfig.size();
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos)
      end = path.size();
    if (end > at)
      out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Accepts decimal digits that name an existing element, so the position just past the end is
// refused. The limit of nine digits keeps std::stoul from throwing, even where unsigned long has
// 32 bits. `index` may be set although the result is false.
bool indexOf(const std::string& seg, std::size_t size, std::size_t& index) {
  if (seg.empty() || seg.size() > 9 ||
      seg.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  index = std::stoul(seg);
  return index < size;
}

// The value after the first n segments, or null when a level is missing.
Value* walk(Value& root, const std::vector<std::string>& segs, std::size_t n) {
  // The result points into the tree, so it must be used before the tree changes around it. With n
  // = 0 it is the root itself.
  Value* cur = &root;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t index = 0;
    if (cur->isObject()) {
      cur = cur->find(segs[i]);
    } else if (cur->isArray() && indexOf(segs[i], cur->arr().size(), index)) {
      cur = &cur->arr()[index];
    } else {
      return nullptr;
    }
    if (cur == nullptr)
      return nullptr;
  }
  return cur;
}

// What a GET of the path would read: null when missing.
Value readAt(Value& root, const std::vector<std::string>& segs) {
  if (segs.empty())
    return root;
  // A missing level gives null here as well, where get() answers 400.
  Value* v = walk(root, segs, segs.size());
  return v ? *v : Value();
}

// An FNV-1a hash over the compact text, so it depends on the content alone: a value changed and
// then changed back matches its old tag again. The cast keeps bytes from 0x80 up from being
// sign-extended before the xor. The buffer holds eight hex digits and the terminator.
std::string hashOf(const Value& v) {
  std::uint32_t h = 2166136261u;
  for (char c : json::toCompact(v)) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

// Built as a Value so that quotes in a key or parse error come out escaped.
std::string errorBody(const std::string& text) {
  Value e = Value::object();
  e.set("error", text);
  return json::toCompact(e) + "\n";
}

std::string joined(const std::vector<std::string>& segs, std::size_t n) {
  std::string out = "config";
  for (std::size_t i = 0; i < n; ++i) out += "/" + segs[i];
  return out;
}

// The etag stays empty, which host() takes as no Etag header; get() adds one afterwards.
Response answerOf(long status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

// `mu` guards all the other members. get() and write() expect it to be held already and must not
// lock it again, as it is not recursive.
struct FakeCaddy::Impl {
  std::mutex mu;
  Value config;
  Version version = Version::k2_6;
  std::vector<Write> writes;
  std::unique_ptr<LoopbackServer> server;

  long existsStatus() const { return version == Version::k2_6 ? 500 : 409; }
  long missingStatus() const { return version == Version::k2_6 ? 500 : 404; }

  Response get(const std::string& path) {
    std::vector<std::string> segs = segmentsOf(path);
    Value out;
    if (!segs.empty()) {
      // The walk stops one level early because a missing last key and a missing parent differ. On
      // {"apps":{}}, /config/apps/http finds the parent and reads null with 200, while
      // /config/apps/http/servers has no parent and gets 400. An array index out of range gets 400
      // too.
      Value* parent = walk(config, segs, segs.size() - 1);
      std::size_t index = 0;
      if (parent != nullptr && parent->isObject()) {
        if (const Value* v = parent->find(segs.back()))
          out = *v;
      } else if (parent != nullptr && parent->isArray() &&
                 indexOf(segs.back(), parent->arr().size(), index)) {
        out = parent->arr()[index];
      } else {
        return answerOf(400, errorBody("invalid traversal path at: " +
                                       joined(segs, segs.size())));
      }
    } else {
      out = config;
    }
    Response r = answerOf(200, json::toCompact(out) + "\n");
    // The tag is the path, a blank and the hash within quotes; write() takes it apart again.
    r.etag = "\"" + path + " " + hashOf(out) + "\"";
    return r;
  }

  // The answer to a write; applies it when accepted.
  Response write(std::string_view method, const std::string& path,
                 std::string_view contentType, std::string_view ifMatch,
                 const std::string& text, bool& validJson) {
    if (!ifMatch.empty()) {
      // The last blank is the separator, since a decoded path may hold blanks itself. In "/config/
      // 0123abcd" with its quotes, 19 characters, the blank is at 9: the path is the 8 characters
      // from 1, the hash the 19 - 9 - 2 = 8 from 10. Requiring both quotes puts the blank between
      // them, so neither length can wrap below zero.
      std::size_t blank = ifMatch.rfind(' ');
      bool ok = ifMatch.size() > 2 && ifMatch.front() == '"' &&
                ifMatch.back() == '"' && blank != std::string::npos;
      if (ok) {
        std::string_view guarded = ifMatch.substr(1, blank - 1);
        std::string_view hash =
            ifMatch.substr(blank + 1, ifMatch.size() - blank - 2);
        // The tag's own path is read, not the request's, so a write to one path can be guarded by
        // a read of another.
        ok = hash == hashOf(readAt(config, segmentsOf(guarded)));
      }
      if (!ok) {
        return answerOf(
            412,
            errorBody("If-Match header did not match current config hash"));
      }
    }
    // Parameters after the type, such as a charset, do no harm. A body refused here is not parsed,
    // so validJson keeps its false.
    if (contentType.find("/json") == std::string_view::npos)
      return answerOf(400, errorBody("unacceptable content-type"));
    Result<Value> body = json::parse(text);
    validJson = body.ok();
    if (!body.ok())
      return answerOf(400, errorBody("decoding request body: " + body.error()));
    std::vector<std::string> segs = segmentsOf(path);
    if (segs.empty()) {
      // PUT creates, so the whole tree accepts it only while it is null; POST and PATCH replace
      // the tree whatever it holds.
      if (method == "PUT" && !config.isNull())
        return answerOf(existsStatus(),
                        errorBody("[" + path + "] key already exists: "));
      config = std::move(*body);
      return answerOf(200, "");
    }
    const std::string& key = segs.back();
    Value* parent;
    if (method == "PUT") {
      // PUT creates the missing levels on its way.
      if (!config.isObject())
        config = Value::object();
      parent = &config;
      // PUT of /config/apps/http/servers on a null tree leaves {"apps":{"http":{"servers":body}}}.
      // Once one level has been created, the rest are new too and cannot fail, so a refusal below
      // leaves no half-made levels behind.
      for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
        Value* next = parent->isObject() ? parent->find(segs[i]) : nullptr;
        if (next == nullptr && parent->isObject())
          next = &parent->set(segs[i], Value::object());
        if (next == nullptr || !next->isObject())
          return answerOf(400, errorBody("invalid traversal path at: " +
                                         joined(segs, i + 1)));
        parent = next;
      }
      if (parent->find(key) != nullptr) {
        return answerOf(existsStatus(),
                        errorBody("[" + path + "] key already exists: " + key));
      }
      parent->set(key, std::move(*body));
      return answerOf(200, "");
    }
    // From here on the method is POST or PATCH, and missing levels are not created.
    parent = walk(config, segs, segs.size() - 1);
    std::size_t index = 0;
    if (parent != nullptr && parent->isObject()) {
      Value* v = parent->find(key);
      if (method == "POST") {
        if (v != nullptr && v->isArray()) {
          // The body goes in as one element, even when it is an array: [1] posted to [0] gives
          // [0,[1]].
          v->arr().push_back(std::move(*body));
        } else {
          parent->set(key, std::move(*body));
        }
        return answerOf(200, "");
      }
      if (v == nullptr) {
        return answerOf(missingStatus(),
                        errorBody("[" + path + "] key does not exist: " + key));
      }
      *v = std::move(*body);
      return answerOf(200, "");
    }
    // The last segment is an array index. POST appends when that element is itself an array;
    // otherwise both methods replace the element.
    if (parent != nullptr && parent->isArray() &&
        indexOf(key, parent->arr().size(), index)) {
      Value& item = parent->arr()[index];
      if (method == "POST" && item.isArray()) {
        item.arr().push_back(std::move(*body));
      } else {
        item = std::move(*body);
      }
      return answerOf(200, "");
    }
    // Reached when the parent is missing or a scalar, or the index does not fit the array. The
    // status is the same for both versions.
    return answerOf(500, errorBody("invalid traversal path at: " +
                                   joined(segs, segs.size() - 1)));
  }

  Response answer(std::string_view method, const std::string& path,
                  std::string_view contentType, std::string_view ifMatch,
                  const std::string& body) {
    // Held for the whole request, so no other write can come between the If-Match check and the
    // change it guards.
    std::lock_guard<std::mutex> lock(mu);
    if (path == "/config")
      return answerOf(301, "");
    bool underConfig = path.rfind(kConfig, 0) == 0;
    if (underConfig && method == "GET")
      return get(path);
    if (underConfig &&
        (method == "PUT" || method == "PATCH" || method == "POST")) {
      // Refused writes are recorded too, with their status, so a test sees every PUT, PATCH and
      // POST tried under /config/.
      Write w;
      w.method = std::string(method);
      w.path = path;
      w.body = body;
      Response r = write(method, path, contentType, ifMatch, body, w.validJson);
      w.status = static_cast<int>(r.status);
      writes.push_back(std::move(w));
      return r;
    }
    // These endpoints answer without touching the tree or the list of writes.
    if (path == "/stop" || path == "/load" || path == "/adapt") {
      if (method != "POST")
        return answerOf(405, errorBody("method not allowed"));
      if (path == "/adapt")
        return answerOf(200, "{\"result\":{}}\n");
      return answerOf(200, "");
    }
    return answerOf(404, "404 page not found\n");
  }
};

namespace {

// The URL's path, escapes decoded, without its query.
std::string pathOf(const std::string& url) {
  std::size_t scheme = url.find("://");
  std::size_t start =
      url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos)
    return "/";
  std::size_t end = url.find_first_of("?#", start);
  return decodedPath(std::string_view(url).substr(
      start, end == std::string::npos ? std::string::npos : end - start));
}

// Keeps a reference, so the FakeCaddy must outlive its transports.
class InMemoryTransport final : public AdminTransport {
 public:
  explicit InMemoryTransport(FakeCaddy& caddy) : caddy_(caddy) {}
  Result<Response> exchange(std::string_view method, const std::string& url,
                            const std::string* body,
                            std::string_view contentType,
                            std::string_view ifMatch) override {
    // Gives answer() a string to refer to when there is no body. The content type is dropped then
    // as well, so a write without a body is refused with 400.
    static const std::string kEmpty;
    return caddy_.answer(method, pathOf(url),
                         body != nullptr ? contentType : std::string_view(),
                         ifMatch, body != nullptr ? *body : kEmpty);
  }

 private:
  FakeCaddy& caddy_;
};

}  // namespace

FakeCaddy::FakeCaddy() : impl_(std::make_unique<Impl>()) {}

// The mutex is not taken here: the server's destructor joins its thread, which may be waiting for
// that mutex in answer().
FakeCaddy::~FakeCaddy() {
  // The server's thread calls into impl_: it stops first.
  impl_->server.reset();
}

Response FakeCaddy::answer(std::string_view method, const std::string& path,
                           std::string_view contentType,
                           std::string_view ifMatch, const std::string& body) {
  return impl_->answer(method, path, contentType, ifMatch, body);
}

std::unique_ptr<AdminTransport> FakeCaddy::transport() {
  return std::make_unique<InMemoryTransport>(*this);
}

std::string FakeCaddy::host() {
  // The lock makes concurrent first calls start one server. A request arriving before this returns
  // waits for the lock in answer().
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->server == nullptr) {
    impl_->server = std::make_unique<LoopbackServer>();
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Response r = impl_->answer(req.method, req.path,
                                 req.get_header_value("Content-Type"),
                                 req.get_header_value("If-Match"), req.body);
      res.status = static_cast<int>(r.status);
      if (!r.etag.empty())
        res.set_header("Etag", r.etag);
      res.set_content(r.body, r.status == 404 ? "text/plain; charset=utf-8"
                                              : "application/json");
    };
    // The routes are set before start(), which begins serving on another thread.
    httplib::Server& svr = impl_->server->svr;
    svr.Get(".*", serve);
    svr.Put(".*", serve);
    svr.Patch(".*", serve);
    svr.Post(".*", serve);
    impl_->server->start(LoopbackServer::Connections::kKeptAlive);
  }
  return impl_->server->host();
}

void FakeCaddy::reset(json::Value config, Version version) {
  // Tree, version and writes change under one lock, so a request sees them all from before the
  // reset or all from after.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->config = std::move(config);
  impl_->version = version;
  impl_->writes.clear();
}

json::Value FakeCaddy::config() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->config;
}

std::vector<FakeCaddy::Write> FakeCaddy::takeWrites() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return std::exchange(impl_->writes, {});
}

}  // namespace routelark::testing
