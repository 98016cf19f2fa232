#include "validators.h"

#include <string>

#include <gtest/gtest.h>

namespace routelark {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string want;  // "" = accepted, else the error text
};

void run(const std::vector<Case>& cases, Status (*fn)(std::string_view)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = fn(c.input);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.want);
    }
  }
}

TEST(Validators, Domain) {
  std::string label63(63, 'a'), label64(64, 'a'), manyLabels;
  for (int i = 0; i < 500; ++i) manyLabels += "abc.";
  manyLabels += "test";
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

TEST(Validators, LargeInputIsLinear) {
  // 64 KiB of almost-matching input: a backtracking engine would blow up.
  std::string big(65536, 'a');
  big.back() = '-';
  EXPECT_FALSE(validateDomain(big).ok());
  std::string labels;
  while (labels.size() < 65536) labels += "a-a.";
  labels += "-";
  EXPECT_FALSE(validateDomain(labels).ok());
}

}  // namespace
}  // namespace routelark
