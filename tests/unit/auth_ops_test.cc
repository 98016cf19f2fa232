// Basic authentication: the hash, the warning line, and what is written.
#include "auth_ops.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace routelark {
namespace {

using namespace routelark::testing;

// Checks password hashing and the plaintext warning by direct calls, then add_basic_auth as a
// whole tool. The tool cases serve a configuration first, call the tool with JSON arguments, and
// then read back the recorded requests. A successful call is judged by the body it wrote, a
// refused one by its error text and by the absence of requests.
TEST(Auth, HashAndWarning) {
  Result<std::string> h = hashPassword("pw");
  ASSERT_TRUE(h.ok());
  // Cost 10 in bcrypt's "$2b$" format: 7 characters of prefix, 22 of salt and 31 of digest make
  // the 60 checked next.
  EXPECT_EQ(h->rfind("$2b$10$", 0), 0u);
  EXPECT_EQ(h->size(), 60u);
  EXPECT_NE(*h, hashPassword("pw").value()) << "a fresh salt each time";
  EXPECT_TRUE(hashPassword(std::string(72, 'a')).ok());
  EXPECT_FALSE(hashPassword(std::string(73, 'a')).ok());
  // The explicit length keeps the NUL; built from the bare literal, the string would end at "a"
  // and be accepted.
  EXPECT_FALSE(hashPassword(std::string("a\0b", 3)).ok());
  EXPECT_TRUE(hashPassword("").ok());

  // A raw line break in the user name would let it start a log entry of its own, so "\n" and "\r"
  // must come out as a backslash and a letter.
  std::string w =
      passwordWarning("ann\n2026/01/01 00:00:00 [INFO] forged", "d.test\r");
  EXPECT_EQ(w.find('\n'), w.size() - 1) << "one line only: " << w;
  EXPECT_NE(
      w.find(
          " [WARNING] Password for user ann\\n2026/01/01 00:00:00 [INFO] "
          "forged on "
          "domain d.test\\r is being transmitted in plaintext through MCP\n"),
      std::string::npos)
      << w;
  // YYYY/MM/DD HH:MM:SS and one blank.
  ASSERT_GE(w.size(), 20u);
  // Fixed offsets hold because each date and time field is zero-padded; the size check above keeps
  // index 19 in range.
  EXPECT_EQ(w[4], '/');
  EXPECT_EQ(w[7], '/');
  EXPECT_EQ(w[10], ' ');
  EXPECT_EQ(w[13], ':');
  EXPECT_EQ(w[16], ':');
  EXPECT_EQ(w[19], ' ');
}

TEST_F(SiteEditTest, BasicAuthWritesOnlyTheHash) {
  serveConfig(configWith("[" + kSite + "]"));
  Reply r =
      call("add_basic_auth",
           R"({"domain":"d.test","username":"ann","password":"pa<ss>word"})");
  EXPECT_EQ(r.text, "\u2705 Added basic auth for d.test (user: ann)");
  Recorded w = onlyWrite();
  EXPECT_EQ(w.body.find("pa\\u003css"), std::string::npos)
      << "the password itself is never sent";
  EXPECT_EQ(w.body.find("pa<ss>"), std::string::npos);
  json::Value routes = json::parse(w.body).value();
  const json::Value& handle = routes.asArray()[0]["handle"];
  // Handlers run in list order, so authentication has to stand before the subroute that serves the
  // site.
  ASSERT_EQ(handle.asArray().size(), 2u);
  const json::Value& auth = handle.asArray()[0];
  EXPECT_EQ(auth["handler"].asString(), "authentication");
  EXPECT_EQ(json::toCompact(auth["providers"]["http_basic"]["hash"]),
            R"({"algorithm":"bcrypt"})");
  const json::Value& account =
      auth["providers"]["http_basic"]["accounts"].asArray()[0];
  EXPECT_EQ(account["username"].asString(), "ann");
  EXPECT_EQ(account["password"].asString().rfind("$2b$10$", 0), 0u);
  EXPECT_EQ(handle.asArray()[1]["handler"].asString(), "subroute");
}

TEST_F(SiteEditTest, SecondAccountJoinsTheExistingHandler) {
  // The existing handler sits inside the subroute, and its "providers" is a string where an object
  // is needed; the edit has to replace that value and still reuse the handler.
  const std::string legacy =
      R"([{"match":[{"host":["d.test"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"authentication","providers":"odd"},)" +
      kProxy + "]}]}]}]";
  serveConfig(configWith(legacy));
  Reply r = call("add_basic_auth",
                 R"({"domain":"d.test","username":"bob","password":"x"})");
  EXPECT_FALSE(r.isError) << r.text;
  json::Value routes = json::parse(onlyWrite().body).value();
  const json::Value& site = routes.asArray()[0];
  EXPECT_EQ(site["handle"].asArray().size(), 1u) << "no second handler";
  const json::Value& inner = site["handle"].asArray()[0]["routes"].asArray()[0];
  const json::Value& accounts =
      inner["handle"].asArray()[0]["providers"]["http_basic"]["accounts"];
  ASSERT_EQ(accounts.asArray().size(), 1u);
  EXPECT_EQ(accounts.asArray()[0]["username"].asString(), "bob");
}

TEST_F(SiteEditTest, UnusablePasswordsAreRefusedBeforeAnythingIsFetched) {
  serveConfig(configWith("[" + kSite + "]"));
  // One byte over the limit of 72. A usable configuration is being served, so the empty request
  // list at the end shows that the refusal came first.
  Reply longOne = call("add_basic_auth",
                       R"({"domain":"d.test","username":"u","password":")" +
                           std::string(73, 'p') + "\"}");
  EXPECT_TRUE(longOne.isError);
  EXPECT_EQ(
      longOne.text,
      "password is longer than 72 bytes, which bcrypt cannot use in full");
  Reply nul =
      call("add_basic_auth",
           R"({"domain":"d.test","username":"u","password":"a\u0000b"})");
  EXPECT_TRUE(nul.isError);
  EXPECT_EQ(nul.text, "password cannot contain a NUL byte");
  EXPECT_TRUE(admin.requests().empty());
}

}  // namespace
}  // namespace routelark
