#ifndef ROUTELARK_CADDY_TREE_H_
#define ROUTELARK_CADDY_TREE_H_

// Caddy's configuration as the site tools read it: member names and handler
// kinds, lenient steps into the tree (a member of the wrong kind is the
// empty value), and the one walk of nested routes every feature uses.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace routelark {

/// Member names and handler kinds of Caddy's configuration.
namespace keys {
inline constexpr std::string_view kHandler = "handler";
inline constexpr std::string_view kHandle = "handle";
inline constexpr std::string_view kRoutes = "routes";
inline constexpr std::string_view kMatch = "match";
inline constexpr std::string_view kHost = "host";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kGroup = "group";
inline constexpr std::string_view kTerminal = "terminal";
inline constexpr std::string_view kListen = "listen";
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kSubroute = "subroute";
inline constexpr std::string_view kReverseProxy = "reverse_proxy";
inline constexpr std::string_view kAuthentication = "authentication";
inline constexpr std::string_view kHeaders = "headers";
inline constexpr std::string_view kVars = "vars";
inline constexpr std::string_view kFileServer = "file_server";
inline constexpr std::string_view kRewrite = "rewrite";
}  // namespace keys

/// True when `v` is an object whose "handler" is `kind`.
bool isHandler(const json::Value& v, std::string_view kind);
/// The "routes" member of `h` when `h` is a subroute handler, else null.
json::Value* subrouteRoutes(json::Value& h);
const json::Value* subrouteRoutes(const json::Value& h);
/// The array member `key` of `v`, or null when `v` has none of that kind.
const json::Array* arrayIn(const json::Value& v, std::string_view key);
json::Array* arrayIn(json::Value& v, std::string_view key);
/// The tree's apps.http.servers value, or null when a level is missing.
const json::Value* serversIn(const json::Value& tree);
json::Value* serversIn(json::Value& tree);
/// A valid port number of the http app's `key` ("http_port", "https_port"),
/// else `fallback`.
long portOption(const json::Value& tree, std::string_view key, long fallback);
/// Whether a server entry listens on `port` ([network/]host:port[-port]).
bool listensOn(const json::Value& server, long port);

/// "handle" as an array to edit: made an empty array when missing or of
/// another kind. `route` must be an object.
json::Array& handleArray(json::Value& route);
/// The elements of `items` that drop(element) refuses, moved out, as an
/// array; null when none is left (Caddy's own form of an emptied list).
template <class Drop>
json::Value keepAllBut(json::Array& items, Drop drop) {
  json::Array kept;
  for (json::Value& v : items) {
    if (!drop(v))
      kept.push_back(std::move(v));
  }
  if (kept.empty())
    return json::Value();
  return json::Value(std::move(kept));
}
/// A value of the tree as one to change: the model reads the tree it is
/// given, and the tools change that same tree.
inline json::Value& editable(const json::Value& v) {
  return const_cast<json::Value&>(v);
}

/// Where the walk of nested routes stands.
struct RouteAt {
  json::Value& route;
  json::Value& holder;  // the routes array holding it
  std::size_t index;    // its index there
  std::size_t depth;    // 0 for a route of the server entry itself
  /// The routes it is nested in, the outermost first.
  const std::vector<json::Value*>& outer;
};

namespace detail {
template <class Visit>
struct RouteWalk {
  Visit& visit;
  std::vector<json::Value*> outer{};

  void one(json::Value& routes, std::size_t i) {
    json::Value& route = routes.arr()[i];
    if (!route.isObject() ||
        !visit(RouteAt{route, routes, i, outer.size(), outer}))
      return;
    json::Array* handle = arrayIn(route, keys::kHandle);
    if (handle == nullptr)
      return;
    outer.push_back(&route);
    for (json::Value& h : *handle) {
      json::Value* inner = subrouteRoutes(h);
      if (inner != nullptr)
        all(*inner);
    }
    outer.pop_back();
  }
  void all(json::Value& routes) {
    if (!routes.isArray())
      return;
    for (std::size_t i = 0; i < routes.arr().size(); ++i) one(routes, i);
  }
};
}  // namespace detail

/// Calls visit(RouteAt) for every object route of the routes array `routes`
/// and, where visit returns true, for the routes of its subroute handlers,
/// depth first in configuration order. With `only`, the array's routes at
/// those indices alone (in order) and the routes nested in them.
template <class Visit>
void forEachRoute(json::Value& routes, Visit&& visit,
                  const std::vector<std::size_t>* only = nullptr) {
  detail::RouteWalk<Visit> walk{visit};
  if (only == nullptr) {
    walk.all(routes);
    return;
  }
  if (!routes.isArray())
    return;
  for (std::size_t i : *only) {
    if (i < routes.arr().size())
      walk.one(routes, i);
  }
}

}  // namespace routelark

#endif  // ROUTELARK_CADDY_TREE_H_
