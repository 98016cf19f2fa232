// Caddy's path and host matchers as this program reproduces them. The
// differential test (tests/integration/match_diff_test.cc) asks the real
// Caddies the same questions; these tables pin the cases that taught us.
#include "caddy_match.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace routelark {
namespace {

// Runs tables of patterns against paths and host names under two rule sets, kCaddy26 and kCurrent,
// and then checks the list matcher built on the same host rules. Where both rule sets must agree a
// row has one expected result; where they may part it has one for each. Path cases come first,
// then Go's glob by itself, then hosts, their ASCII conversion, name comparison and whole lists.
// The rows share their assertion lines, so the trace set in each loop tells which row failed.
TEST(CaddyPathMatch, FormsCleaningAndEscapes) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* path;  // as sent on the wire
    bool want;
  };
  // A percent sign in the pattern decides what is compared. "/a/b" has none, so the path "/a%2Fb"
  // is decoded first and matches. "/a%2fb" has one, so the path is compared with its escapes kept,
  // and a plain "/a/b" fails. Likewise "/%41/%2f" refuses "/a/%2F" but takes "/%41/%2F", as the
  // hex digits may differ in case.
  const Case cases[] = {
      {"star alone", "*", "/any/thing", true},
      {"prefix", "/api/*", "/api/x", true},
      {"prefix wants the slash", "/api/*", "/api", false},
      {"prefix crosses slashes", "/api*", "/apix/y/z", true},
      {"letter case of the path", "/api/*", "/API/x", true},
      {"letter case of the pattern", "/API/*", "/api/x", true},
      {"suffix", "*.php", "/a/b/index.php", true},
      {"substring", "*adm*", "/x/admin/y", true},
      {"exact", "/a", "/a", true},
      {"exact keeps the trailing slash", "/a", "/a/", false},
      {"glob star stays in its segment", "/a/*/c", "/a/b/d/c", false},
      {"glob star in its segment", "/a/*/c", "/a/b/c", true},
      {"glob with a middle star", "/a*b/c", "/axxb/c", true},
      {"question mark is no slash", "/a?c", "/a/c", false},
      {"question mark", "/a?c", "/abc", true},
      {"class", "/[a-c]x", "/bx", true},
      {"negated class", "/[^a-c]x", "/bx", false},
      {"malformed class never matches", "/[a", "/[a", false},
      {"escaped star is a literal", "/a\\*b", "/a*b", true},
      {"escaped star is no wildcard", "/a\\*b", "/axb", false},
      {"dot segments are resolved", "/admin/*", "/x/../admin/y", true},
      {"dot segments cannot climb past the root", "/a", "/../../a", true},
      {"repeated slashes merge", "/a/b", "//a///b", true},
      {"a pattern with // keeps them", "//a", "//a", true},
      {"a pattern with // wants them", "//a", "/a", false},
      {"escapes are decoded for plain patterns", "/a/b", "/a%2Fb", true},
      {"an escaped slash is no slash in escaped space", "/a%2fb", "/a/b",
       false},
      {"escaped space compares escapes", "/a%2Fb", "/a%2fb", true},
      {"escaped space wants the escape itself", "/%41/%2f", "/a/%2F", false},
      {"escapes in any letter case", "/%41/%2f", "/%41/%2F", true},
      {"a broken escape reaches no route", "*", "/a%zz", false},
      {"unicode letters fold", "/\xC3\x84rger/*", "/%C3%A4rger/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row runs under both rule sets with the same expected result; a row on which they differ
    // belongs in the next table.
    for (MatchRules rules : {MatchRules::kCaddy26, MatchRules::kCurrent}) {
      EXPECT_EQ(caddyPathMatch(c.pattern, c.path, rules), c.want)
          << c.pattern << " on " << c.path;
    }
  }
}

TEST(CaddyPathMatch, WhereCaddy26Differs) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* path;
    bool caddy26;
    bool current;
  };
  // Under the 2.6 rules trailing dots and spaces go after decoding: "/a.%2e" becomes "/a.." and
  // then "/a". Those rules also leave letter case alone once the pattern holds a percent sign, so
  // "/a%2fb" misses "/A%2FB", yet the last row shows that the hex digits of an escape still
  // compare in any case.
  const Case cases[] = {
      {"trailing dots are dropped", "*.php", "/x.php.", true, false},
      {"trailing dots, escaped", "/a", "/a.%2e", true, false},
      {"trailing space", "/a", "/a%20", true, false},
      {"escaped space keeps letter case", "/a%2fb", "/A%2FB", false, true},
      {"escaped star keeps letter case", "/a%*", "/API", false, true},
      {"escapes compare in any case", "/a%2fb", "/a%2Fb", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caddyPathMatch(c.pattern, c.path, MatchRules::kCaddy26),
              c.caddy26);
    EXPECT_EQ(caddyPathMatch(c.pattern, c.path, MatchRules::kCurrent),
              c.current);
  }
}

TEST(CaddyPathMatch, ManyStarsDoNotBacktrack) {
  // A backtracking glob takes seconds at 26 letters and doubles per letter.
  const std::string pattern = "/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  // Without a "b" in the text, a backtracking matcher would try every way of sharing the letters
  // among the stars before giving up. The length makes such a matcher hang visibly instead of
  // merely running slower.
  const std::string letters(4000, 'a');
  EXPECT_FALSE(caddyPathMatch(pattern, "/" + letters, MatchRules::kCurrent));
  EXPECT_TRUE(
      caddyPathMatch(pattern, "/" + letters + "b", MatchRules::kCurrent));
  // The glob function is also called directly, so that a shortcut taken in caddyPathMatch cannot
  // hide slow matching here.
  EXPECT_FALSE(goPathMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", letters));
}

TEST(GoPathMatch, AsGoMatches) {
  // Go reports a malformed pattern as an error beside the result. The function here returns a
  // single bool, so "[", "[^bc" and "a[" are expected to be plain mismatches.
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // Go's own table for path.Match, the cases that differ from a shell glob.
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "ab", false},
      {"a?b",
       "a\xE2\x98\xBA"
       "b",
       true},
      {"a[^a]b",
       "a\xE2\x98\xBA"
       "b",
       true},
      {"a???b",
       "a\xE2\x98\xBA"
       "b",
       false},
      {"[\\]a]", "]", true},
      {"[x\\-]", "-", true},
      {"[\\-x]", "a", false},
      {"[", "a", false},
      {"[^", "a", false},
      {"[^bc", "a", false},
      {"a[", "a", false},
      {"a[", "ab", false},
      {"*x", "xxx", true},
      {"a/*/c", "a/b/c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.name);
    EXPECT_EQ(goPathMatch(c.pattern, c.name), c.want);
  }
}

TEST(CaddyHostMatch, LabelsCaseAndForms) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* host;  // the request's Host header
    bool caddy26;
    bool current;
  };
  // Labels are compared one for one, so "*.a.test" needs exactly three: "a.test" has two and
  // "y.x.a.test" four. The current rules convert the pattern to ASCII first, which lets a Unicode
  // pattern serve its "xn--" host. A pattern that fails to convert then refuses even its own
  // spelling, while the 2.6 rules still compare it as written.
  const Case cases[] = {
      {"letter case", "a.test", "A.TEST", true, true},
      {"a port is dropped", "a.test", "a.test:8443", true, true},
      {"bracketed address", "::1", "[::1]:80", true, true},
      {"star is one label", "*.a.test", "x.a.test", true, true},
      {"star is not zero labels", "*.a.test", "a.test", false, false},
      {"star is not two labels", "*.a.test", "y.x.a.test", false, false},
      {"star in the middle", "x.*.test", "x.a.test", true, true},
      {"star alone is one label", "*", "localhost", true, true},
      {"a star inside a label is a literal", "a*.test", "ab.test", false,
       false},
      {"unicode pattern serves its punycode",
       "b\xC3\xBC"
       "cher.test",
       "xn--bcher-kva.test", false, true},
      {"punycode in any case",
       "b\xC3\xBC"
       "cher.test",
       "XN--BCHER-KVA.test", false, true},
      {"unicode wildcard",
       "*.\xC3\x9C"
       "n\xC3\xAF.test",
       "A.XN--N-JFA2D.TEST", false, true},
      // Go folds the long s to "s"; converted, it is a label of its own.
      {"long s", "\xC5\xBFhop.test", "shop.test", true, false},
      {"an unconvertible pattern admits nothing", "xn--zz.test", "xn--zz.test",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caddyHostMatch(c.pattern, c.host, MatchRules::kCaddy26),
              c.caddy26);
    EXPECT_EQ(caddyHostMatch(c.pattern, c.host, MatchRules::kCurrent),
              c.current);
  }
}

TEST(HostASCII, PunycodeAsGoWritesIt) {
  struct Case {
    const char* in;
    // No value means that the name cannot be converted, which differs from a name that converts to
    // itself, such as "a.test".
    std::optional<std::string> want;
  };
  // Case has to survive conversion because it changes the code: the capital U with umlaut gives
  // "-2pa" where the small one gives "-kva". A star label and a closing dot pass through
  // unchanged, as in "*.xn--n-jfa2d.test.".
  const Case cases[] = {
      {"a.test", "a.test"},
      {"b\xC3\xBC"
       "cher.test",
       "xn--bcher-kva.test"},
      {"B\xC3\x9C"
       "CHER.test",
       "xn--BCHER-2pa.test"},  // case is kept
      {"M\xC3\xBCnchen", "xn--Mnchen-3ya"},
      {"\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8"
       "\x8D\xE8\xAF\xB4\xE4\xB8\xAD\xE6\x96\x87.test",
       "xn--ihqwcrb4cv8a8dqg056pqjye.test"},
      {"xn--bcher-kva.test", "xn--bcher-kva.test"},
      {"*.\xC3\x9C"
       "n\xC3\xAF.test.",
       "*.xn--n-jfa2d.test."},
      {"xn--abc-.test", "abc.test"},  // decoded to ASCII, so left so
      {"xn--zz.test", std::nullopt},  // unterminated
      {"xn---abc.test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hostASCII(c.in), c.want);
  }
}

TEST(HostNames, SameNameKeysAndRefusals) {
  // The literal is split because a hex escape takes in every hex digit after it; the "c" of "cher"
  // would otherwise become part of \xBC.
  const std::string uni =
      "b\xC3\xBC"
      "cher.test";
  // Both spellings convert to one name under the current rules. Under the 2.6 rules nothing is
  // converted and only letter case is ignored, so they stay two names.
  EXPECT_TRUE(sameName(uni, "XN--BCHER-KVA.test", MatchRules::kCurrent));
  EXPECT_FALSE(sameName(uni, "xn--bcher-kva.test", MatchRules::kCaddy26));
  EXPECT_TRUE(sameName("A.test", "a.test", MatchRules::kCaddy26));
  EXPECT_TRUE(sameName("*.A.test", "*.a.test", MatchRules::kCurrent));
  // Equality of names is not matching: the wildcard admits this host but is a different name.
  EXPECT_FALSE(sameName("*.a.test", "x.a.test", MatchRules::kCurrent));

  EXPECT_EQ(hostKey(uni, MatchRules::kCurrent), "xn--bcher-kva.test");
  // Without conversion the key is the lower-cased Unicode name, and lower-casing has to reach
  // beyond ASCII for the umlaut to come out small.
  EXPECT_EQ(hostKey("B\xC3\x9C"
                    "CHER.Test",
                    MatchRules::kCaddy26),
            uni);

  using List = std::vector<std::string_view>;
  // A list is refused for either of two reasons: two entries become the same name once converted,
  // as here, or one entry cannot be converted, as in the next list.
  EXPECT_TRUE(refusedWhenConverted(List{uni, "xn--bcher-kva.test"}));
  EXPECT_TRUE(refusedWhenConverted(List{"xn--zz.test"}));
  EXPECT_FALSE(refusedWhenConverted(List{uni, "a.test", "b.test"}));
}

TEST(HostMatcher, SmallAndLargeListsAsCaddyProvisionsThem) {
  // With the three names added below, the list has 153 entries, well past the 100 at which exact
  // names are looked up differently.
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i)
    names.push_back("n" + std::to_string(i) + ".test");
  names.push_back("*.w.test");
  names.push_back("\xC5\xBFhop.test");
  names.push_back("UP.test");
  // These views point into the strings of names, so names must not grow or go away while the views
  // or a matcher made from them are in use.
  std::vector<std::string_view> large(names.begin(), names.end());
  std::vector<std::string_view> small{"n7.test", "*.w.test", "\xC5\xBFhop.test",
                                      "UP.test"};
  for (MatchRules rules : {MatchRules::kCaddy26, MatchRules::kCurrent}) {
    HostMatcher big(large, rules), few(small, rules);
    for (const HostMatcher* m : {&big, &few}) {
      EXPECT_TRUE(m->admits("n7.test"));
      EXPECT_TRUE(m->admits("UP.test"));
      // Wildcards keep working in the large list too, with letter case ignored and the port
      // dropped; "w.test" fails next because the star needs a label.
      EXPECT_TRUE(m->admits("X.W.TEST:80"));
      EXPECT_FALSE(m->admits("w.test"));
      EXPECT_FALSE(m->admits("nope.test"));
      EXPECT_FALSE(m->hasPlaceholder());
    }
  }
  // A list of more than 100 finds exact names by their provisioned form
  // only: as written on 2.6, lower-cased since; Go's folding of the long s
  // no longer counts there.
  EXPECT_TRUE(HostMatcher(small, MatchRules::kCaddy26).admits("up.test"));
  EXPECT_FALSE(HostMatcher(large, MatchRules::kCaddy26).admits("up.test"));
  EXPECT_TRUE(HostMatcher(large, MatchRules::kCurrent).admits("up.test"));
  EXPECT_TRUE(HostMatcher(small, MatchRules::kCaddy26).admits("shop.test"));
  EXPECT_FALSE(HostMatcher(large, MatchRules::kCaddy26).admits("shop.test"));
  // Caddy fills in a placeholder such as {http.vars.h} for each request, so a list holding one
  // cannot be decided from its text alone.
  EXPECT_TRUE(
      HostMatcher({"{http.vars.h}"}, MatchRules::kCurrent).hasPlaceholder());
}

}  // namespace
}  // namespace routelark
