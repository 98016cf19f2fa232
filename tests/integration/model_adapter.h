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

#include "caddy_tree.h"
#include "json.h"
#include "resolver.h"
#include "site_model.h"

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
  /// When the running Caddy's way of comparing names decides: the answer
  /// under each way.
  std::vector<ModelAnswer> either{};
};

inline ModelAnswer answerUnder(const json::Value& config,
                               const ModelRequest& request, MatchRules rules) {
  ModelAnswer out;
  const json::Value* servers = serversIn(config);
  if (servers == nullptr)
    return out;
  const json::Value& server = (*servers)[request.server];
  Request req = requestFor(request.host, request.path, rules);
  req.plain = false;
  long http = portOption(config, "http_port", 80);
  req.https = !(listensOn(server, http) &&
                !listensOn(server, portOption(config, "https_port", 443)));
  // Every outcome the model sees for a request of that host and path; one
  // answer when they agree on what a client can see (the headers and
  // authentication that run and the responder), else it cannot tell. A
  // forward_auth gate passes the request on: it is no answer of its own.
  auto seen = [](const Chain& c) {
    std::vector<const json::Value*> shown;
    for (const Step& s : c.steps) {
      if (s.kind != Step::Kind::kRun || isGateProxy(*s.handler))
        continue;
      if (&s == c.responder() || isHandler(*s.handler, "headers") ||
          isHandler(*s.handler, "authentication"))
        shown.push_back(s.handler);
    }
    return shown;
  };
  std::vector<Chain> chains = resolveAll(server["routes"], req);
  const Chain& first = chains.front();
  for (const Step& s : first.steps) {
    if (s.kind == Step::Kind::kRun && !isGateProxy(*s.handler))
      out.handlers.push_back(s.handler);
  }
  out.answered = first.answered;
  for (const Chain& c : chains) {
    if (c.cut || seen(c) != seen(first) || c.answered != first.answered) {
      out.unknown = true;
      out.why = first.dependsOn;
    }
  }
  return out;
}

/// Where the configuration does not show how the running Caddy compares
/// Unicode and punycode names and the two ways answer differently, the
/// model cannot tell; `either` holds both answers.
inline ModelAnswer modelAnswer(const json::Value& config,
                               const ModelRequest& request) {
  if (rulesOf(editable(config)) == MatchRules::kCaddy26)
    return answerUnder(config, request, MatchRules::kCaddy26);
  ModelAnswer current = answerUnder(config, request, MatchRules::kCurrent);
  ModelAnswer older = answerUnder(config, request, MatchRules::kCaddy26);
  if (current.unknown == older.unknown && current.answered == older.answered &&
      current.handlers == older.handlers)
    return current;
  ModelAnswer out = current;
  out.unknown = true;
  out.why = "Unicode host conversion";
  out.either = {current, older};
  return out;
}

}  // namespace routelark::testing

#endif  // ROUTELARK_TESTS_MODEL_ADAPTER_H_
