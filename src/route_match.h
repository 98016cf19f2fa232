#ifndef ROUTELARK_ROUTE_MATCH_H_
#define ROUTELARK_ROUTE_MATCH_H_

// Caddy's request matchers, evaluated for the requests the site model asks
// about. Each matcher is a row of a table of {name, function}; a matcher the
// model cannot evaluate for the request (header, query, remote_ip,
// expression, file, ...) says "unknown": it may match and it may not.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "caddy_match.h"
#include "json.h"

namespace routelark {

/// Long host lists provisioned once per tool call, as Caddy provisions
/// them, so a route with many names answers each name without a pass over
/// all of them.
class HostLists {
 public:
  /// The matcher of `list`, made on first use; null for a short list.
  const HostMatcher* of(const json::Array& list, MatchRules rules);

 private:
  std::unordered_map<const json::Array*, std::unique_ptr<HostMatcher>> made_;
};

/// A request the model asks about: a host (or every host of a wildcard, or
/// any host no host matcher names), a path, a scheme. A plain request is a
/// GET without query and headers beyond Host; any other request may carry
/// any method, query and headers.
struct Request {
  std::string host;        // lower case
  std::string path = "/";  // as Caddy sees it after the rewrites so far
  bool https = true;
  bool plain = true;
  /// The host is "*.rest": a name a host matcher gives within it may be one
  /// of the requests.
  bool wildcard = false;
  /// A host no host matcher names: only routes without one take it.
  bool otherHost = false;
  /// Set once a rewrite that may or may not run has made the path unknown:
  /// the matcher it depends on.
  std::string pathUnknownBecause{};
  MatchRules rules = MatchRules::kCurrent;
  /// Where long host lists are provisioned; none: each is read in full.
  HostLists* hosts = nullptr;
};

/// The request for `name` ("*.x" stands for every name under x).
Request requestFor(std::string_view name, std::string_view path,
                   MatchRules rules = MatchRules::kCurrent);

/// What a matcher says of a request.
enum class Match { kNo, kYes, kUnknown };

/// Caddy's host pattern test, as the running Caddy's rules have it.
bool hostMatches(std::string_view pattern, std::string_view host,
                 MatchRules rules = MatchRules::kCurrent);
/// Caddy's path pattern test.
bool pathMatches(std::string_view pattern, std::string_view path,
                 MatchRules rules = MatchRules::kCurrent);
/// Whether a host pattern may take the request's host.
Match hostPatternTakes(std::string_view pattern, const Request& req);
/// ASCII lower case.
std::string foldCase(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

/// A route's "match" for the request: no member (or an empty list) takes
/// every request; entries are OR-ed, an entry's matchers AND-ed. For
/// kUnknown, `why` gets the first matcher it could not evaluate.
Match matchRoute(const json::Value& route, const Request& request,
                 std::string* why);

/// A look at the bytes of a route not built yet that spares building it:
/// true only when every entry of its match surely refuses the request's
/// host. False whenever the bytes alone cannot tell.
bool surelyMisses(const json::Value& route, const Request& request);

}  // namespace routelark

#endif  // ROUTELARK_ROUTE_MATCH_H_
