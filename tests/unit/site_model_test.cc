// The site model: its walks, lookups, inspection texts, the new-site
// placement and the routes write-back, on small fixtures and against a
// recording fake admin API.
#include "site_model.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "auth_ops.h"
#include "fileserver.h"
#include "path_routes.h"
#include "routes_handler.h"
#include "site_modify.h"
#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// Each row is checked twice against one want: by asking the route itself, and by looking the
// domain up in a server that holds just this route. The rows pin down what naming means: a later
// host or a later match entry counts as much as the first, letter case is ignored, and a wildcard
// is compared as plain text, so *.test is found under its own name but not under d.test.
TEST(SiteModel, SiteRouteNamesTheDomainAnywhere) {
  struct Case {
    const char* name;
    std::string route;
    std::string domain;
    bool want;
  };
  const std::vector<Case> cases = {
      {"first host", R"({"match":[{"host":["d.test"]}]})", "d.test", true},
      {"later host", R"({"match":[{"host":["x.test","d.test"]}]})", "d.test",
       true},
      {"second match entry",
       R"({"match":[{"host":["x.test"]},{"host":["d.test"]}]})", "d.test",
       true},
      {"case differs", R"({"match":[{"host":["D.Test"]}]})", "d.test", true},
      {"a wildcard only covers it", R"({"match":[{"host":["*.test"]}]})",
       "d.test", false},
      {"the wildcard by its own name", R"({"match":[{"host":["*.test"]}]})",
       "*.test", true},
      {"empty host list", R"({"match":[{"host":[]}]})", "d.test", false},
      {"host is a string", R"({"match":[{"host":"d.test"}]})", "d.test", false},
      {"match entry not an object", R"({"match":["d.test"]})", "d.test", false},
      {"path route is nobody's", R"({"match":[{"path":["/a/*"]}]})", "/a/*",
       false},
      {"escaped host", R"({"match":[{"host":["\u0064.test"]}]})", "d.test",
       true},
      {"unicode host", "{\"match\":[{\"host\":[\"b\u00FCcher.test\"]}]}",
       "b\u00FCcher.test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namesHost(J(c.route), c.domain), c.want);
    // As large configurations hold it: not built yet, read from its bytes.
    json::Value tree =
        json::parseDeferred(R"({"apps":{"http":{"servers":{"s":{"routes":[)" +
                                c.route + "]}}}}}",
                            true)
            .value();
    EXPECT_EQ(findSite(tree, c.domain).has_value(), c.want);
  }
}

// The fixture mixes a bare string, a wildcard block with a route nested in its subroute, and a
// route with two names. The lookup has to step over the non-object, go down into the subroute and
// compare names without regard to case.
TEST(SiteModel, LookupFindsNestedNamesAndSkipsNothingItNeeds) {
  json::Value tree = configTree(
      R"(["x",{"match":[{"host":["*.corp.test"]}],"handle":[{"handler":"subroute","routes":[
        {"match":[{"host":["wiki.corp.test"]}],"handle":[{"handler":"static_response"}]}]}]},
        {"match":[{"host":["a.test","WWW.a.test"]}]}])");
  std::optional<Site> wiki = findSite(tree, "wiki.corp.test");
  ASSERT_TRUE(wiki);
  // The site's own route is the nested one that names wiki.corp.test, not the *.corp.test block
  // around it. An edit made through the outer route would also hit the other names the wildcard
  // serves.
  ASSERT_EQ(wiki->ownRoutes().size(), 1u);
  EXPECT_EQ(C((*wiki->ownRoutes().front())["match"]),
            R"([{"host":["wiki.corp.test"]}])");
  std::optional<Site> www = findSite(tree, "www.a.test");
  ASSERT_TRUE(www);
  EXPECT_EQ(www->places.front().server, "srv0");
  EXPECT_EQ(otherNames(*www->ownRoutes().front(), "www.a.test"),
            std::vector<std::string>{"a.test"});
  EXPECT_EQ(alsoServes({"a.test", "b.test"}), " (also serves: a.test, b.test)");
  EXPECT_EQ(alsoServes({}), "");
  EXPECT_FALSE(findSite(tree, "none.test"));
  // An empty domain, a null tree and an apps value that is an array are plain misses, not errors.
  // FailedLookupsWriteNothing depends on the first: a call without a domain argument has to end in
  // "site not found: ".
  EXPECT_FALSE(findSite(tree, ""));
  json::Value null;
  EXPECT_FALSE(findSite(null, "d.test"));
  json::Value noApps = J(R"({"apps":[]})");
  EXPECT_FALSE(findSite(noApps, "d.test"));
}

// A large configuration is read with its routes unbuilt, and the lookup
// passes over most of them by their bytes alone: it must find the very route
// a tree built whole gives, and write the same bytes back.
TEST(SiteModel, LookupInALargeConfigurationMatchesABuiltTree) {
  // The routes are named x0.test to x799.test except for 300, 500 and 700, which carry the
  // spellings that a comparison of raw bytes would miss or take in the wrong order.
  std::string routes = "[";
  for (int i = 0; i < 800; ++i) {
    std::string host = "x" + std::to_string(i) + ".test";
    if (i == 300)
      host = R"(\u0064.test)";  // d.test, escaped
    if (i == 500)
      host = "E.TEST";  // before e.test: Caddy ignores the letter case
    if (i == 700)
      host = "e.test";
    // Other routes name the domains in strings that are not hosts; E.TEST's
    // route names e.test nowhere else.
    std::string body = i % 7 == 0 || i == 500 ? "d.test" : "e.test";
    // Worked through: route 300 gets the body e.test (300 % 7 is 6), while 500 and 700 get d.test.
    // Both domains therefore turn up in many routes as a body only, and a search that stopped at
    // the first matching bytes would take route 0 for d.test.
    routes += (i > 0 ? "," : "") + std::string(R"({"handle":[{"body":")") +
              body + R"(","handler":"static_response"},)" + kProxy +
              R"(],"match":[{"host":[")" + host + R"("]}]})";
  }
  routes += "]";
  const std::string text = configWith(routes);
  // Guards the fixture itself: if someone shortens the routes until the text falls below the
  // threshold, the test stops here and does not go on to compare two trees that may both have been
  // built whole.
  ASSERT_GE(text.size(), json::kDeferFromBytes);
  // The four names cover an escaped host, a query in a third spelling that fits both E.TEST and
  // e.test, an ordinary name near the front, and a name found nowhere, for which both trees must
  // miss.
  for (const char* domain : {"d.test", "E.test", "x5.test", "none.test"}) {
    SCOPED_TRACE(domain);
    json::Value built = json::parseDirect(text, true).value();
    json::Value unbuilt = json::parseFirstObject(std::string(text)).value();
    std::optional<Site> want = findSite(built, domain);
    std::optional<Site> got = findSite(unbuilt, domain);
    // An assertion, because the code below tests only want before it dereferences both. Once the
    // two are known to be set or unset together, that single test is enough.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want)
      continue;
    EXPECT_EQ(got->places.front().server, want->places.front().server);
    json::Value* gotRoutes = got->places.front().routes;
    json::Value* wantRoutes = want->places.front().routes;
    // The routes live in two separate trees, so their addresses cannot be compared. Subtracting
    // the start of each array turns them into indexes, which must agree.
    EXPECT_EQ(got->ownRoutes().front() - gotRoutes->arr().data(),
              want->ownRoutes().front() - wantRoutes->arr().data());
    // The static_response answers first: no proxy is reached.
    EXPECT_FALSE(updateUpstreamIn(*want, "B:2").ok());
    // Removal edits the arrays in place, so the two array pointers taken above still serve for the
    // comparison. That comparison also covers the hundreds of routes the lookup had no reason to
    // build: they must come out the same as in the built tree.
    removeName(*want);
    removeName(*got);
    EXPECT_EQ(C(*gotRoutes), C(*wantRoutes));
  }
}

// Caddy's own matching rules, request by request.
TEST(Resolver, HostAndPathPatterns) {
  struct Case {
    const char* pattern;
    const char* value;
    bool want;
  };
  // A star stands for exactly one label. Against *.corp.test, wiki.corp.test has one label in its
  // place and matches, a.b.corp.test has two and corp.test has none, so both fail. Two stars cover
  // two labels, as *.*.test does for a.b.test.
  const std::vector<Case> hosts = {
      {"a.test", "A.TEST", true},
      {"*.corp.test", "wiki.corp.test", true},
      {"*.corp.test", "a.b.corp.test", false},
      {"*.corp.test", "corp.test", false},
      {"*.*.test", "a.b.test", true},
      {"a.test", "b.test", false},
  };
  for (const Case& c : hosts) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.value);
    EXPECT_EQ(hostMatches(c.pattern, c.value), c.want);
  }
  const std::vector<Case> paths = {
      {"/api/*", "/api/x", true},      {"/api/*", "/api", false},
      {"/api/*", "/API/x", true},      {"/api*", "/api-docs", true},
      {"*.php", "/x/index.php", true}, {"*/admin/*", "/a/admin/b", true},
      {"/a/*/c", "/a/b/c", true},      {"/a/*/c", "/a/b/d/c", false},
      {"/exact", "/exact", true},      {"/exact", "/exact/", false},
      {"*", "/anything", true},        {"/api/*", "//api//x", true},
  };
  for (const Case& c : paths) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.value);
    EXPECT_EQ(pathMatches(c.pattern, c.value), c.want);
  }
}

// The handlers one request runs through, shaped as the Caddyfile adapter
// writes them: "kind" per handler (a proxy by its dial, a static response
// by its body), "!" when the answer depends on a matcher named after it.
std::string chainText(const json::Value& tree, const std::string& host,
                      const std::string& path) {
  // The result is expected to hold at least one chain even when no route takes the request, since
  // front() on an empty vector is undefined. The case of two labels under a one-label wildcard
  // relies on this and expects an empty text.
  std::vector<Chain> all = resolveAll(tree, requestFor(host, path));
  const Chain& c = all.front();
  std::string out;
  for (const Step& s : c.steps) {
    // Assumption steps are skipped before the handler pointer is dereferenced; the matcher they
    // hang on is reported once, at the end of the text.
    if (s.kind == Step::Kind::kAssume)
      continue;
    const json::Value& h = *s.handler;
    std::string kind = h["handler"].asString();
    // Only the first upstream is read, so a fixture proxy without upstreams would index an empty
    // array here. Printing the dial instead of the handler name lets a case tell which of several
    // proxies was reached.
    if (kind == "reverse_proxy")
      kind = h["upstreams"].asArray()[0]["dial"].asString();
    if (kind == "static_response")
      kind = "'" + h["body"].asString() + "'";
    out += (out.empty() ? "" : " ") + kind;
  }
  // More than one chain means that a matcher could not be decided from host and path alone. The
  // text then shows the first chain plus that matcher's name, as in "headers e:1 !remote_ip"; with
  // an empty chain the mark stands without a leading blank.
  if (all.size() > 1)
    out += (out.empty() ? "!" : " !") + c.dependsOn;
  return out;
}

// The chain on a built tree; a tree read from bytes, whose routes the
// resolver may pass over by their bytes alone, must give the same.
std::string chainOf(const std::string& routes, const std::string& host,
                    const std::string& path) {
  std::string built = chainText(J(routes), host, path);
  Result<json::Value> unbuilt = json::parseDeferred(routes, true);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded and
  // the branch below keeps a failed parse from being dereferenced.
  EXPECT_TRUE(unbuilt.ok());
  if (unbuilt.ok()) {
    EXPECT_EQ(chainText(*unbuilt, host, path), built) << "read from bytes";
  }
  // The built tree's text is returned, so the caller's one expected string judges both readings:
  // this function has already compared the deferred one with it.
  return built;
}

TEST(Resolver, RequestToChain) {
  // Here hosts is a comma-separated list of names already in quotes, and routes is a whole JSON
  // array; both are pasted in as they are. The terminal flag ends the request after the site's
  // block, so a site whose handlers give no answer still does not fall through to the routes
  // behind it.
  auto site = [](const std::string& hosts, const std::string& routes) {
    return R"({"match":[{"host":[)" + hosts +
           R"(]}],"handle":[{"handler":"subroute","routes":)" + routes +
           R"(}],"terminal":true})";
  };
  auto rp = [](const std::string& dial) {
    return R"({"handler":"reverse_proxy","upstreams":[{"dial":")" + dial +
           R"("}]})";
  };
  // The body is pasted in unescaped, so it must not hold quotes or backslashes. chainText prints
  // it in single quotes, which keeps a body apart from a dial or a handler name.
  auto body = [](const std::string& b) {
    return R"({"handler":"static_response","body":")" + b + R"("})";
  };
  const std::string shared =
      "[" +
      site(R"("a.test","www.a.test")",
           R"([{"handle":[{"handler":"encode"}]},{"handle":[)" + rp("a:1") +
               "]}]") +
      R"(,{"handle":[)" + body("catch-all") + "]}]";
  // handle /api/* { reverse_proxy } handle { try_files; file_server }
  const std::string handles =
      "[" +
      site(
          R"("h.test")",
          R"([{"group":"group2","match":[{"path":["/api/*"]}],"handle":[{"handler":"subroute","routes":[{"handle":[)" +
              rp("api:1") +
              R"(]}]}]},{"group":"group2","handle":[{"handler":"subroute","routes":[{"match":[{"file":{"try_files":["{http.request.uri.path}","/index.html"]}}],"handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]},{"handle":[{"handler":"file_server"}]}]}]}])") +
      "]";
  // *.corp.test { @wiki host wiki.corp.test; handle @wiki {...}; handle {...} }
  const std::string wildcard =
      "[" +
      site(
          R"("*.corp.test")",
          R"([{"group":"g","match":[{"host":["wiki.corp.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":[)" +
              rp("wiki:1") +
              R"(]}]}]},{"group":"g","handle":[{"handler":"subroute","routes":[{"handle":[)" +
              body("other") + "]}]}]}]") +
      "]";
  // The first route guards one path only, the second applies to everything, and the third needs a
  // header that a plain GET does not carry. For /admin/x the chain is therefore authentication,
  // headers, g:1, and for / it is headers, g:1; the ws:1 proxy must not show up in either.
  const std::string guarded =
      "[" +
      site(
          R"("g.test")",
          R"([{"match":[{"path":["/admin/*"]}],"handle":[{"handler":"authentication"}]},{"handle":[{"handler":"headers"}]},{"match":[{"header":{"Connection":["*Upgrade*"]}}],"handle":[)" +
              rp("ws:1") + R"(]},{"handle":[)" + rp("g:1") + "]}]") +
      "]";
  // Neither remote_ip nor expression can be decided for a made-up request. The first chain takes
  // both routes as matching, giving "headers e:1", and the name reported is remote_ip, the first
  // matcher left open, although the proxy itself sits behind the expression.
  const std::string unknown =
      "[" +
      site(
          R"("u.test")",
          R"([{"match":[{"remote_ip":{"ranges":["10.0.0.0/8"]}}],"handle":[{"handler":"headers"}]},{"match":[{"expression":"{method} == 'GET'"}],"handle":[)" +
              rp("e:1") + R"(]},{"handle":[)" + rp("u:1") + "]}]") +
      "]";
  const std::string notPath =
      "[" +
      site(
          R"("n.test")",
          R"([{"match":[{"not":[{"path":["/public/*"]}]}],"handle":[{"handler":"authentication"}]},{"handle":[)" +
              rp("n:1") + "]}]") +
      "]";
  // handle_path /static/* strips its prefix; php_fastcgi rewrites behind a
  // file matcher, so what its *.php route sees is unknown.
  const std::string stripped =
      "[" +
      site(
          R"("s.test")",
          R"([{"match":[{"path":["/static/*"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"rewrite","strip_path_prefix":"/static"}]},{"match":[{"path":["/static/*"]}],"handle":[)" +
              body("still prefixed") + R"(]},{"handle":[)" + body("files") +
              "]}]}]}]") +
      "]";
  // The request for / does not end in .php, yet the expected chain reaches php:9000. After a
  // rewrite that may have run, the old path proves nothing, and a path matcher behind it must not
  // be used to rule a route out.
  const std::string php =
      "[" +
      site(
          R"("p.test")",
          R"([{"handle":[{"handler":"vars","root":"/srv"}]},{"match":[{"file":{"try_files":["{http.request.uri.path}","index.php"]}}],"handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]},{"match":[{"path":["*.php"]}],"handle":[)" +
              rp("php:9000") + "]}]") +
      "]";
  // A terminal route ends the request even without a responder; a group
  // taken by a route whose matcher is unknown leaves its rivals unknown.
  const std::string terminal =
      R"([{"handle":[{"handler":"headers"}],"terminal":true},{"handle":[)" +
      rp("late:1") + "]}]";
  // Routes sharing a group exclude one another, and the first that matches wins. If remote_ip
  // holds, g:1 is skipped, so the first chain is "headers" alone; if it does not, g:1 answers.
  // Hence the mark for an open matcher.
  const std::string grouped =
      R"([{"group":"g","match":[{"remote_ip":{"ranges":["10.0.0.0/8"]}}],"handle":[{"handler":"headers"}]},{"group":"g","handle":[)" +
      rp("g:1") + "]}]";
  // Routes in front of a.test whose bytes look like another host's but
  // that take it all the same, or may.
  auto before = [&](const std::string& route) {
    // The plain a.test route stands behind the one under test. A result of a:1 thus means that the
    // front route was passed over, and any other dial means that it took the request.
    return "[" + route + R"(,{"match":[{"host":["a.test"]}],"handle":[)" +
           rp("a:1") + "]}]";
  };
  const std::string escapedName = before(
      R"({"match":[{"host":["a\u002etest"]}],"handle":[)" + rp("esc:1") + "]}");
  const std::string escapedKey = before(
      R"({"match":[{"host":["b.test"],"ho\u0073t":["a.test"]}],"handle":[)" +
      rp("key:1") + "]}");
  // The escaped key spells "match" once more, with an empty list. It replaces the first, and a
  // route whose match list is empty takes every request, so mk:1 answers.
  const std::string escapedMatch =
      before(R"({"match":[{"host":["b.test"]}],"m\u0061tch":[],"handle":[)" +
             rp("mk:1") + "]}");
  const std::string lastHostWins =
      before(R"({"match":[{"host":["b.test"],"host":["A.test"]}],"handle":[)" +
             rp("last:1") + "]}");
  const std::string lastMatchWins =
      before(R"({"match":[{"host":["b.test"]}],"match":[],"handle":[)" +
             rp("lm:1") + "]}");
  // The reverse of the case above: the name that fits comes first and is replaced by b.test. A
  // scan that stopped at the first host list would wrongly take the request; the right answer is
  // a:1.
  const std::string firstHostOnly = before(
      R"({"match":[{"host":["A.test"]}],"match":[{"host":["b.test"]}],"handle":[)" +
      rp("fm:1") + "]}");
  // Match entries are alternatives, while the matchers within one entry must all hold. The second
  // entry names no host and so accepts any: /x goes to path:1 although the first entry is for
  // b.test, and / falls through to a:1.
  const std::string entryWithoutHost =
      before(R"({"match":[{"host":["b.test"]},{"path":["/x*"]}],"handle":[)" +
             rp("path:1") + "]}");
  // An entry without matchers accepts everything, so a non-fitting host in its neighbour is no
  // reason to pass the route over.
  const std::string hostlessEntry = before(
      R"({"match":[{"host":["b.test"]},{}],"handle":[)" + rp("any:1") + "]}");
  // Blanks and a newline stand between the tokens, so a byte scan cannot rely on the compact form
  // that the other fixtures use. The name is covered by the second host, *.TEST, once letter case
  // is ignored.
  const std::string spaced = before(
      " {\n \"match\" : [ { \"host\" : [ \"b.test\" , \"*.TEST\" ] } ] ,"
      " \"handle\" : [ " +
      rp("sp:1") + " ] } ");
  // A placeholder gets its value in the running server, so the host may or may not fit. The route
  // can be neither taken for certain nor dropped, which gives "ph:1 !host".
  const std::string placeholder = before(
      R"({"match":[{"host":["{env.HOST}"]}],"handle":[)" + rp("ph:1") + "]}");
  // The text passed on holds two routes, not one. Both mention a.test where it is no host list: as
  // bare entries of match, and as a string instead of an array. Neither may take the request.
  const std::string nonObjects =
      before(R"({"match":[null,"a.test",["a.test"]],"handle":[)" + rp("no:1") +
             "]},{\"match\":[{\"host\":\"a.test\"}],\"handle\":[" +
             rp("str:1") + "]}");
  // Refused for a.test on every count: b.test is another name, *.a.test needs one more label in
  // front, and an empty host list matches nothing. For x.a.test the wildcard's label is there, and
  // b:1 answers.
  const std::string refused = before(
      R"({"match":[{"host":["b.test","*.a.test"]},{"host":[]}],"handle":[)" +
      rp("b:1") + "]}");
  struct Case {
    const char* name;
    // A reference, to avoid copying the long texts into each row. It must be bound to one of the
    // named strings above; an expression such as before(...) written straight into a row would
    // leave it dangling after the initialisation.
    const std::string& routes;
    std::string host, path, want;
  };
  // One row asks for the wildcard by its own name. The inner matcher for wiki.corp.test cannot be
  // settled then, because *.corp.test stands for that host and others too, so the row expects
  // "wiki:1 !host" where the concrete names get a definite answer.
  const std::vector<Case> cases = {
      {"a stripped prefix is gone for later matchers", stripped, "s.test",
       "/static/x", "rewrite 'files'"},
      {"a rewrite that may run makes later paths unknown", php, "p.test", "/",
       "vars rewrite php:9000 !file"},
      {"first name", shared, "a.test", "/", "encode a:1"},
      {"second name, other case", shared, "WWW.A.test", "/x", "encode a:1"},
      {"another host falls through", shared, "b.test", "/", "'catch-all'"},
      {"handle group: the api block", handles, "h.test", "/api/x", "api:1"},
      {"handle group: the other block passes an unknown rewrite", handles,
       "h.test", "/x", "rewrite file_server !file"},
      {"wildcard's inner host", wildcard, "wiki.corp.test", "/", "wiki:1"},
      {"wildcard's own name", wildcard, "*.corp.test", "/", "wiki:1 !host"},
      {"another label", wildcard, "x.corp.test", "/", "'other'"},
      {"two labels are no match", wildcard, "a.b.corp.test", "/", ""},
      {"path-only guard runs for its path", guarded, "g.test", "/admin/x",
       "authentication headers g:1"},
      {"and not elsewhere; no Upgrade header on a plain GET", guarded, "g.test",
       "/", "headers g:1"},
      {"a pass-only unknown route does not decide", unknown, "u.test", "/",
       "headers e:1 !remote_ip"},
      {"not: path", notPath, "n.test", "/", "authentication n:1"},
      {"terminal", terminal, "t.test", "/", "headers"},
      {"an unknown group member", grouped, "t.test", "/", "headers !remote_ip"},
      {"not: path, the excluded part", notPath, "n.test", "/public/a", "n:1"},
      {"an escaped host name", escapedName, "a.test", "/", "esc:1"},
      {"an escaped matcher name, the last host", escapedKey, "a.test", "/",
       "key:1"},
      {"an escaped match name, the last match", escapedMatch, "a.test", "/",
       "mk:1"},
      {"the last of repeated host matchers", lastHostWins, "a.test", "/",
       "last:1"},
      {"the last of repeated matches", lastMatchWins, "a.test", "/", "lm:1"},
      {"an earlier match that is replaced", firstHostOnly, "a.test", "/",
       "a:1"},
      {"an entry without a host matcher", entryWithoutHost, "a.test", "/x",
       "path:1"},
      {"...that refuses the path", entryWithoutHost, "a.test", "/", "a:1"},
      {"an empty entry", hostlessEntry, "a.test", "/", "any:1"},
      {"blanks between tokens, a wildcard in another case", spaced, "a.test",
       "/", "sp:1"},
      {"a placeholder", placeholder, "a.test", "/", "ph:1 !host"},
      {"entries that are no objects, a host that is no list", nonObjects,
       "a.test", "/", "a:1"},
      {"every entry refuses", refused, "a.test", "/", "a:1"},
      {"...but a wildcard's label", refused, "x.a.test", "/", "b:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chainOf(c.routes, c.host, c.path), c.want);
  }
}

// The server name becomes one segment of a URL path, so characters that would end or split it are
// percent-encoded. In "my srv?#%" the blank becomes %20, the question mark %3F, the hash %23 and
// the percent sign itself %25.
TEST(SiteModel, ServerNamesInConfigurationPaths) {
  EXPECT_EQ(routesPath("srv0").value(), "apps/http/servers/srv0/routes");
  EXPECT_EQ(routesPath("my srv?#%").value(),
            "apps/http/servers/my%20srv%3F%23%25/routes");
  EXPECT_EQ(routesPath("A-z_0.9~").value(),
            "apps/http/servers/A-z_0.9~/routes");
  // Encoding works byte by byte: the two UTF-8 bytes C3 and A9 of one letter give %C3%A9.
  EXPECT_EQ(routesPath("\xC3\xA9+&").value(),
            "apps/http/servers/%C3%A9%2B%26/routes");
  // Only the exact names "." and ".." are refused as path steps; three dots are an ordinary name.
  EXPECT_EQ(routesPath("...").value(), "apps/http/servers/.../routes");
  // These names are refused outright, not encoded. The message has to repeat the name and give the
  // rule, since the user can do nothing but rename the server.
  for (const char* bad : {"a/b", "/", ".", "..", ""}) {
    SCOPED_TRACE(bad);
    Result<std::string> p = routesPath(bad);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(),
              "server name \"" + std::string(bad) +
                  "\" cannot be edited through Caddy's admin API: a name "
                  "holding \"/\", and the names \".\", \"..\" and \"\", "
                  "have no configuration path");
  }
}

TEST(SiteEdits, FileRootChangesOnlyTheSitesOwnRoot) {
  struct Case {
    const char* name;
    std::string routes;
    std::string want;  // the routes afterwards
  };
  // The route sets no root of its own, so in the second case its root comes from a vars route
  // without a matcher that applies to other hosts as well. Changing that one would move their
  // files too.
  const std::string files =
      R"({"handle":[{"handler":"file_server"}],"match":[{"host":["f.test"]}]})";
  // The three rows show where the new root goes: to the file server's own root if it has one, else
  // to a vars root inside the site, else to a new root on the file server. In the third row the
  // vars root stays /a, because the file server's own value is the one in effect.
  const std::vector<Case> cases = {
      {"the vars root in the site",
       R"([{"handle":[{"handler":"vars","root":"/a"},{"handler":"file_server"}],"match":[{"host":["f.test"]}]}])",
       R"([{"handle":[{"handler":"vars","root":"/n"},{"handler":"file_server"}],"match":[{"host":["f.test"]}]}])"},
      {"a vars root every site shares stays; the file server gets its own",
       R"([{"handle":[{"handler":"vars","root":"/a"}]},)" + files + "]",
       R"([{"handle":[{"handler":"vars","root":"/a"}]},{"handle":[{"handler":"file_server","root":"/n"}],"match":[{"host":["f.test"]}]}])"},
      {"the file server's own root",
       R"([{"handle":[{"handler":"vars","root":"/a"},{"handler":"file_server","root":"/b"}],"match":[{"host":["f.test"]}]}])",
       R"([{"handle":[{"handler":"vars","root":"/a"},{"handler":"file_server","root":"/n"}],"match":[{"host":["f.test"]}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The site found below points into this tree, so the tree has to outlive it and is kept as a
    // named variable. The edit is then read back through the same pointers.
    json::Value tree = configTree(c.routes);
    std::optional<Site> site = findSite(tree, "f.test");
    ASSERT_TRUE(site);
    ASSERT_TRUE(updateRootIn(*site, "/n").ok());
    EXPECT_EQ(C(*site->places.front().routes), C(J(c.want)));
  }
}

TEST(SiteInspection, RecordsAndListText) {
  json::Value tree = J(R"({"apps":{"http":{"servers":{
    "a":{"routes":[)" + kSite +
                       R"(,
      {"match":[{"host":["one.test"]},{"host":["two.test","x"]}],"handle":[
        {"handler":"authentication"},
        {"handler":"reverse_proxy","upstreams":[{"dial":""},{"dial":"B:2"},{"dial":"B:2"},"x"]}]},
      {"match":[{"host":[7]}],"handle":[{"handler":"vars"},{"handler":"file_server"}]},
      {"match":[{"path":["/p/*"]}]}, 3]},
    "b":{"routes":"not an array"}}}}})");
  // Four records come out of two servers: d.test from the shared fixture, and one for each of the
  // three names in the second route. The numeric host, the path-only route, the bare 3 and the
  // server whose routes are a string add none and must not stop the walk.
  std::vector<SiteRecord> sites = extractSitesFromConfig(tree);
  ASSERT_EQ(sites.size(), 4u);
  EXPECT_EQ(sites[1].domain, "one.test");
  EXPECT_EQ(sites[2].domain, "two.test");
  EXPECT_EQ(sites[3].domain, "x");
  // The proxy lists four upstreams, but the text shows just [B:2]: the empty dial and the entry
  // that is no object are left out, and the repeated dial appears once.
  EXPECT_EQ(
      siteListText(sites),
      "\U0001F4CD d.test\n   \u2192 [A:1]\n\n"
      "\U0001F4CD one.test\n   \u2192 [B:2]\n   \U0001F512 Auth enabled\n\n"
      "\U0001F4CD two.test\n   \u2192 [B:2]\n   \U0001F512 Auth enabled\n\n"
      "\U0001F4CD x\n   \u2192 [B:2]\n   \U0001F512 Auth enabled\n\n");
  EXPECT_EQ(siteListText({}), "No sites configured\n");
  EXPECT_EQ(statusText(sites), "\u2705 Caddy running (4 sites configured)");
  // Listing can fail as a whole, so the status text takes a result, and the error's words become
  // part of the message.
  EXPECT_EQ(statusText(Result<std::vector<SiteRecord>>(Error{"down"})),
            "\u274C Caddy unreachable: down");
  EXPECT_TRUE(extractSitesFromConfig(json::Value()).empty());
}

// What get_site and list_sites show: what Caddy can reach for the name.
std::vector<std::string> upstreamsOf(json::Value& tree, const std::string& name,
                                     bool* auth = nullptr) {
  std::optional<Site> site = findSite(tree, name);
  // The failure is recorded here and an empty list returned, since a function with a return value
  // cannot assert. In that case the caller's auth flag keeps its old value.
  EXPECT_TRUE(site) << name;
  if (!site)
    return {};
  SiteRecord rec;
  describeSite(*site, rec);
  if (auth != nullptr)
    *auth = rec.hasAuth;
  return rec.upstreams;
}

TEST(SiteInspection, UpstreamsAtAnyDepthForTheSitesHost) {
  json::Value tree = configTree("[" + kSite + "]");
  std::optional<Site> site = findSite(tree, "d.test");
  ASSERT_TRUE(site);
  // Both path routes are added to a site that already proxies to A:1, and the second of them dials
  // A:1 as well. The expected list of U:2 and A:1 thus shows the order and the dropped repeat at
  // once.
  ASSERT_TRUE(insertPathRoute(*site, "/api", "U:2").ok());
  ASSERT_TRUE(insertPathRoute(*site, "/b", "A:1").ok());
  // Starts as true so that the later check proves the flag was really written: with false as the
  // start value, an untouched flag would pass as well.
  bool auth = true;
  EXPECT_EQ(upstreamsOf(tree, "d.test", &auth),
            (std::vector<std::string>{"U:2", "A:1"}))
      << "in configuration order, each once";
  EXPECT_FALSE(auth);
  // The route is looked up afresh and taken by reference, so that the inserted handler lands in
  // the tree itself. It goes in front of the existing handlers, where a request meets it before
  // the proxy.
  json::Value& route = *findSite(tree, "d.test")->ownRoutes().front();
  route.find("handle")->arr().insert(
      route.find("handle")->arr().begin(),
      authenticationHandler(json::Value::object()));
  upstreamsOf(tree, "d.test", &auth);
  EXPECT_TRUE(auth);
  // A wildcard block's inner route serves its own host, and the block's
  // name stands for it too.
  json::Value wild = configTree(
      R"([{"match":[{"host":["*.c.test"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"host":["w.c.test"]}],"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"w:1"}]}]},{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"o:1"}]}]}]}]}])");
  EXPECT_EQ(upstreamsOf(wild, "*.c.test"),
            (std::vector<std::string>{"w:1", "o:1"}));
  // Asked for the inner name, the proxy for w.c.test answers first and the block's fallback o:1 is
  // not reached. Asked for the wildcard, as above, both count, because some of its hosts take one
  // route and some the other.
  EXPECT_EQ(upstreamsOf(wild, "w.c.test"), std::vector<std::string>{"w:1"});
}

TEST(SiteInspection, SiteText) {
  SiteRecord rec;
  rec.domain = "d.test";
  rec.server = "srv0";
  // An empty record prints its upstreams as [] but its handlers as null. The two spellings are
  // part of the expected text, so filling the handlers with an empty array would change the
  // output.
  EXPECT_EQ(siteText(rec),
            "Domain: d.test\nServer: srv0\nUpstreams: []\nAuth: "
            "false\nHandlers: null\n");
  rec.handlers.push_back(J(R"({"handler":"vars","root":"<"})"));
  rec.upstreams = {"a", "b"};
  rec.hasAuth = true;
  EXPECT_EQ(siteText(rec),
            "Domain: d.test\nServer: srv0\nUpstreams: [a b]\nAuth: "
            "true\nHandlers: [\n  {\n"
            "    \"handler\": \"vars\",\n    \"root\": \"\\u003c\"\n  }\n]\n");
}

TEST_F(SiteEditTest, WriteBackSendsTheWholeArrayOfOneServerUnderIfMatch) {
  // The route for another host and the bare string are there to be carried along. The write
  // replaces the server's entire routes array, so whatever the tool failed to send back would be
  // lost.
  serveConfig(configWith(
      R"([{"match":[{"host":["z.test"]}],"n":1.0},"keep me",)" + kSite + "]"));
  Reply r = call("update_upstream", R"({"domain":"d.test","upstream":"N:2"})");
  EXPECT_EQ(r.text, "\u2705 Updated d.test \u2192 N:2");
  Recorded w = onlyWrite();
  EXPECT_EQ(w.method, "PATCH");
  EXPECT_EQ(w.path, kRoutesPath);
  EXPECT_EQ(w.ifMatch, kEtag);
  // The body is written anew from the parsed tree and is not a patched copy of the text: 1.0 comes
  // back as 1, and the only change in meaning is the dial N:2.
  EXPECT_EQ(
      w.body,
      R"([{"match":[{"host":["z.test"]}],"n":1},"keep me",{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"N:2"}]}]}]}],"match":[{"host":["d.test"]}],"terminal":true}])");
}

TEST_F(SiteEditTest, FailedLookupsWriteNothing) {
  // The site d.test exists but serves files, so the proxy tools get past the lookup and fail at
  // the next step. That separates "site not found" from "no reverse proxy found".
  serveConfig(configWith(
      R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"vars"},{"handler":"file_server"}]}])"));
  struct Case {
    const char* tool;
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"update_upstream", R"({"domain":"none.test"})",
       "site not found: none.test"},
      {"update_upstream", R"({"domain":"d.test","upstream":"x"})",
       "no reverse proxy found for: d.test"},
      {"add_request_header", R"({"domain":"d.test","header":"X","value":"1"})",
       "no reverse proxy found for: d.test"},
      {"add_response_header", R"({"domain":"none.test","header":"X"})",
       "site not found: none.test"},
      {"remove_site", "{}", "site not found: "},
      {"get_site", R"({"domain":"none.test"})", "site not found: none.test"},
      {"get_site_routes", "{}", "site not found: "},
      {"remove_path_route", R"({"domain":"d.test","path":"/a"})",
       "site or path not found: d.test/a"},
      {"add_basic_auth",
       R"({"domain":"none.test","username":"u","password":"p"})",
       "site not found: none.test"},
      {"remove_basic_auth", R"({"domain":"none.test"})",
       "site not found: none.test"},
      {"update_file_root", R"({"domain":"*.bad"})",
       "file server not found for: *.bad"},
      {"update_file_root", R"({"domain":"other.test"})",
       "file server not found for: other.test"},
      {"add_wip_environment", R"({"project":"p","port":1})",
       "site not found: wip.localhost"},
  };
  // The last row expects wip.localhost, the answer with REVIEW_DOMAIN unset. A value inherited
  // from the developer's shell must not reach the calls, so this has to come before the loop.
  unsetenv("REVIEW_DOMAIN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Reply r = call(c.tool, c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.error);
  }
  // Checked once after the loop: the rows share one fake admin, so a write by any of them would
  // show up here.
  EXPECT_TRUE(wroteNothing());
}

TEST_F(SiteEditTest, RefusedWriteBackIsTheToolError) {
  serveConfig(configWith("[" + kSite + "]"));
  admin.on(
      "PATCH", kRoutesPath,
      {412,
       "{\"error\":\"If-Match header did not match current config hash\"}\n"});
  Reply r = call("add_response_header",
                 R"({"domain":"d.test","header":"X","value":"1"})");
  EXPECT_TRUE(r.isError);
  // The admin API's answer is passed on unchanged behind the status code, including its closing
  // newline.
  EXPECT_EQ(r.text,
            "API error 412: {\"error\":\"If-Match header did not match current "
            "config hash\"}\n");
  EXPECT_EQ(admin.requests().size(), 2u)
      << "a refused precondition is not retried";
}

TEST_F(SiteEditTest, EmptiedArraysAreWrittenAsNull) {
  struct Case {
    const char* name;
    std::string routes;
    std::string tool, args, body;
  };
  // Go writes an empty slice that was never filled as null, and the bodies here follow that form
  // at whatever depth the array ran empty. In the second row two entries remain, so the array
  // stays an array.
  const std::vector<Case> cases = {
      {"last site removed", "[" + kSite + "]", "remove_site",
       R"({"domain":"d.test"})", "null"},
      {"non-objects stay", R"([1,)" + kSite + R"(,"s"])", "remove_site",
       R"({"domain":"d.test"})", R"([1,"s"])"},
      {"last path route removed",
       R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"path":["/a/*"]}],"handle":[{"handler":"static_response"}]}]}]}])",
       "remove_path_route", R"({"domain":"d.test","path":"/a"})",
       R"([{"handle":[{"handler":"subroute","routes":null}],"match":[{"host":["d.test"]}]}])"},
      {"only auth in the inner route (old layout)",
       R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"authentication"}]}]}]}])",
       "remove_basic_auth", R"({"domain":"d.test"})",
       R"([{"handle":[{"handler":"subroute","routes":[{"handle":null}]}],"match":[{"host":["d.test"]}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake of its own for each row, since the rows need different configurations and the count
    // of two requests below must not include those of earlier rows.
    FakeAdmin one;
    one.on("GET", "/config/", {200, configWith(c.routes), kEtag});
    one.on("PATCH", kRoutesPath, {200, ""});
    Reply r = callTool(one.host(), c.tool, c.args);
    EXPECT_FALSE(r.isError) << r.text;
    std::vector<Recorded> reqs = one.requests();
    // One read and one write, in that order; the assertion makes it valid to index the second
    // request.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, c.body);
  }
}

TEST_F(SiteEditTest, NewSitePlacement) {
  const std::string servers = "/config/apps/http/servers/";
  const std::string route =
      R"({"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"U:1"}]}]}]}],"match":[{"host":["n.test"]}],"terminal":true})";
  // The extra text goes in front of the servers key and must bring its own trailing comma, as the
  // https_port row does.
  auto tree = [](const std::string& s, const std::string& extra = "") {
    return R"({"apps":{"http":{)" + extra + R"("servers":)" + s + "}}}";
  };
  struct Case {
    const char* name;
    std::string config;
    std::string into;  // the entry whose routes are read and written
    // What is written is built on this answer, not on the routes inside the configuration. In the
    // first row the tree shows an empty array for b while the read returns two routes, and both
    // appear in the expected body.
    Answer read;       // its routes read
    std::string wantPath, wantBody, wantIfMatch;
  };
  // Two choices are tested. The server is picked by its listen port: with https_port 8443, the
  // entry on :443 is passed over for the one on :8443. The position is in front of the first route
  // that would take n.test, such as a route without a matcher or *.test, but behind an unrelated
  // host like x. When only other ports are in use, a new entry gets the first free name: srv0 and
  // srv1 are taken, so srv2.
  const std::vector<Case> cases = {
      {"the entry on the HTTPS port, before its catch-all",
       tree(
           R"({"a":{"listen":[":3000"],"routes":[1]},"b":{"listen":["127.0.0.1:443"],"routes":[]}})"),
       "b",
       {200, R"([{"match":[{"host":["x"]}]},{"handle":[]}])", "\"b-tag\""},
       servers + "b/routes",
       R"([{"match":[{"host":["x"]}]},)" + route + R"(,{"handle":[]}])",
       "\"b-tag\""},
      {"the http app's own HTTPS port",
       tree(R"({"a":{"listen":[":443"]},"b":{"listen":[":8443"]}})",
            R"("https_port":8443,)"),
       "b",
       {200, "[]", "\"b-tag\""},
       servers + "b/routes",
       "[" + route + "]",
       "\"b-tag\""},
      {"else the HTTP port",
       tree(R"({"a":{"listen":[":3000"]},"b":{"listen":[":80"],"routes":[]}})"),
       "b",
       {200, "[]", "\"b-tag\""},
       servers + "b/routes",
       "[" + route + "]",
       "\"b-tag\""},
      {"before a wildcard block that covers the name",
       tree(R"({"a":{"listen":[":443"]}})"),
       "a",
       {200, R"([{"match":[{"host":["x"]}]},{"match":[{"host":["*.test"]}]}])",
        "\"a-tag\""},
       servers + "a/routes",
       R"([{"match":[{"host":["x"]}]},)" + route +
           R"(,{"match":[{"host":["*.test"]}]}])",
       "\"a-tag\""},
      {"no listen anywhere: the first entry with routes",
       tree(R"({"a":{},"b":{"routes":[]}})"),
       "b",
       {200, "[]", "\"b-tag\""},
       servers + "b/routes",
       "[" + route + "]",
       "\"b-tag\""},
      {"no listen, no routes: the first entry, under the tree's ETag",
       tree(R"({"a":{},"b":{}})"),
       "a",
       {400, ""},
       servers + "a/routes",
       "[" + route + "]",
       kEtag},
      {"no servers: srv0 on the HTTPS port",
       "{}",
       "",
       {},
       servers + "srv0",
       R"({"listen":[":443"],"routes":[)" + route + "]}",
       kEtag},
      {"only other ports: a new entry of its own",
       tree(R"({"srv0":{"listen":[":3000"]},"srv1":{"listen":[":8080"]}})"),
       "",
       {},
       servers + "srv2",
       R"({"listen":[":443"],"routes":[)" + route + "]}",
       kEtag},
      {"a name that needs escaping is guarded by the tree's ETag",
       tree(R"({"my srv":{"listen":[":443"]}})"),
       "my srv",
       {200, "[]", "\"/config/apps/http/servers/my srv/routes 1\""},
       servers + "my srv/routes",
       "[" + route + "]",
       kEtag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin one;
    one.on("GET", "/config/", {200, c.config, kEtag});
    // Rows with an empty name expect a new server entry, so there is no routes array to read first
    // and none is served.
    if (!c.into.empty())
      one.on("GET", servers + c.into + "/routes", c.read);
    // PATCH is answered with 404 and PUT with 200, so a write that starts as PATCH has to end as
    // PUT. The checks below therefore look at the last request and leave the number before it
    // open.
    one.on("PATCH", c.wantPath, {404, "{\"error\":\"key does not exist\"}"});
    one.on("PUT", c.wantPath, {200, ""});
    Reply r = callTool(one.host(), "add_site",
                       R"({"domain":"n.test","upstream":"U:1"})");
    EXPECT_EQ(r.text, "\u2705 Added n.test \u2192 U:1");
    std::vector<Recorded> reqs = one.requests();
    ASSERT_GE(reqs.size(), 2u);
    const Recorded& put = reqs.back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, c.wantPath);
    EXPECT_EQ(put.body, c.wantBody);
    // The guard must belong to what the decision was based on: the routes' own ETag if they were
    // read with one, else that of the whole tree. For "my srv" the tree's ETag is expected even
    // though the read supplied its own.
    EXPECT_EQ(put.ifMatch, c.wantIfMatch);
  }
}

TEST_F(SiteEditTest, NoSecondSiteForAName) {
  // Names count as taken wherever they stand: as the second host of a route, or on a route nested
  // inside a wildcard block.
  serveConfig(configWith(
      R"([{"match":[{"host":["a.test","www.a.test"]}]},{"match":[{"host":["*.w.test"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"host":["wiki.w.test"]}]}]}]}])"));
  for (const char* tool : {"add_site", "add_file_server"}) {
    for (const char* name : {"www.a.test", "WIKI.w.test", "other.test"}) {
      SCOPED_TRACE(std::string(tool) + " " + name);
      // One argument text serves both tools: it carries the upstream that one needs and the root
      // that the other needs, so the refusal cannot be put down to a missing argument.
      Reply r = call(tool, R"({"domain":")" + std::string(name) +
                               R"(","upstream":"u:1","root":"/r"})");
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(r.text, "site already exists: " + std::string(name) +
                            " (use update_upstream or remove_site)");
    }
  }
  EXPECT_TRUE(wroteNothing());
}

TEST_F(SiteEditTest, PlacementAfterAFailedFetchWritesNothing) {
  // Only the read is scripted, and it fails. Without a configuration there is no way to tell
  // whether the name exists or which server to use, so the error has to come back before any
  // write.
  admin.on("GET", "/config/", {500, "down"});
  Reply r = call("add_file_server",
                 R"({"domain":"f.test","root":"/srv","browse":"true"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "API error 500: down");
  EXPECT_TRUE(wroteNothing());
}

// Caddy 2.11 answers 409 where 2.6 answers 500 (proven against the real
// Caddy); only a null read with an ETag lets the create fall back to PATCH.
TEST_F(SiteEditTest, CreatingRoutesNeverReplacesThem) {
  const std::string a = "/config/apps/http/servers/a/routes";
  const std::string exists409 =
      "{\"error\":\"[/config/apps/http/servers/a/routes] key already "
      "exists: routes\"}\n";
  struct Case {
    const char* name;
    Answer read, put, patch;
    std::vector<std::string> writes;
    std::string error;  // "" = success
  };
  // A create goes out as PUT, which does not overwrite an existing key. Replacing by PATCH is
  // acceptable only if the read showed an explicit null and gave an ETag, because If-Match then
  // refuses the write once someone has filled the routes in between. A refusal that names server b
  // says nothing about a, so it stands as an error.
  const std::vector<Case> cases = {
      {"409 on an explicit null: PATCH under the read's ETag",
       {200, "null", "\"a-tag\""},
       {409, exists409},
       {200, ""},
       {"PUT", "PATCH"},
       ""},
      {"null read without an ETag: the refusal stands",
       {200, "null"},
       {409, exists409},
       {200, ""},
       {"PUT"},
       "API error 409: " + exists409},
      {"500 naming another path is no key-exists refusal",
       {200, "null", "\"a-tag\""},
       {500,
        "{\"error\":\"[/config/apps/http/servers/b/routes] key already "
        "exists: routes\"}"},
       {200, ""},
       {"PUT"},
       "API error 500: {\"error\":\"[/config/apps/http/servers/b/routes] key "
       "already exists: routes\"}"},
      {"the PATCH's own refusal",
       {200, "null", "\"a-tag\""},
       {409, exists409},
       {412, "changed"},
       {"PUT", "PATCH"},
       "API error 412: changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdmin one;
    // The single server has neither listen nor routes, so the new-site placement can only choose
    // this entry, and its routes have to be created.
    one.on("GET", "/config/",
           {200, R"({"apps":{"http":{"servers":{"a":{}}}}})", kEtag});
    one.on("GET", a, c.read);
    one.on("PUT", a, c.put);
    one.on("PATCH", a, c.patch);
    Reply reply = callTool(one.host(), "add_site",
                           R"({"domain":"n.test","upstream":"U:1"})");
    // A successful reply is compared as an empty text, which lets one field of the row stand for
    // both outcomes.
    EXPECT_EQ(reply.isError ? reply.text : "", c.error) << reply.text;
    std::vector<std::string> writes;
    for (const Recorded& r : one.requests()) {
      if (r.method == "GET")
        continue;
      writes.push_back(r.method);
      // Each write is checked, so the PATCH that follows a refused PUT must carry the same guard.
      // In the row whose read had no ETag, the tree's takes its place.
      EXPECT_EQ(r.ifMatch, c.read.etag.empty() ? kEtag : c.read.etag);
    }
    EXPECT_EQ(writes, c.writes);
  }
}

// Odd shapes in the configuration never crash a tool: every call ends in
// exactly one reply, and whatever is written is still valid JSON.
TEST(SiteEditOddShapes, EveryToolOnEveryShape) {
  // The damage moves inwards from row to row, from the whole document to single handler fields.
  // The later rows keep d.test readable where they can, so that the tools get past the lookup and
  // meet the odd value itself.
  const std::vector<std::string> configs = {
      "null",
      R"({"apps":null})",
      R"({"apps":{"http":{"servers":[]}}})",
      R"({"apps":{"http":{"servers":{"srv0":5}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":{}}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[null,1,"x",[],{}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":{"host":["d.test"]}}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[1,null,{"host":"d.test"},{"host":[null]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":{}}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[1,null,{"handler":5}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":5}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[1,"x"]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":5,"match":5}]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"authentication","providers":5},{"handler":"reverse_proxy","upstreams":{}}]}]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"authentication","providers":{"http_basic":{"accounts":5}}},{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy"}]}]}]}]}}}}})",
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"vars","root":{}},{"handler":"file_server","browse":5}]}]}}}}})",
  };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"list_sites", "{}"},
      {"get_site", R"({"domain":"d.test"})"},
      {"get_site_routes", R"({"domain":"d.test"})"},
      {"caddy_status", "{}"},
      {"add_site", R"({"domain":"d.test","upstream":"u"})"},
      {"remove_site", R"({"domain":"d.test"})"},
      {"update_upstream", R"({"domain":"d.test","upstream":"u"})"},
      {"add_path_route", R"({"domain":"d.test","path":"/a","upstream":"u"})"},
      {"remove_path_route", R"({"domain":"d.test","path":"/"})"},
      {"add_request_header", R"({"domain":"d.test","header":"X","value":"1"})"},
      {"add_response_header",
       R"({"domain":"d.test","header":"X","value":"1"})"},
      {"add_basic_auth",
       R"({"domain":"d.test","username":"u","password":"p"})"},
      {"remove_basic_auth", R"({"domain":"d.test"})"},
      {"add_file_server", R"({"domain":"d.test","root":"/r"})"},
      {"update_file_root", R"({"domain":"d.test","root":"/r"})"},
      {"export_config", "{}"},
  };
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    FakeAdmin admin;
    // The fake returns the same configuration to each read, so an edit by one tool does not reach
    // the next: every call starts from the shape under test.
    admin.on("GET", "/config/", {200, config});
    admin.on("PATCH", kRoutesPath, {200, ""});
    std::string input;
    for (const auto& [tool, args] : calls) {
      // The calls are joined into one input and handled in a single session, so this also shows
      // that a tool which fails on an odd shape does not stop the ones behind it.
      input += toolCall(tool, args);
    }
    std::istringstream replies(serveText(input, admin.host()));
    std::string line;
    std::size_t n = 0;
    while (std::getline(replies, line)) {
      ++n;
      EXPECT_TRUE(json::parse(line).ok()) << line;
    }
    // Replies are counted by line. A tool that ended the session or stayed silent would leave too
    // few, and one that answered twice or broke its reply over two lines would leave too many.
    // Whether a tool succeeds is not judged here.
    EXPECT_EQ(n, calls.size());
    for (const Recorded& r : admin.requests()) {
      if (r.method != "GET") {
        EXPECT_TRUE(json::parse(r.body).ok()) << r.body;
      }
    }
  }
}

}  // namespace
}  // namespace routelark

namespace routelark {
namespace {

using namespace routelark::testing;

// The same text as the rp lambda in RequestToChain, but at namespace scope because two tests below
// need it.
std::string rp2(const std::string& dial) {
  return R"({"handler":"reverse_proxy","upstreams":[{"dial":")" + dial +
         R"("}]})";
}

// The dials update_upstream leaves in the whole tree, in order.
std::string dialsIn(const json::Value& v) {
  // Walks depth first and takes a proxy's own dials before going into its members, so proxies
  // nested in handle_response are found as well. Each dial is followed by a blank, also the last,
  // which is why the expected texts end in one.
  std::string out;
  if (v.isObject()) {
    if (v["handler"].asString() == "reverse_proxy") {
      for (const json::Value& u : v["upstreams"].asArray())
        out += u["dial"].asString() + " ";
    }
    for (const json::Member& m : v.asObject()) out += dialsIn(m.value);
  } else if (v.isArray()) {
    for (const json::Value& e : v.asArray()) out += dialsIn(e);
  }
  return out;
}

TEST(SiteModel, EverySchemeEveryRouteEveryRequest) {
  struct Case {
    const char* name;
    std::string servers;  // the servers object
    std::string domain;
    std::string upstreams;  // what get_site shows
    std::string after;      // dials after update_upstream, or its error
  };
  const std::string hsts =
      R"({"srv0":{"routes":[{"match":[{"host":["shop.test","blog.test"]}],"handle":[{"handler":"headers"}]},{"match":[{"host":["shop.test"]}],"handle":[)" +
      rp2("shop") +
      R"(],"terminal":true},{"match":[{"host":["blog.test"]}],"handle":[)" +
      rp2("blog") + R"(],"terminal":true}]}})";
  // The two columns answer different questions. The upstreams cover whatever a request for the
  // name can reach, so "admin main" and "mobile main" show both proxies. The update changes just
  // the proxy that a plain request gets, on every server that has the site: "admin N:1 " for the
  // first pair, but "N:1 N:1 " where the name is served on both ports.
  const std::vector<Case> cases = {
      {"both schemes",
       R"({"a":{"listen":[":80"],"routes":[{"match":[{"host":["l.test"]}],"handle":[)" +
           rp2("one") +
           R"(]}]},"b":{"listen":[":443"],"routes":[{"match":[{"host":["l.test"]}],"handle":[)" +
           rp2("one") + "]}]}}",
       "l.test", "one", "N:1 N:1 "},
      {"a host + path route before the host route",
       R"({"s":{"routes":[{"match":[{"host":["app.test"],"path":["/admin/*"]}],"handle":[)" +
           rp2("admin") +
           R"(],"terminal":true},{"match":[{"host":["app.test"]}],"handle":[)" +
           rp2("main") + "],\"terminal\":true}]}}",
       "app.test", "admin main", "admin N:1 "},
      {"a shared middleware route in front", hsts, "shop.test", "shop",
       "N:1 blog "},
      {"a forward_auth gate is no responder",
       R"({"s":{"routes":[{"match":[{"host":["fa.test"]}],"handle":[{"handler":"reverse_proxy","handle_response":[{"match":{"status_code":[2]},"routes":[{"handle":[{"handler":"headers"}]}]}],"upstreams":[{"dial":"gate"}]},)" +
           rp2("site") + "]}]}}",
       "fa.test", "site", "gate N:1 "},
      {"a proxy behind a catch-all responder",
       R"({"s":{"routes":[{"match":[{"host":["d.test"]}],"handle":[{"handler":"static_response","body":"hi"},)" +
           rp2("dead") + "]}]}}",
       "d.test", "", "no reverse proxy found for: d.test"},
      {"an upstream chosen per request",
       R"({"s":{"routes":[{"match":[{"host":["m.test"]}],"handle":[{"handler":"map"},)" +
           rp2("{backend}") + "]}]}}",
       "m.test", "{backend}",
       "the upstream of m.test is chosen per request ({backend}), which "
       "update_upstream does not rewrite; nothing was changed"},
      {"a header matcher in front: the plain GET's proxy",
       R"({"s":{"routes":[{"match":[{"host":["h.test"]}],"handle":[{"handler":"subroute","routes":[{"match":[{"header":{"User-Agent":["*Mobile*"]}}],"handle":[)" +
           rp2("mobile") + R"(]},{"handle":[)" + rp2("main") + "]}]}]}]}}",
       "h.test", "mobile main", "mobile N:1 "},
      {"a Unicode pattern serves its punycode name",
       "{\"s\":{\"routes\":[{\"match\":[{\"host\":[\"b\u00FCcher.test\"]}],"
       "\"handle\":[" +
           rp2("u") + "]}]}}",
       "xn--bcher-kva.test", "u", "N:1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value tree = J(R"({"apps":{"http":{"servers":)" + c.servers + "}}}");
    std::optional<Site> site = findSite(tree, c.domain);
    ASSERT_TRUE(site);
    SiteRecord rec;
    // The site is described before the update, because the edit changes the same tree and the old
    // dials would be gone.
    describeSite(*site, rec);
    std::string shown;
    for (const std::string& u : rec.upstreams)
      shown += (shown.empty() ? "" : " ") + u;
    EXPECT_EQ(shown, c.upstreams);
    Status s = updateUpstreamIn(*site, "N:1");
    // Dials are collected from the whole tree, not only from the site, so a change to a neighbour
    // such as blog, or to the gate in front of a proxy, would show as well.
    EXPECT_EQ(s.ok() ? dialsIn(tree) : s.error(), c.after);
  }
}

TEST(SiteModel, NamesCompareAsTheRunningCaddyCompares) {
  // Only a Caddy that compares names as written loads a list holding both
  // forms of one name.
  json::Value older = configTree(
      "[{\"match\":[{\"host\":[\"b\u00FCcher.test\",\"xn--bcher-kva.test\"]}]}"
      ",{\"match\":[{\"host\":[\"b\u00FCcher.test\"]}]}]");
  EXPECT_EQ(rulesOf(older), MatchRules::kCaddy26);
  json::Value current =
      configTree("[{\"match\":[{\"host\":[\"b\u00FCcher.test\"]}]}]");
  EXPECT_EQ(rulesOf(current), MatchRules::kCurrent);
  EXPECT_TRUE(findSite(current, "xn--bcher-kva.test"));
  // The Unicode name stands in both routes of the older tree, its punycode form only in the first.
  // If the two were treated as one name, the second route would be counted too and the site would
  // have two routes.
  EXPECT_FALSE(findSite(older, "xn--bcher-kva.test").has_value() &&
               findSite(older, "xn--bcher-kva.test")->ownRoutes().size() > 1)
      << "as written, the punycode name is the first route's alone";
}

TEST(SiteInspection, EachNameOnceAndTheCatchAlls) {
  json::Value tree = J(R"({"apps":{"http":{"servers":{
    "a":{"listen":[":443"],"routes":[
      {"match":[{"host":["shop.test","blog.test"]}],"handle":[{"handler":"headers"}]},
      {"match":[{"host":["SHOP.test"]}],"handle":[)" +
                       rp2("shop") + R"(],"terminal":true},
      {"match":[{"host":["blog.test"]}],"handle":[{"handler":"authentication"},)" +
                       rp2("blog") + R"(],"terminal":true}]},
    "b":{"listen":[":80",":8080"],"routes":[{"handle":[{"handler":"vars","root":"/srv"},{"handler":"file_server"}]}]},
    "c":{"listen":[":81"],"routes":[{"handle":[{"handler":"headers"}]}]}}}}})");
  std::vector<SiteRecord> sites = extractSitesFromConfig(tree);
  // Two routes for shop.test give one record, although the second spells it SHOP.test, and the
  // first spelling is the one shown. The blog route's authentication does not mark shop. A route
  // without a host is listed under its listen addresses if it serves something: server b has a
  // file server, while c only sets headers and is left out.
  EXPECT_EQ(siteListText(sites),
            "\U0001F4CD shop.test\n   \u2192 [shop]\n\n"
            "\U0001F4CD blog.test\n   \u2192 [blog]\n   \U0001F512 Auth "
            "enabled\n\n"
            "\U0001F4CD :80, :8080 (every other host)\n\n");
  // The catch-all counts as a site here, so the two names and server b's entry make three.
  EXPECT_EQ(statusText(sites), "\u2705 Caddy running (3 sites configured)");
}

}  // namespace
}  // namespace routelark
