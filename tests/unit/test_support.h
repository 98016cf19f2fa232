#ifndef ROUTELARK_TESTS_UNIT_TEST_SUPPORT_H_
#define ROUTELARK_TESTS_UNIT_TEST_SUPPORT_H_

// Fixtures the unit tests share: JSON helpers, the canonical site shapes, a
// two-server configuration, and runs of the message loop against a host.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "fake_admin.h"
#include "json.h"
#include "server.h"

namespace routelark::testing {

/// The value `text` holds; a parse failure fails the test.
inline json::Value J(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.error() << " in " << text;
  return v.ok() ? std::move(*v) : json::Value();
}

/// The compact form.
inline std::string C(const json::Value& v) { return json::toCompact(v); }

inline const std::string kEtag = "\"/config/ 0badf00d\"";
inline const std::string kRoutesPath = "/config/apps/http/servers/srv0/routes";
inline const std::string kProxy =
    R"({"handler":"reverse_proxy","upstreams":[{"dial":"A:1"}]})";
/// The canonical reverse-proxy site of d.test.
inline const std::string kSite =
    R"({"handle":[{"handler":"subroute","routes":[{"handle":[)" + kProxy +
    R"(]}]}],"match":[{"host":["d.test"]}],"terminal":true})";

/// A configuration text: srv0 holding `routes`, then srv1 with other.test.
inline std::string configWith(const std::string& routes) {
  return R"({"apps":{"http":{"servers":{"srv0":{"routes":)" + routes +
         R"(},"srv1":{"routes":[{"match":[{"host":["other.test"]}]}]}}}}})";
}

/// A configuration tree with srv0 alone holding `routes`.
inline json::Value configTree(const std::string& routes) {
  return J(R"({"apps":{"http":{"servers":{"srv0":{"routes":)" + routes +
           "}}}}}");
}

/// The tools/call line (id 1) for `tool` with the arguments text `args`.
inline std::string toolCall(const std::string& tool, const std::string& args) {
  return R"({"id":1,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}\n";
}

/// The tool-error line (id 1) carrying `message` (no escapes needed).
inline std::string toolError(const std::string& message) {
  return "{\"error\":{\"code\":-32000,\"message\":\"" + message +
         "\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n";
}

/// Runs the loop over `input` with a client aimed at `host` and the tools
/// `filter` offers, and returns what it wrote.
inline std::string serveText(const std::string& input,
                             const std::string& host = "127.0.0.1:1",
                             const ToolFilter& filter = {}) {
  std::istringstream in(input);
  std::ostringstream out;
  MCPServer server(NewCaddyClient(host), out, filter);
  EXPECT_EQ(server.serve(in), 0);
  return out.str();
}

/// One tool call's reply: a tool error's message, or the result's text.
struct Reply {
  bool isError;
  std::string text;
};

/// Calls `tool` once against `host` and decodes its one reply.
inline Reply callTool(const std::string& host, const std::string& tool,
                      const std::string& args, const ToolFilter& filter = {}) {
  std::string out = serveText(toolCall(tool, args), host, filter);
  Result<json::Value> reply = json::parse(out);
  EXPECT_TRUE(reply.ok()) << out;
  if (!reply.ok())
    return {true, out};
  if (const json::Value* e = reply->find("error"))
    return {true, (*e)["message"].asString()};
  return {false, (*reply)["result"]["content"].asArray()[0]["text"].asString()};
}

/// A recording fake admin API, and calls of the tools against it.
class SiteEditTest : public ::testing::Test {
 protected:
  /// GET /config/ answers `config` under kEtag; PATCH of srv0's routes is
  /// accepted.
  void serveConfig(const std::string& config) {
    admin.on("GET", "/config/", {200, config + "\n", kEtag});
    admin.on("PATCH", kRoutesPath, {200, ""});
  }

  Reply call(const std::string& tool, const std::string& args) {
    return callTool(admin.host(), tool, args);
  }

  /// The one write-back; fails the test unless exactly one write happened.
  Recorded onlyWrite() {
    std::vector<Recorded> writes;
    for (const Recorded& r : admin.requests()) {
      if (r.method != "GET")
        writes.push_back(r);
    }
    EXPECT_EQ(writes.size(), 1u);
    return writes.empty() ? Recorded{} : writes[0];
  }

  bool wroteNothing() {
    for (const Recorded& r : admin.requests()) {
      if (r.method != "GET")
        return false;
    }
    return true;
  }

  FakeAdmin admin;
};

}  // namespace routelark::testing

#endif  // ROUTELARK_TESTS_UNIT_TEST_SUPPORT_H_
