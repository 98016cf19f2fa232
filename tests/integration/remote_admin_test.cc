// Caddy's remote admin endpoint over TLS with client certificates: the test
// Caddy gets an admin identity from its internal CA and a remote listener
// that admits one client certificate fully and another for reads only.
// Certificates are made with openssl at test time.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "caddy_env.h"
#include "client.h"
#include "fake_admin.h"

namespace routelark::testing {
namespace {

// A self-signed client certificate and its key in `dir`; the certificate's
// DER, base64, as Caddy's access_control lists it.
std::string makeClientCertificate(const std::string& dir,
                                  const std::string& name) {
  // Leaves NAME.crt and NAME.key in `dir`, replacing earlier ones. With -nodes the key is written
  // unencrypted, so a client can load it without a passphrase. The arguments are passed as a list,
  // so no quoting is needed.
  ProcessResult made =
      runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec",
                  "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                  "2", "-subj", "/CN=" + name, "-keyout",
                  dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt"},
                 "");
  EXPECT_EQ(made.exitCode, 0) << made.err;
  // The file is PEM, while Caddy's list wants the bare DER bytes in base64, so the certificate is
  // converted first and encoded after.
  ProcessResult der = runProcess({"/usr/bin/openssl", "x509", "-in",
                                  dir + "/" + name + ".crt", "-outform", "DER"},
                                 "");
  EXPECT_EQ(der.exitCode, 0) << der.err;
  return base64(der.out);
}

// SetUp runs before each test and its steps depend on one another: certificates, then the
// configuration that lists them, then Caddy's root certificate, then a wait for the remote
// listener. The tests differ in which files they hand to client().
class RemoteAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = caddy->scratch + "/remote";
    std::filesystem::create_directories(dir);
    std::string admitted = makeClientCertificate(dir, "admin");
    std::string reader = makeClientCertificate(dir, "reader");
    // The returned text is dropped on purpose: this certificate is well formed but missing from
    // the access list. Its file also serves as a CA that did not sign Caddy's certificate.
    makeClientCertificate(dir, "stranger");
    remoteHost = "https://127.0.0.1:" + std::to_string(freePort());
    // Caddy's "listen" takes host:port, so the scheme is cut off. remoteHost keeps it for the
    // clients.
    std::string remoteListen =
        remoteHost.substr(std::string("https://").size());
    json::Value config =
        json::parse(
            "{\"admin\":{\"listen\":\"" + caddy->adminHost +
            "\",\"identity\":{\"identifiers\":[\"127.0.0.1\"],\"issuers\":[{"
            "\"module\":\"internal\"}]},\"remote\":{\"listen\":\"" +
            remoteListen + "\",\"access_control\":[{\"public_keys\":[\"" +
            admitted + "\"]},{\"public_keys\":[\"" + reader +
            "\"],\"permissions\":[{\"paths\":[\"/config/\"],\"methods\":["
            "\"GET\"]}]}]}},\"apps\":{\"pki\":{\"certificate_authorities\":{"
            "\"local\":{\"install_trust\":false}}},\"http\":{\"http_port\":" +
            std::to_string(caddy->httpPort) +
            ",\"https_port\":" + std::to_string(freePort()) +
            ",\"servers\":{"
            "\"srv0\":{\"listen\":[\"127.0.0.1:" +
            std::to_string(caddy->httpPort) +
            "\"],\"automatic_https\":{\"disable\":true}}}}}}")
            .value();
    caddy->ensureRunning();
    std::string body = json::toCompact(config);
    Result<Response> loaded =
        NewCaddyClient(caddy->adminHost).doRequest("POST", "/load", &body);
    // Two separate checks: the first fails when no answer came, the second when Caddy answered but
    // refused the configuration.
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_EQ(loaded->status, 200) << loaded->body;
    // The root of Caddy's local CA, which signed the admin certificate.
    Result<Response> ca = Error{"not tried"};
    // Up to 100 tries with 50 ms between them, about 5 seconds plus the time of the requests.
    for (int i = 0; i < 100; ++i) {
      ca = NewCaddyClient(caddy->adminHost)
               .doRequest("GET", "/pki/ca/local", nullptr);
      if (ca.ok() && ca->status == 200)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ca.ok() && ca->status == 200);
    // Must be written before the loop below, whose clients name this file as their CA. The unnamed
    // stream closes at the end of the statement, so the file is complete by then.
    std::ofstream(dir + "/root.crt")
        << json::parse(ca->body).value()["root_certificate"].asString();
    // The remote listener starts once its certificate is issued.
    Result<Snapshot> ready = Error{"not tried"};
    // Tries the real thing, a read with the admitted certificate, for about 10 seconds of pauses.
    // A success shows that the listener is up, its certificate issued and the client accepted.
    for (int i = 0; i < 200 && !ready.ok(); ++i) {
      ready = client(files("admin")).GetConfig();
      if (!ready.ok())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready.ok()) << ready.error();
  }

  void TearDown() override {
    // Later tests load their own configuration; this one's remote listener
    // goes with it.
    caddy->loadRoutes("[]");
  }

  // The order is certificate, key, CA. The paths are not checked here, and the CA is the same for
  // all names.
  TlsFiles files(const std::string& name) const {
    return {dir + "/" + name + ".crt", dir + "/" + name + ".key",
            dir + "/root.crt"};
  }
  CaddyClient client(const TlsFiles& tls) const {
    return NewCaddyClient(remoteHost, tls, std::chrono::milliseconds(5000));
  }

  std::string dir, remoteHost;
};

TEST_F(RemoteAdminTest, EveryToolWorksWithTheAdmittedCertificate) {
  Session s(client(files("admin")));
  expectEveryToolWorks(s, "r.test", dir, "over the remote admin");
}

TEST_F(RemoteAdminTest, CertificateCases) {
  // The start of an error from a request that was attempted. Rows whose files cannot be read, or
  // that give a key without a certificate, expect no such start: they fail before a request is
  // made.
  const std::string prefix = "GET " + remoteHost + "/config/: ";
  struct Case {
    const char* name;
    TlsFiles tls;
    // Pieces the error must hold, in order; none: the read succeeds.
    std::vector<std::string> error;
  };
  // An empty path stands for a setting that is not given. In the last row the key file can be read
  // but holds a certificate, so the failure lies in its content and not in opening it.
  const Case cases[] = {
      {"admitted certificate", files("admin"), {}},
      {"certificate with its key inside, no key file",
       {dir + "/both.pem", "", dir + "/root.crt"},
       {}},
      {"no client certificate",
       {"", "", dir + "/root.crt"},
       {prefix,
        "(Caddy's remote admin needs a client certificate: set "
        "CADDY_CLIENT_CERT and CADDY_CLIENT_KEY)"}},
      {"certificate Caddy does not list",
       files("stranger"),
       {prefix, "(is the client certificate " + dir +
                    "/stranger.crt one that Caddy's admin.remote "
                    "access_control lists?)"}},
      {"the system's trust only",
       {dir + "/admin.crt", dir + "/admin.key", ""},
       {prefix,
        "(Caddy's certificate is not trusted: set CADDY_CA_CERT to "
        "the root of the CA that issued it)"}},
      {"another CA",
       {dir + "/admin.crt", dir + "/admin.key", dir + "/stranger.crt"},
       {prefix, "(Caddy's certificate is not trusted by CADDY_CA_CERT " + dir +
                    "/stranger.crt)"}},
      {"missing certificate file",
       {dir + "/none.crt", dir + "/admin.key", dir + "/root.crt"},
       {"CADDY_CLIENT_CERT: cannot read " + dir +
        "/none.crt: No such file or directory"}},
      {"missing key file",
       {dir + "/admin.crt", dir + "/none.key", dir + "/root.crt"},
       {"CADDY_CLIENT_KEY: cannot read " + dir +
        "/none.key: No such file or directory"}},
      {"missing CA file",
       {dir + "/admin.crt", dir + "/admin.key", dir + "/none.crt"},
       {"CADDY_CA_CERT: cannot read " + dir +
        "/none.crt: No such file or directory"}},
      {"key without certificate",
       {"", dir + "/admin.key", dir + "/root.crt"},
       {"CADDY_CLIENT_KEY is set but CADDY_CLIENT_CERT is not"}},
      {"a key that is no key",
       {dir + "/admin.crt", dir + "/root.crt", dir + "/root.crt"},
       {prefix,
        "(CADDY_CLIENT_CERT and CADDY_CLIENT_KEY must be a PEM "
        "certificate and its key)"}},
  };
  {
    // The table above holds just the path, so the file may be written now, before the loop uses
    // it. The enclosing braces close the stream and so flush it before the first client reads it.
    std::ofstream both(dir + "/both.pem");
    both << std::ifstream(dir + "/admin.crt").rdbuf()
         << std::ifstream(dir + "/admin.key").rdbuf();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Snapshot> r = client(c.tls).GetConfig();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->value["admin"]["remote"]["listen"].asString(),
                remoteHost.substr(8));
      EXPECT_FALSE(r->etag.empty());
      continue;
    }
    // Between the request and the hint stands the TLS library's own wording, which can vary, so
    // those rows list two pieces to be found in order. A row with one piece states the whole error
    // and is compared exactly.
    ASSERT_FALSE(r.ok());
    expectInOrder(r.error(), c.error);
    if (c.error.size() == 1) {
      EXPECT_EQ(r.error(), c.error[0]);
    }
  }
}

// What Caddy's permissions refuse comes back as Caddy sent it; what they
// allow works.
TEST_F(RemoteAdminTest, PermissionRefusalIsReportedAsItCame) {
  // list_sites needs nothing beyond reading /config/, which this certificate may do. add_site gets
  // through its reads and is stopped at the write.
  Session s(client(files("reader")));
  ToolReply list = s.call("list_sites");
  EXPECT_FALSE(list.isError) << list.text;
  ToolReply add =
      s.call("add_site", R"({"domain":"p.test","upstream":"127.0.0.1:9"})");
  EXPECT_TRUE(add.isError);
  EXPECT_EQ(
      add.text,
      "API error 403: {\"error\":\"not authorized to use this method\"}\n");
  // Adapting is a POST to another path, so both the method and the path lie outside the
  // permission. The reply names the method.
  ToolReply adapt = s.call("adapt_caddyfile", R"({"caddyfile":"a.test\n"})");
  EXPECT_TRUE(adapt.isError);
  EXPECT_EQ(adapt.text,
            "adapt error 403: {\"error\":\"not authorized to use this "
            "method\"}\n");
  // Here the method is allowed and the path is not, which brings out the other refusal. A 403 is
  // still an answer, so the result is ok() and apiError turns it into text.
  Result<Response> ca =
      client(files("reader")).doRequest("GET", "/pki/ca/local", nullptr);
  ASSERT_TRUE(ca.ok()) << ca.error();
  EXPECT_EQ(apiError(*ca),
            "API error 403: {\"error\":\"not authorized to access this "
            "path\"}\n");
}

// An https:// endpoint never falls back to plain HTTP, and an http:// one is
// plain host:port.
TEST_F(RemoteAdminTest, SchemesMeanWhatTheySay) {
  CaddyClient plain =
      NewCaddyClient("http://" + remoteHost.substr(8), files("admin"));
  EXPECT_EQ(plain.baseURL, "http://" + remoteHost.substr(8));
  Result<Snapshot> r = plain.GetConfig();
  ASSERT_FALSE(r.ok());
  // This sentence is the server's own plain-text answer to an unencrypted request, so finding it
  // proves that the client really spoke plain HTTP.
  EXPECT_NE(r.error().find("Client sent an HTTP request to an HTTPS server"),
            std::string::npos)
      << r.error();
  // Caddy's local endpoint speaks plain HTTP: an https:// client refuses it
  // rather than send anything in clear.
  if (caddy->adminHost.rfind("unix/", 0) != 0) {
    Result<Snapshot> clear =
        NewCaddyClient("https://" + caddy->adminHost, files("admin"))
            .GetConfig();
    ASSERT_FALSE(clear.ok());
    EXPECT_EQ(clear.error().rfind("GET https://" + caddy->adminHost, 0), 0u)
        << clear.error();
    EXPECT_NE(clear.error().find("(the admin endpoint does not speak TLS: use "
                                 "http:// or Caddy's remote admin port)"),
              std::string::npos)
        << clear.error();
  }
}

}  // namespace
}  // namespace routelark::testing
