// The in-memory admin API the fuzz targets use answers as the real Caddy
// does: one run of requests against both, from the same configuration,
// compared answer by answer.
#include "fake_caddy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "caddy_env.h"
#include "client.h"

namespace routelark::testing {
namespace {

// Each step goes to the real server and then to the fake before the next step starts, and what it
// writes stays in place. A step's answer therefore depends on the steps above it, and adding or
// moving one can change what the later ones meet.
TEST(FakeCaddyTest, AnswersAsTheRealCaddyDoes) {
  caddy->loadRoutes("[]");
  const std::string srv0 = "/config/apps/http/servers/srv0";
  const std::string route =
      "{\"handle\":[{\"body\":\"x\",\"handler\":\"static_response\"}]}";
  struct Step {
    const char* method;
    std::string path;
    std::string body;  // sent as is; "-" sends none
    const char* contentType = "application/json";
    bool staleGuard = false;  // If-Match: the ETag of the first read
  };
  // After the first PUT to max_header_bytes the key is there, so the same PUT again meets an
  // existing key, and the PATCH after it has a value to replace.
  const std::vector<Step> steps = {
      {"GET", "/config/", "-"},
      {"GET", srv0 + "/routes", "-"},
      {"GET", srv0 + "/nope", "-"},
      {"GET", "/config/apps/nope/x", "-"},
      {"GET", srv0 + "/routes/5", "-"},
      {"GET", "/config", "-"},
      {"PUT", srv0 + "/routes", "[]"},
      {"PATCH", srv0 + "/errors", "{}"},
      {"PATCH", "/config/apps/nope/x", "{}"},
      {"POST", srv0 + "/routes", route},
      {"GET", srv0 + "/routes", "-"},
      {"PATCH", srv0 + "/routes", "[]", "text/plain"},
      {"PATCH", srv0 + "/routes", "[]", "application/json", true},
      {"PUT", srv0 + "/max_header_bytes", "65536"},
      {"PUT", srv0 + "/max_header_bytes", "65536"},
      {"PATCH", srv0 + "/max_header_bytes", "32768"},
      {"GET", srv0 + "/max_header_bytes", "-"},
      {"PATCH", srv0 + "/routes", "null"},
      {"GET", srv0 + "/routes", "-"},
  };
  CaddyClient real = NewCaddyClient(caddy->adminHost);
  FakeCaddy fake;
  // The version shows in how an existing key's PUT is refused.
  std::string body = "[]";
  Result<Response> probe = real.doRequest("PUT", srv0 + "/routes", &body);
  ASSERT_TRUE(probe.ok()) << probe.error();
  // The fake takes its copy of the configuration after the probe, so both sides start the steps
  // from the same state.
  fake.reset(caddy->config(), probe->status == 500
                                  ? FakeCaddy::Version::k2_6
                                  : FakeCaddy::Version::kCurrent);
  CaddyClient inMemory(real.baseURL, fake.transport(), kAdminTimeout);
  std::string realTag, fakeTag;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path + " " + s.body);
    // A null pointer means no body at all, which is not the same request as one with an empty
    // body.
    const std::string* sent = s.body == "-" ? nullptr : &s.body;
    Result<Response> a = real.doRequest(s.method, s.path, sent, s.contentType,
                                        s.staleGuard ? realTag : std::string());
    Result<Response> b =
        inMemory.doRequest(s.method, s.path, sent, s.contentType,
                           s.staleGuard ? fakeTag : std::string());
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b->status, a->status)
        << "real: " << a->body << "fake: " << b->body;
    // Bodies must be equal for these statuses only. For others, such as 400 or 500, just the
    // status and the presence of a tag are compared.
    if (a->status == 200 || a->status == 412 || a->status == 409 ||
        a->status == 404) {
      EXPECT_EQ(b->body, a->body);
    }
    // The tag values may differ between the two; each side is only ever sent its own tag back.
    EXPECT_EQ(b->etag.empty(), a->etag.empty());
    // Only the first tag is kept. Were it refreshed on later answers, the guarded PATCH would no
    // longer carry one from before the POST.
    if (realTag.empty() && !a->etag.empty()) {
      realTag = a->etag;
      fakeTag = b->etag;
    }
  }
}

}  // namespace
}  // namespace routelark::testing
