// Caddy's own path and host matchers against ours: one configuration holds a
// route per pattern, each adding its own response header and passing the
// request on, so one request shows which of all the patterns admitted it.
// Patterns and requests come from a fixed list of the cases that taught us
// and from a seeded generator; every answer must equal caddyPathMatch's and
// caddyHostMatch's.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "caddy_env.h"
#include "caddy_match.h"
#include "client.h"
#include "json.h"

namespace routelark::testing {
namespace {

// The literal is split because a hex escape takes every hex digit that follows, and the "c" of
// "cher" would be read as part of \xBC.
constexpr const char* kUnicodeName =
    "b\xC3\xBC"
    "cher.test";

// One route per pattern: `matcher` set to it, a header "X-<tag>-<i>" added.
json::Value markingRoutes(const std::vector<std::string>& patterns,
                          const std::string& matcher, const std::string& tag) {
  // For the pattern "/a" with matcher "path" and tag "P", the route matches {"path":["/a"]} and
  // its headers handler sets X-P-0 to "1" on the response.
  json::Value routes = json::Value::array();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    json::Value list = json::Value::array();
    list.arr().push_back(patterns[i]);
    json::Value entry = json::Value::object();
    entry.set(matcher, std::move(list));
    json::Value match = json::Value::array();
    match.arr().push_back(std::move(entry));
    json::Value one = json::Value::array();
    one.arr().push_back("1");
    json::Value set = json::Value::object();
    // The index in the header name is the pattern's position in the list, which marked reads back.
    // Generated patterns may repeat, and each copy still gets a header of its own.
    set.set("X-" + tag + "-" + std::to_string(i), std::move(one));
    json::Value response = json::Value::object();
    response.set("set", std::move(set));
    json::Value handler = json::Value::object();
    handler.set("handler", "headers");
    handler.set("response", std::move(response));
    json::Value handle = json::Value::array();
    handle.arr().push_back(std::move(handler));
    json::Value route = json::Value::object();
    route.set("match", std::move(match));
    route.set("handle", std::move(handle));
    routes.arr().push_back(std::move(route));
  }
  return routes;
}

// The added route has no matcher and comes last, so a request that no pattern admits still gets an
// answer, and the marking routes have all had their turn before it.
std::string withResponder(json::Value routes) {
  Result<json::Value> ok =
      json::parse(R"({"handle":[{"handler":"static_response","body":"ok"}]})");
  routes.arr().push_back(std::move(*ok));
  return json::toCompact(routes);
}

// The routes a request through Caddy marked, by index.
std::vector<bool> marked(const HttpAnswer& a, const std::string& tag,
                         std::size_t count) {
  std::vector<bool> out(count, false);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = a.headers.contains("X-" + tag + "-" + std::to_string(i));
  return out;
}

// POST /load of `config` (the admin listener added): whether Caddy took it.
bool caddyAccepts(const std::string& hostList) {
  // hostList is spliced in as it is, so it must be the text of a JSON array. A load that succeeds
  // replaces the whole running configuration, which is why the tests work out the rules before
  // they load their own routes.
  std::string body = R"({"admin":{"listen":")" + caddy->adminHost +
                     R"("},"apps":{"http":{"http_port":)" +
                     std::to_string(caddy->httpPort) +
                     R"(,"servers":{"srv0":{"listen":["127.0.0.1:)" +
                     std::to_string(caddy->httpPort) +
                     R"("],"automatic_https":{"disable":true},"routes":[)"
                     R"({"match":[{"host":)" +
                     hostList + R"(}]}]}}}}})";
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<Response> r =
        NewCaddyClient(caddy->adminHost).doRequest("POST", "/load", &body);
    // Only a missing answer is tried again. Any status counts as the verdict, and everything but
    // 200 means refused.
    if (r.ok())
      return r->status == 200;
  }
  // This marks the test as failed but does not stop it, and the caller sees the false below as a
  // refusal.
  ADD_FAILURE() << "no answer to POST /load";
  return false;
}

// The running Caddy's rules, told by what it loads: one name in Unicode and
// in punycode in one list is refused as a repeat only where names are
// converted. A loaded configuration reads back as written either way.
MatchRules runningRules() {
  return caddyAccepts(std::string("[\"") + kUnicodeName +
                      "\",\"xn--bcher-kva.test\"]")
             ? MatchRules::kCaddy26
             : MatchRules::kCurrent;
}

std::string replaceAll(std::string s, const std::string& from,
                       const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would never end.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos;
       at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// Changes ASCII letters only, so the bytes of a UTF-8 sequence stay intact. The digits of an
// escape change too: "%2f" becomes "%2F".
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Appends 1 to `most` random tokens to `first`. Each call advances the shared generator, so a
// change to the tokens, the counts or the order of calls changes the cases drawn after it, even
// with the same seed.
template <class Pick>
std::string joined(std::mt19937& rng, const std::vector<std::string>& tokens,
                   std::size_t most, Pick first) {
  std::string out = first;
  std::size_t n = 1 + rng() % most;
  for (std::size_t i = 0; i < n; ++i) out += tokens[rng() % tokens.size()];
  return out;
}

// Compares the marks of every request with `predict`, naming each mismatch.
template <class Request, class Predict>
void compare(const std::vector<std::string>& patterns,
             const std::vector<std::string>& requests, const std::string& tag,
             Request request, Predict predict) {
  // Mismatches are collected, not reported one by one, because a single wrong rule can show up in
  // many pairs of pattern and request.
  std::vector<std::string> wrong;
  for (const std::string& r : requests) {
    HttpAnswer a = request(r);
    // A failed ASSERT returns from this function, so the requests after it go unchecked and the
    // mismatches found so far are not printed.
    ASSERT_NE(a.status, 0) << "no answer for " << r;
    std::vector<bool> got = marked(a, tag, patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      // Every request is checked against every pattern, not just the one it was written for, so
      // wrong refusals and wrong admissions both show.
      bool ours = predict(patterns[i], r);
      if (got[i] != ours)
        wrong.push_back("\"" + patterns[i] + "\" on \"" + r + "\": Caddy " +
                        (got[i] ? "admits" : "refuses") + " (status " +
                        std::to_string(a.status) + "), ours " +
                        (ours ? "admits" : "refuses"));
    }
  }
  std::string text;
  // Lists at most 40 mismatches; the number in the message is the full count.
  for (std::size_t i = 0; i < wrong.size() && i < 40; ++i)
    text += wrong[i] + "\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " mismatches:\n" << text;
}

// The expected result depends on the rules of the Caddy that is running, so these are found first
// and handed to each prediction.
TEST(MatchDiff, PathPatternsAsCaddyMatchesThem) {
  MatchRules rules = runningRules();
  // The pattern with the long run of "*a" meets the paths of 40 letters a below. Without a final b
  // the match must fail, and a matcher that tried every split of the stars would take very long to
  // find that out.
  std::vector<std::string> patterns = {
      "*",
      "/api/*",
      "/api*",
      "*.php",
      "*adm*",
      "/a",
      "/a/",
      "/a/*/c",
      "/a*b/c",
      "/a?c",
      "/[a-c]x",
      "/[^a-c]x",
      "/[a",
      "/a\\*b",
      "//a",
      "/a//*",
      "/API/*",
      "/a%2fb",
      "/a%2Fb/*",
      "/%41/%2f",
      "/a%*",
      "/a%*/c",
      "*%2f*",
      "/a%",
      "/*/b",
      "/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
      "/\xC3\x84rger/*",
      "**",
      "/a/b",
      "*/",
  };
  // Includes escapes in both letter cases, broken escapes, doubled slashes, and dot segments
  // written plainly and as %2e, because a matcher's result depends on what is decoded or cleaned
  // first.
  std::vector<std::string> paths = {
      "/",
      "/a",
      "/a/",
      "//a",
      "/a//b",
      "/API/x",
      "/api",
      "/apix/y",
      "/x/b.php",
      "/x/admin/y",
      "/a/b/c",
      "/a/b/d/c",
      "/axxb/c",
      "/abc",
      "/a/c",
      "/bx",
      "/dx",
      "/[a",
      "/a*b",
      "/axb",
      "/x/../api/y",
      "/../../a",
      "/a%2Fb",
      "/a%2fb",
      "/a/b",
      "/%41/%2F",
      "/a/%2F",
      "/a%2Fb/x",
      "/a%zz",
      "/a%2",
      "/%C3%A4rger/x",
      "/%C3%84RGER/x",
      "/a/./b",
      "/" + std::string(40, 'a'),
      "/" + std::string(40, 'a') + "b",
      "/a%2e%2e/b",
      "/%2e%2e/a",
      "/a/b/",
      "/a%2F%2Fb",
  };
  // Seeded patterns and paths; a seed that found a fault becomes a fixed
  // case above.
  std::mt19937 rng(18);
  const std::vector<std::string> patternTokens = {
      "/",   "a",   "b",     "A",    "*",   "?",  ".", "..",
      "%2f", "%61", "[a-b]", "[^a]", "\\*", "//", "%*"};
  const std::vector<std::string> pathTokens = {
      "/", "a", "b", "B", ".", "..", "%2F", "%61", "%2e", "//", "ab", "*"};
  // Every fourth pattern, from i = 0 on, starts with a star; the others start with a slash.
  for (int i = 0; i < 40; ++i)
    patterns.push_back(joined(rng, patternTokens, 6, i % 4 == 0 ? "*" : "/"));
  for (int i = 0; i < 60; ++i) paths.push_back(joined(rng, pathTokens, 7, "/"));
  // Paths written from the patterns themselves, in both letter cases.
  for (const std::string& p : patterns) {
    // Patterns with a character class or a backslash are left out, since filling in their stars
    // does not spell a path they describe.
    if (p.find_first_of("[\\") != std::string::npos)
      continue;
    for (const char* fill : {"", "b", "x/y"}) {
      std::string path = replaceAll(replaceAll(p, "*", fill), "?", "q");
      // A request path has to start with a slash, so "*.php" with the empty fill is asked for as
      // "/.php".
      if (!path.starts_with("/"))
        path = "/" + path;
      paths.push_back(path);
      paths.push_back(upper(path));
    }
  }

  // The patterns must not change from here on: compare pairs each with its header by position.
  caddy->loadRoutes(withResponder(markingRoutes(patterns, "path", "P")));
  compare(
      patterns, paths, "P",
      [](const std::string& path) { return get("p.test", path); },
      [&](const std::string& pattern, const std::string& path) {
        return caddyPathMatch(pattern, path, rules);
      });
}

// The fixed lists mix letter case, ports, bracketed addresses, and names in Unicode and in
// punycode. Generated patterns then put stars in any label before the last, each with a host made
// from it.
TEST(MatchDiff, HostPatternsAsCaddyMatchesThem) {
  MatchRules rules = runningRules();
  std::vector<std::string> patterns = {
      "a.test",
      "A.TEST",
      "*.a.test",
      "x.*.test",
      "*",
      "*.*.test",
      "a*.test",
      "::1",
      "127.0.0.1",
      kUnicodeName,
      "xn--bcher-kva.test",
      "*.\xC3\x9C"
      "n\xC3\xAF.test",
      "B\xC3\x9C"
      "CHER.test",
      "\xC5\xBFhop.test",
      "xn--abc-.test",
      "a.test.",
  };
  std::vector<std::string> hosts = {
      "a.test",
      "A.TEST",
      "a.test:8080",
      "x.a.test",
      "y.x.a.test",
      "x.b.test",
      "localhost",
      "ab.test",
      "[::1]:80",
      "[::1]",
      "127.0.0.1",
      "127.0.0.1:9",
      "xn--bcher-kva.test",
      "XN--BCHER-KVA.TEST",
      "xn--bcher-2pa.test",
      "xn--BCHER-2pa.test",
      "a.xn--n-jfa2d.test",
      "shop.test",
      "abc.test",
      "xn--abc-.test",
      "a.test.",
      "x.y.test",
  };
  std::mt19937 rng(18);
  const std::vector<std::string> labels = {"a", "b", "A", "*", "x"};
  for (int i = 0; i < 16; ++i) {
    std::string p = labels[rng() % labels.size()];
    // Adds none, one or two further labels, so a pattern has one to three before ".test".
    for (std::size_t n = rng() % 3; n > 0; --n)
      p += "." + labels[rng() % labels.size()];
    patterns.push_back(p + ".test");
    // Odd rounds put one label in place of a star and even rounds put two: "*.test" gives "x.test"
    // or "y.z.test". The second kind shows whether a star may cover more than one label.
    hosts.push_back(replaceAll(p, "*", i % 2 ? "x" : "y.z") + ".test");
  }

  caddy->loadRoutes(withResponder(markingRoutes(patterns, "host", "H")));
  compare(
      patterns, hosts, "H", [](const std::string& h) { return get(h, "/"); },
      [&](const std::string& pattern, const std::string& host) {
        return caddyHostMatch(pattern, host, rules);
      });
}

// Loads two routes that share their special names, one with a list long enough for the lookup by
// lower-cased form and one far below that size, and sends the same hosts to both. A rule that
// holds for only one kind of list shows up as a failure on that list alone.
TEST(MatchDiff, LongHostListsAsCaddyProvisionsThem) {
  MatchRules rules = runningRules();
  // Caddy finds the exact names of a list of more than 100 by their
  // lower-cased form and compares only its wildcards one by one.
  std::vector<std::string> names;
  // Gives n0.test to n149.test. With the four names added below, the list has 154 entries, well
  // over 100.
  for (int i = 0; i < 150; ++i)
    names.push_back("n" + std::to_string(i) + ".test");
  names.insert(names.end(),
               {"*.w.test", "\xC5\xBFhop.test", kUnicodeName, "UP.test"});
  std::vector<std::string> few = {"n7.test", "*.w.test", "\xC5\xBFhop.test",
                                  kUnicodeName, "UP.test"};
  json::Value routes = json::Value::array();
  std::vector<std::vector<std::string>> lists = {names, few};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // Built with a placeholder pattern just to get the marking header; its host list is replaced
    // below. Each call makes a single route, so the header's index is 0 for both lists, and the
    // tag L0 or L1 tells them apart.
    json::Value route = markingRoutes({"x"}, "host", "L" + std::to_string(i));
    json::Value list = json::Value::array();
    for (const std::string& n : lists[i]) list.arr().push_back(n);
    route.arr()[0].find("match")->arr()[0].set("host", std::move(list));
    routes.arr().push_back(std::move(route.arr()[0]));
  }
  caddy->loadRoutes(withResponder(std::move(routes)));

  // The views point into the strings of names and few, which must stay unchanged while the
  // matchers are in use.
  std::vector<std::string_view> big(names.begin(), names.end()),
      small(few.begin(), few.end());
  std::vector<HostMatcher> ours = {HostMatcher(big, rules),
                                   HostMatcher(small, rules)};
  // N149.TEST asks for a listed name in other letters, n150.test is one past the last, and w.test
  // lacks the label that the star in "*.w.test" stands for. UP.test is listed in capitals and
  // asked for in both cases.
  for (const char* host :
       {"n7.test", "N149.TEST", "n150.test", "x.w.test", "w.test", "shop.test",
        "xn--bcher-kva.test", "nope.test", "UP.test", "up.test"}) {
    HttpAnswer a = get(host, "/");
    for (std::size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(std::string(host) + " on list " + std::to_string(i));
      EXPECT_EQ(a.headers.contains("X-L" + std::to_string(i) + "-0"),
                ours[i].admits(host));
    }
  }
}

// Checks whether a list loads at all, not which hosts it admits. No request goes through the
// routes; the status of the load is the whole answer.
TEST(MatchDiff, HostListsRefusedWhereCaddyConverts) {
  MatchRules rules = runningRules();
  // The lists hold questionable punycode and names that may become the same once converted:
  // "BÜCHER.test" in lower case is the Unicode form of xn--bcher-kva.test. The list of that
  // Unicode name with a.test has no such pair.
  for (const std::vector<std::string>& list :
       std::vector<std::vector<std::string>>{{"xn--zz.test"},
                                             {"xn---abc.test"},
                                             {kUnicodeName, "a.test"},
                                             {"B\xC3\x9C"
                                              "CHER.test",
                                              "xn--bcher-kva.test"},
                                             {"xn--abc-.test", "abc.test"}}) {
    json::Value hosts = json::Value::array();
    std::vector<std::string_view> views;
    // Taken by reference because the views keep pointing at the strings; a copy made for each turn
    // of the loop would leave them dangling.
    for (const std::string& h : list) {
      hosts.arr().push_back(h);
      views.push_back(h);
    }
    std::string text = json::toCompact(hosts);
    SCOPED_TRACE(text);
    // Under kCaddy26 each list has to load, whatever refusedWhenConverted says. Under the current
    // rules Caddy must accept exactly the lists that function does not refuse.
    EXPECT_EQ(caddyAccepts(text),
              rules == MatchRules::kCaddy26 || !refusedWhenConverted(views));
  }
}

}  // namespace
}  // namespace routelark::testing
