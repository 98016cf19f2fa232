#ifndef ROUTELARK_TESTS_MODEL_ADAPTER_H_
#define ROUTELARK_TESTS_MODEL_ADAPTER_H_

// The one place the tests against Caddy ask routelark's site model what
// Caddy does with a request. The tests speak only of ModelRequest and
// ModelAnswer; when the model's interface changes, this file alone follows
// it. It adds no knowledge of its own: it picks the server entry's routes
// and hands the request on.

#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "site_ops.h"

namespace routelark::testing {

/// One request as Caddy receives it on one server entry.
struct ModelRequest {
  std::string server;  // the server entry whose listener takes it
  std::string host;
  std::string path = "/";  // without the query
  /// Request headers and query parameters a matcher may ask about. The
  /// model of today reads neither: it answers for every request of host and
  /// path at once, so where they decide it must say it cannot tell.
  std::map<std::string, std::string> headers{};
  std::string query{};
};

/// What the model says Caddy runs for the request.
struct ModelAnswer {
  /// The outcome depends on a matcher the model cannot evaluate; `why`
  /// names it. The handler list is then not an answer.
  bool unknown = false;
  std::string why;
  /// The handlers that run, in order, subroute handlers left out; each
  /// points into the configuration given to modelAnswer.
  std::vector<const json::Value*> handlers;
  bool answered = false;  // the last handler answers the request
};

inline ModelAnswer modelAnswer(const json::Value& config,
                               const ModelRequest& request) {
  ModelAnswer out;
  const json::Value* servers = serversIn(config);
  if (servers == nullptr)
    return out;
  const json::Value& routes = (*servers)[request.server]["routes"];
  Chain chain = resolve(routes, PlainGet{request.host, request.path});
  out.unknown = !chain.unknown.empty();
  out.why = chain.unknown;
  for (const Step& s : chain.steps) out.handlers.push_back(s.handler);
  out.answered = chain.answered;
  return out;
}

}  // namespace routelark::testing

#endif  // ROUTELARK_TESTS_MODEL_ADAPTER_H_
