#ifndef ROUTELARK_CADDY_MATCH_H_
#define ROUTELARK_CADDY_MATCH_H_

// Caddy's own tests of a request against its `path` and `host` matchers,
// reproduced byte for byte: the request path cleaned and lower-cased as
// Caddy does, Go's path.Match, Caddy's escaped-space comparison for patterns
// holding "%", and host patterns converted to punycode where the running
// Caddy converts them. Every function is pure and runs in time linear in
// pattern times input at worst; nothing here backtracks.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace routelark {

/// The matching rules of the running Caddy, which changed after 2.6:
///  - kCaddy26: host patterns are compared as written; a host list of more
///    than 100 finds its exact names in their letter case; a request path
///    loses its trailing dots and spaces before it is compared; a pattern
///    holding "%" compares the path's letters in their case.
///  - kCurrent: each host pattern is converted to ASCII first (a route for
///    "bücher.test" serves "xn--bcher-kva.test") and compared in any letter
///    case; paths are compared as they come, in any letter case.
/// A loaded configuration reads back as written under both; only a host
/// list that current Caddy refuses (refusedWhenConverted) tells them apart.
/// Where none tells, kCurrent is the reading that errs least: under 2.6 a
/// Unicode pattern serves no request at all (Go answers a Host header with
/// bytes >= 0x80 with 400).
enum class MatchRules { kCaddy26, kCurrent };

// Paths ----------------------------------------------------------------------

/// Whether Caddy's path matcher with the one pattern `pattern` admits a
/// request whose path is `requestPath`, as sent on the wire (percent-escapes
/// as written, no query). Case-insensitive (Unicode letters too); "*" alone
/// admits every path; "*S", "P*" and "*M*" (their only stars) are suffix,
/// prefix and substring tests; anything else is Go's path.Match. The path
/// is cleaned first ("." and ".." resolved, repeated slashes merged unless
/// the pattern holds "//"). A pattern holding "%" compares in escaped space
/// ("%2F" is not "/"). A path with a broken escape matches nothing (Caddy
/// answers 400 before any route). A placeholder ("{...}") is compared as
/// written: Caddy fills it per request, so callers treat it as unknown.
bool caddyPathMatch(std::string_view pattern, std::string_view requestPath,
                    MatchRules rules);

/// Go's path.Match(pattern, name): "*" any run of bytes but "/", "?" one
/// character but "/", "[...]" a class ("^" negates, "a-z" ranges, "\" a
/// literal), "\" escapes. False for a malformed pattern, as Caddy takes it.
bool goPathMatch(std::string_view pattern, std::string_view name);

// Hosts ----------------------------------------------------------------------

/// Go's idna.ToASCII in its plain punycode profile, as current Caddy applies
/// it to every host pattern: each label holding a byte >= 0x80 becomes
/// "xn--" and the RFC 3492 encoding of its characters (letter case kept,
/// nothing mapped); a label starting "xn--" is decoded and encoded again.
/// Nothing when a label cannot be converted (Caddy refuses such a pattern).
/// ASCII without "xn--" comes back unchanged.
std::optional<std::string> hostASCII(std::string_view host);

/// Whether Caddy's host matcher with the one pattern `pattern` admits a
/// request whose Host header is `host` (a port is dropped as Caddy drops
/// it). Letter case never counts; a label "*" stands for exactly one label;
/// any other "*" is a literal. Under kCurrent the pattern is converted with
/// hostASCII first, and a pattern it cannot convert admits nothing.
/// A placeholder ("{...}") is compared as written: callers treat it as
/// unknown.
bool caddyHostMatch(std::string_view pattern, std::string_view host,
                    MatchRules rules);

/// The key Caddy files an exact host name under: converted under kCurrent,
/// then lower-cased (Unicode letters too). Two names a request cannot tell
/// apart have one key; Caddy refuses a host list in which two names share
/// one. A name hostASCII cannot convert is its own lower-cased text.
std::string hostKey(std::string_view name, MatchRules rules);

/// Whether two site names are one to Caddy: a request for either reaches a
/// route written for the other. Under kCurrent "bücher.test" and
/// "xn--bcher-kva.test" are one; under kCaddy26 they are not. Wildcards
/// compare as names ("*.a.test" is the name "*.a.test", not a pattern).
bool sameName(std::string_view a, std::string_view b, MatchRules rules);

/// True when a Caddy that converts host patterns would have refused a host
/// list holding `hosts`: a name hostASCII cannot convert, or two names that
/// are one once converted but not as written. Such a list, read back from a
/// running Caddy, shows that it follows kCaddy26; no loaded list shows the
/// converse.
bool refusedWhenConverted(const std::vector<std::string_view>& hosts);

/// One host matcher's list, provisioned once as Caddy provisions it: names
/// converted (kCurrent); a list of more than 100 finds exact names by a hash
/// lookup (lower-cased under kCurrent, as written under kCaddy26) and
/// compares only its wildcards and placeholders one by one, as Caddy's
/// large-list path does. Build and memory linear in the list, each test in
/// the wildcards' count.
class HostMatcher {
 public:
  HostMatcher(const std::vector<std::string_view>& patterns, MatchRules rules);

  /// Whether the list admits a request whose Host header is `host`.
  bool admits(std::string_view host) const;
  /// Whether some pattern holds a placeholder, so an answer may depend on
  /// the request beyond its host.
  bool hasPlaceholder() const { return hasPlaceholder_; }

 private:
  MatchRules rules_;
  bool large_ = false;
  bool hasPlaceholder_ = false;
  std::vector<std::string> patterns_;      // small list: every provisioned form
  std::unordered_set<std::string> exact_;  // large list: exact names
  std::vector<std::string> fuzzy_;  // large list: wildcards and placeholders
};

}  // namespace routelark

#endif  // ROUTELARK_CADDY_MATCH_H_
