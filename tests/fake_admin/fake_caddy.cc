#include "fake_caddy.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace routelark::testing {

namespace {

using json::Value;

std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = std::string("/config/").size();
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos)
      end = path.size();
    if (end > at)
      out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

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
  Value* v = walk(root, segs, segs.size());
  return v ? *v : Value();
}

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

std::string etagOf(const std::string& path, const Value& v) {
  return "\"" + path + " " + hashOf(v) + "\"";
}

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

}  // namespace

struct FakeCaddy::Impl {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  Value config;
  std::vector<Write> writes;

  void get(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> segs = segmentsOf(req.path);
    Value out;
    if (!segs.empty()) {
      Value* parent = walk(config, segs, segs.size() - 1);
      std::size_t index = 0;
      if (parent != nullptr && parent->isObject()) {
        if (const Value* v = parent->find(segs.back()))
          out = *v;
      } else if (parent != nullptr && parent->isArray() &&
                 indexOf(segs.back(), parent->arr().size(), index)) {
        out = parent->arr()[index];
      } else {
        res.status = 400;
        res.set_content(errorBody("invalid traversal path at: " +
                                  joined(segs, segs.size())),
                        "application/json");
        return;
      }
    } else {
      out = config;
    }
    res.status = 200;
    res.set_header("Etag", etagOf(req.path, out));
    res.set_content(json::toCompact(out) + "\n", "application/json");
  }

  // The status and body of a write; applies it when accepted.
  std::pair<int, std::string> write(const httplib::Request& req, bool put,
                                    bool& validJson) {
    std::string ifMatch = req.get_header_value("If-Match");
    if (!ifMatch.empty()) {
      std::size_t blank = ifMatch.rfind(' ');
      bool ok = ifMatch.size() > 2 && ifMatch.front() == '"' &&
                ifMatch.back() == '"' && blank != std::string::npos;
      if (ok) {
        std::string path = ifMatch.substr(1, blank - 1);
        std::string hash =
            ifMatch.substr(blank + 1, ifMatch.size() - blank - 2);
        ok = hash == hashOf(readAt(config, segmentsOf(path)));
      }
      if (!ok) {
        return {412,
                errorBody("If-Match header did not match current config hash")};
      }
    }
    if (req.get_header_value("Content-Type").find("/json") ==
        std::string::npos) {
      return {400, errorBody("unacceptable content-type")};
    }
    Result<Value> body = json::parse(req.body);
    validJson = body.ok();
    if (!body.ok())
      return {400, errorBody("decoding request body: " + body.error())};
    std::vector<std::string> segs = segmentsOf(req.path);
    if (segs.empty()) {
      if (put)
        return {400, errorBody("cannot PUT the whole configuration")};
      config = std::move(*body);
      return {200, ""};
    }
    const std::string& key = segs.back();
    Value* parent;
    if (put) {
      // PUT creates the missing levels on its way.
      if (!config.isObject())
        config = Value::object();
      parent = &config;
      for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
        Value* next = parent->isObject() ? parent->find(segs[i]) : nullptr;
        if (next == nullptr && parent->isObject())
          next = &parent->set(segs[i], Value::object());
        if (next == nullptr || !next->isObject())
          return {400, errorBody("invalid traversal path at: " +
                                 joined(segs, i + 1))};
        parent = next;
      }
      if (parent->find(key) != nullptr) {
        return {500,
                errorBody("[" + req.path + "] key already exists: " + key)};
      }
      parent->set(key, std::move(*body));
      return {200, ""};
    }
    parent = walk(config, segs, segs.size() - 1);
    std::size_t index = 0;
    if (parent != nullptr && parent->isObject()) {
      Value* v = parent->find(key);
      if (v == nullptr) {
        return {500,
                errorBody("[" + req.path + "] key does not exist: " + key)};
      }
      *v = std::move(*body);
      return {200, ""};
    }
    if (parent != nullptr && parent->isArray() &&
        indexOf(key, parent->arr().size(), index)) {
      parent->arr()[index] = std::move(*body);
      return {200, ""};
    }
    return {500, errorBody("invalid traversal path at: " +
                           joined(segs, segs.size() - 1))};
  }

  void handleWrite(const httplib::Request& req, httplib::Response& res,
                   bool put) {
    std::lock_guard<std::mutex> lock(mu);
    Write w;
    w.method = req.method;
    w.path = req.path;
    w.body = req.body;
    auto [status, body] = write(req, put, w.validJson);
    w.status = status;
    writes.push_back(std::move(w));
    res.status = status;
    res.set_content(body, "application/json");
  }
};

FakeCaddy::FakeCaddy() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->svr.Get("/config/.*",
                [impl](const httplib::Request& req, httplib::Response& res) {
                  impl->get(req, res);
                });
  impl->svr.Put("/config/.*",
                [impl](const httplib::Request& req, httplib::Response& res) {
                  impl->handleWrite(req, res, true);
                });
  impl->svr.Patch("/config/.*",
                  [impl](const httplib::Request& req, httplib::Response& res) {
                    impl->handleWrite(req, res, false);
                  });
  // Connections stay open so a long run does not use up loopback ports.
  impl->svr.set_keep_alive_max_count(1u << 30);
  // An answer's body goes out at once, not after the client's delayed ACK.
  impl->svr.set_tcp_nodelay(true);
  impl->port = impl->svr.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->svr.listen_after_bind(); });
  for (int i = 0; i < 500 && !impl->svr.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FakeCaddy::~FakeCaddy() {
  impl_->svr.stop();
  if (impl_->thread.joinable())
    impl_->thread.join();
}

std::string FakeCaddy::host() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

void FakeCaddy::reset(json::Value config) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->config = std::move(config);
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
