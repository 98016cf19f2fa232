#ifndef ROUTELARK_RESOLVER_H_
#define ROUTELARK_RESOLVER_H_

// The resolver: which handlers Caddy runs for a request through one server
// entry's routes. Routes in order, match sets as an OR of ANDs, groups,
// nested subroutes, "terminal", and the handlers that pass the request on
// until the first responder. Where a matcher it cannot evaluate decides
// whether a route runs, the walk forks: one chain takes the route, one
// passes it over, so the chains together hold every outcome Caddy can give.

#include <cstddef>
#include <string>
#include <vector>

#include "json.h"
#include "route_match.h"

namespace routelark {

/// One step of a request through the routes.
struct Step {
  enum class Kind {
    kRun,     // `handler` runs
    kAssume,  // `route` is taken on a matcher that may or may not match
  };
  Kind kind;
  const json::Value* handler;  // null for kAssume
  const json::Value* route;    // the route whose "handle" holds it
  const json::Value* holder;   // the routes array holding that route
  std::size_t index;           // the route's index in it
  std::size_t slot;            // the handler's index in the route's handle
  /// The routes `route` is nested in, the outermost first.
  std::vector<const json::Value*> outer;
  std::string why;  // kAssume: the matcher taken as matching
  /// Where it stands in configuration order: per level the route's index
  /// and the handler's slot.
  std::vector<std::size_t> at;
};

/// Whether `a` comes before `b` in configuration order.
inline bool comesBefore(const Step& a, const Step& b) { return a.at < b.at; }

/// The handlers Caddy runs for one request, under the assumptions it made.
struct Chain {
  std::vector<Step> steps;  // in run order; subroute handlers are left out
  bool answered = false;    // the last step is a responder
  /// The first matcher this chain assumed something of; empty when the
  /// chain holds for every request of its kind.
  std::string dependsOn;
  /// Too many outcomes to follow: the chain stops at `dependsOn`.
  bool cut = false;

  const Step* responder() const { return answered ? &steps.back() : nullptr; }
};

/// True for the handlers that pass the request on (headers,
/// authentication, encode, vars, rewrite, a forward_auth proxy and the
/// like); every other kind answers it.
bool passesOn(const json::Value& handler);
/// A reverse proxy whose handle_response lets the request go on: a gate in
/// front of the site (forward_auth), never its responder.
bool isGateProxy(const json::Value& handler);
/// Whether a route can end a request: a responder in it, at any depth, or
/// "terminal".
bool mayAnswer(const json::Value& route);
/// Whether a route holds a rewrite, at any depth.
bool rewrites(const json::Value& route);

/// Every outcome of `request` through `routes` (an array value), the chain
/// that takes every undecided route first. At most `limit` chains; past it
/// the last ones are cut.
/// With `only`, the walk looks at those routes of the array alone (indices
/// in order): the caller knows every other one refuses the host.
std::vector<Chain> resolveAll(const json::Value& routes, const Request& request,
                              std::size_t limit = 64,
                              const std::vector<std::size_t>* only = nullptr);

}  // namespace routelark

#endif  // ROUTELARK_RESOLVER_H_
