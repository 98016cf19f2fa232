/*
 * Drives the input validators with tables of accepted and refused values, comparing error texts in
 * full because users of the tools see them. Validators that return a bare `Status` share the `run`
 * helper, while the upstream and port checks also return a value and so have loops of their own.
 * The two `SiteEditTest` cases at the end repeat some of these inputs through the tools, to show
 * that a refusal comes before any request and that an accepted upstream reaches Caddy in its
 * converted form.
 */
#include "validators.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// `input` is a `std::string` so that it can hold any byte, a NUL included.
struct Case {
  const char* name;
  std::string input;
  std::string want;  // "" = accepted, else the error text
};

// Takes a plain function pointer, so it fits every validator with this signature.
void run(const std::vector<Case>& cases, Status (*fn)(std::string_view)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = fn(c.input);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      // Stops before `error()` is read from an accepted status. A fatal failure returns from `run`
      // only, which skips the rest of the table.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.want);
    }
  }
}

TEST(Validators, Domain) {
  std::string label63(63, 'a'), label64(64, 'a'), manyLabels;
  // Gives 500 labels of four characters plus `test`, 2004 characters in all. That is far beyond
  // what DNS allows for a name, and it must still pass: only the single label is limited, to 63.
  for (int i = 0; i < 500; ++i) manyLabels += "abc.";
  manyLabels += "test";
  // The error repeats the input byte for byte, even a line feed or invalid UTF-8. The non-ASCII
  // literal is split in two because a hex escape takes in every hex digit that follows, and the
  // `c` of `cher` is one.
  run(
      {
          {"one label", "localhost", ""},
          {"dotted", "api.example.com", ""},
          {"capitals kept", "API.Example.COM", ""},
          {"ipv4", "127.0.0.1", ""},
          {"inner hyphen", "my-site.test", ""},
          {"63 chars", label63 + ".test", ""},
          {"no limit on the whole name", manyLabels, ""},
          {"empty", "", "domain cannot be empty"},
          {"64 chars", label64 + ".test",
           "invalid domain format: " + label64 + ".test"},
          {"leading hyphen", "-bad.test", "invalid domain format: -bad.test"},
          {"trailing hyphen", "bad-.test", "invalid domain format: bad-.test"},
          {"leading dot", ".test", "invalid domain format: .test"},
          {"trailing dot", "a.test.", "invalid domain format: a.test."},
          {"double dot", "a..test", "invalid domain format: a..test"},
          {"underscore", "a_b.test", "invalid domain format: a_b.test"},
          {"wildcard", "*.test", "invalid domain format: *.test"},
          {"port", "a.test:80", "invalid domain format: a.test:80"},
          {"blank", "a test", "invalid domain format: a test"},
          {"non-ascii",
           "b\xC3\xBC"
           "cher.de",
           "invalid domain format: b\xC3\xBC"
           "cher.de"},
          {"trailing line feed", "a.test\n", "invalid domain format: a.test\n"},
          {"invalid utf-8", "a\xFF.test", "invalid domain format: a\xFF.test"},
      },
      validateDomain);
}

TEST(Validators, Path) {
  // The rows fix the order of the checks: empty first, then the dots, then the leading slash. `..`
  // breaks the last two rules and must get the dots message. The dots are looked for as plain
  // text, so `/a..b` is refused although it has no parent segment. Blanks, `?`, `*` and doubled
  // slashes pass.
  run(
      {
          {"prefix", "/api", ""},
          {"root", "/", ""},
          {"odd but allowed", "//a/ b?*/", ""},
          {"empty", "", "path cannot be empty"},
          {"dots alone", "..",
           "path cannot contain parent directory references (..)"},
          {"dots inside segment", "/a..b",
           "path cannot contain parent directory references (..)"},
          {"no slash", "api", "path must start with /"},
      },
      validatePath);
}

TEST(Validators, HeaderName) {
  // HTTP defines a header name as a token, which leaves out blanks, colons and control characters.
  // The second row holds the punctuation a token may contain.
  run(
      {
          {"plain", "X-Forwarded-For", ""},
          {"token characters", "a!#$%&'*+-.^_`|~9", ""},
          {"lower case", "x-custom", ""},
          {"empty", "", "header name cannot be empty"},
          {"blank", "X Bad",
           "invalid header name format: X Bad (must be valid HTTP token "
           "characters only)"},
          {"colon", "X:",
           "invalid header name format: X: (must be valid HTTP token "
           "characters only)"},
          {"line feed", "X\n",
           "invalid header name format: X\n (must be valid HTTP token "
           "characters only)"},
      },
      validateHeaderName);
}

TEST(Validators, HeaderValueRefusesControlCharacters) {
  const std::string refused =
      "header value cannot contain control characters (only tab is allowed)";
  // Refused are the bytes below 0x20 except tab, and 0x7F. Bytes from 0x80 up pass whether or not
  // they form valid UTF-8. An empty value is fine, unlike an empty name, and the error does not
  // repeat the value. The NUL row gives its length because the literal would otherwise end at the
  // NUL.
  run(
      {
          {"plain", "DENY", ""},
          {"empty", "", ""},
          {"tab and blanks", "a\tb c", ""},
          {"utf-8 and latin-1 bytes",
           "gr\xC3\xBC\xC3\x9F"
           "e \xFF",
           ""},
          {"printable ascii", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", ""},
          {"carriage return", "a\rb", refused},
          {"line feed", "a\nX-Injected: 1", refused},
          {"crlf at the end", "a\r\n", refused},
          {"nul", std::string("a\0b", 3), refused},
          {"del", "a\x7F", refused},
          {"escape", "\x1B[31m", refused},
          {"unit separator", "\x1F", refused},
          {"vertical tab", "\v", refused},
      },
      validateHeaderValue);
}

// HTTP Basic authentication sends user and password joined by a colon and splits at the first one.
// A user named `ann:admin` would therefore arrive as `ann` and could never log in.
TEST(Validators, UsernameRefusesAColon) {
  const std::string refused = "username cannot contain a colon (:)";
  run(
      {
          {"plain", "ann", ""},
          {"empty is left to Caddy", "", ""},
          {"other punctuation", "ann@example.com;x", ""},
          {"colon inside", "ann:admin", refused},
          {"colon first", ":ann", refused},
          {"colon last", "ann:", refused},
      },
      validateUsername);
}

TEST(Validators, UpstreamDials) {
  // An empty `error` marks an accepted row, not an empty `dial`: the empty upstream is accepted
  // and gives an empty dial.
  struct UpstreamCase {
    const char* name;
    std::string input;
    std::string dial;   // the dial written, when accepted
    std::string error;  // else the error text
  };
  auto refused = [](const std::string& u) {
    return "invalid upstream format: " + u + " (must be host:port)";
  };
  auto tls = [](const std::string& u) {
    return "invalid upstream format: " + u +
           " (must be host:port; an https:// upstream needs a TLS transport, "
           "which these tools do not write)";
  };
  const std::vector<UpstreamCase> cases = {
      // Passed through unchanged, as before.
      {"host:port", "localhost:3000", "localhost:3000", ""},
      {"ip:port", "127.0.0.1:8080", "127.0.0.1:8080", ""},
      {"no port", "backend", "backend", ""},
      {"empty", "", "", ""},
      {"network prefix", "unix//run/app.sock", "unix//run/app.sock", ""},
      {"placeholder", "{http.request.host}:80", "{http.request.host}:80", ""},
      {"scheme without slashes", "http:3000", "http:3000", ""},
      {"ipv6", "[::1]:3000", "[::1]:3000", ""},
      // The form Caddy's Caddyfile turns into a dial.
      {"http host:port", "http://127.0.0.1:3000", "127.0.0.1:3000", ""},
      {"one trailing slash", "http://localhost:3000/", "localhost:3000", ""},
      {"scheme in capitals", "HTTP://App.internal:81", "App.internal:81", ""},
      {"ipv6 literal", "http://[::1]:3000", "[::1]:3000", ""},
      {"no port: the scheme's 80", "http://backend", "backend:80", ""},
      {"no port, trailing slash", "http://backend/", "backend:80", ""},
      {"ipv6 without port", "http://[::1]", "[::1]:80", ""},
      {"highest port", "http://a:65535", "a:65535", ""},
      // Anything else with a scheme.
      {"https", "https://a.test:443", "", tls("https://a.test:443")},
      {"https without port", "HTTPS://a.test", "", tls("HTTPS://a.test")},
      {"h2c", "h2c://a:80", "", refused("h2c://a:80")},
      {"unix url", "unix:///run/app.sock", "", refused("unix:///run/app.sock")},
      {"ws", "ws://a:80", "", refused("ws://a:80")},
      {"path", "http://a:3000/api", "", refused("http://a:3000/api")},
      {"two slashes", "http://a:3000//", "", refused("http://a:3000//")},
      {"query", "http://a:3000?x=1", "", refused("http://a:3000?x=1")},
      {"fragment", "http://a:3000#x", "", refused("http://a:3000#x")},
      {"user part", "http://u:p@a:3000", "", refused("http://u:p@a:3000")},
      {"empty host", "http://:3000", "", refused("http://:3000")},
      {"nothing after", "http://", "", refused("http://")},
      {"empty port", "http://a:", "", refused("http://a:")},
      {"port 0", "http://a:0", "", refused("http://a:0")},
      {"port too big", "http://a:65536", "", refused("http://a:65536")},
      {"port not a number", "http://a:x1", "", refused("http://a:x1")},
      {"bare ipv6", "http://::1:80", "", refused("http://::1:80")},
      {"blank", "http://a b:1", "", refused("http://a b:1")},
      {"line feed", "http://a:1\n", "", refused("http://a:1\n")},
  };
  for (const UpstreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> dial = validateUpstream(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(dial.ok()) << dial.error();
      EXPECT_EQ(*dial, c.dial);
    } else {
      // If a bad input is accepted, the message shows the dial it was turned into.
      ASSERT_FALSE(dial.ok()) << *dial;
      EXPECT_EQ(dial.error(), c.error);
    }
  }
}

// The one port rule, for numbers and for digit texts.
TEST(Validators, Ports) {
  struct PortCase {
    const char* digits;
    std::optional<int> want;
  };
  // Digits only, no sign, blank or point, and a result from 1 to 65535. Leading zeros are allowed
  // and read as decimal, so `0080` is 80. The twenty nines do not fit in 64 bits, so an overflow
  // must also end as no value and not wrap round to a port.
  const std::vector<PortCase> cases = {
      {"1", 1},
      {"65535", 65535},
      {"0080", 80},
      {"0", {}},
      {"65536", {}},
      {"", {}},
      {"+80", {}},
      {"8 0", {}},
      {"80.0", {}},
      {"-1", {}},
      {"99999999999999999999", {}},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(portFromDigits(c.digits), c.want);
  }
  // The numeric form must also refuse fractions and NaN. Converting 1e300 or NaN to an integer is
  // undefined in C++, so the range has to be settled while the value is still a double.
  for (double ok : {1.0, 443.0, 65535.0}) EXPECT_TRUE(isPortNumber(ok)) << ok;
  for (double bad : {0.0, -1.0, 65536.0, 80.5, 1e300, -1e300,
                     std::numeric_limits<double>::quiet_NaN()})
    EXPECT_FALSE(isPortNumber(bad)) << bad;
}

TEST(Validators, LargeInputIsLinear) {
  // 64 KiB of almost-matching input: a backtracking engine would blow up.
  std::string big(65536, 'a');
  // The fault sits at the very end, so a matcher that retries would do so over the whole input. No
  // time is measured: a slow matcher would show up as a test that hangs.
  big.back() = '-';
  EXPECT_FALSE(validateDomain(big).ok());
  std::string labels;
  while (labels.size() < 65536) labels += "a-a.";
  // The loop ends at exactly 65536 characters, 16384 good labels of the form `a-a`, and the lone
  // hyphen after the last dot makes the name invalid.
  labels += "-";
  EXPECT_FALSE(validateDomain(labels).ok());
}

// The validators as the tools apply them: a refusal before any request,
// and an http:// upstream written as its dial.
TEST_F(SiteEditTest, InputThatCannotWorkIsRefusedBeforeAnyRequest) {
  // A working configuration with a site is served, so the refusals cannot be put down to a server
  // that has nothing to offer.
  serveConfig(configWith("[" + kSite + "]"));
  struct RefusalCase {
    const char* tool;
    std::string args;
    std::string error;
  };
  const std::string badValue =
      "header value cannot contain control characters (only tab is allowed)";
  const std::vector<RefusalCase> cases = {
      {"add_basic_auth",
       R"({"domain":"d.test","username":"ann:x","password":"p"})",
       "username cannot contain a colon (:)"},
      {"add_request_header",
       R"({"domain":"d.test","header":"X","value":"a\r\nX-Evil: 1"})",
       badValue},
      {"add_response_header",
       R"({"domain":"d.test","header":"X","value":"a\u0000"})", badValue},
      {"add_response_header",
       R"({"domain":"d.test","header":"X","value":"\u007f"})", badValue},
      {"add_site", R"({"domain":"d.test","upstream":"https://a:443"})",
       "invalid upstream format: https://a:443 (must be host:port; an "
       "https:// upstream needs a TLS transport, which these tools do not "
       "write)"},
      {"update_upstream", R"({"domain":"d.test","upstream":"http://a:1/x"})",
       "invalid upstream format: http://a:1/x (must be host:port)"},
      {"add_path_route",
       R"({"domain":"d.test","path":"/a","upstream":"h2c://a:1"})",
       "invalid upstream format: h2c://a:1 (must be host:port)"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.args);
    Reply r = call(c.tool, c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.error);
  }
  // The fixture's server is shared by all rows. Not even a read is allowed, so the checks must
  // come before the tool fetches the configuration.
  EXPECT_TRUE(admin.requests().empty());
}

TEST_F(SiteEditTest, HttpUpstreamIsWrittenAsItsDialAndShownAsSent) {
  struct DialCase {
    const char* tool;
    std::string args, text;
  };
  const std::vector<DialCase> cases = {
      {"add_site", R"({"domain":"n.test","upstream":"http://127.0.0.1:3000"})",
       "\u2705 Added n.test \u2192 http://127.0.0.1:3000"},
      {"update_upstream",
       R"({"domain":"d.test","upstream":"http://127.0.0.1:3000/"})",
       "\u2705 Updated d.test \u2192 http://127.0.0.1:3000/"},
      {"add_path_route",
       R"({"domain":"d.test","path":"/api","upstream":"HTTP://127.0.0.1:3000"})",
       "\u2705 Added d.test/api/* \u2192 HTTP://127.0.0.1:3000"},
  };
  for (const DialCase& c : cases) {
    SCOPED_TRACE(c.tool);
    // A server per case, separate from the fixture's `admin`, so each edit starts from the same
    // single site and not from what an earlier case left behind.
    FakeAdmin one;
    one.on("GET", "/config/", {200, configWith("[" + kSite + "]"), kEtag});
    one.on("GET", kRoutesPath, {200, "[" + kSite + "]", kEtag});
    one.on("PATCH", kRoutesPath, {200, ""});
    Reply r = callTool(one.host(), c.tool, c.args);
    EXPECT_EQ(r.text, c.text);
    // Relies on the edit being the last request the tool makes. A tool that read something back
    // afterwards would leave a different body here.
    std::string written = one.requests().back().body;
    EXPECT_NE(written.find(R"("dial":"127.0.0.1:3000")"), std::string::npos)
        << written;
    // Looks through the whole body, so the scheme may not turn up beside the correct dial either.
    EXPECT_EQ(written.find("http://"), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace routelark
