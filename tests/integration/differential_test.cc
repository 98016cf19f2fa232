// Routelark's site model against Caddy itself: for configurations made from
// a seed and for the real Caddyfiles of the corpus, the model's answer for
// every name, path, scheme and header variant must be what Caddy does.
#include "differential.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "caddy_env.h"
#include "fake_admin.h"

namespace routelark::testing::diff {
namespace {

namespace fs = std::filesystem;

std::string report(const std::vector<std::string>& lines,
                   const json::Value& apps) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < 8; ++i)
    out += "  " + lines[i] + "\n";
  if (lines.size() > 8)
    out += "  ... and " + std::to_string(lines.size() - 8) + " more\n";
  return out + "  apps: " + json::toCompact(apps);
}

// Seeds that found faults of the model, kept whatever the range below
// covers; each is in the findings of its round.
const std::vector<std::uint32_t> kFoundFaults = {3, 14, 18, 21, 25, 29, 35, 36};

TEST(DifferentialTest, GeneratedConfigurationsAnswerAsCaddy) {
  std::vector<std::uint32_t> seeds = kFoundFaults;
  for (std::uint32_t s = 1; s <= 32; ++s) {
    if (std::find(seeds.begin(), seeds.end(), s) == seeds.end())
      seeds.push_back(s);
  }
  Ports ports{freePort(), freePort()};
  for (std::uint32_t seed : seeds) {
    bool remote = false;
    std::vector<Scenario> family{generate(seed, true, ports, &remote)};
    if (remote)
      family.push_back(generate(seed, false, ports, nullptr));
    std::vector<std::string> lines = judge(family);
    EXPECT_TRUE(lines.empty())
        << "seed " << seed << ": " << lines.size()
        << " requests where the model and Caddy differ:\n"
        << report(lines, family.front().apps);
  }
}

// The Caddyfiles as Caddy adapts them, in plain HTTP on the test's ports.
TEST(DifferentialTest, CorpusCaddyfilesAnswerAsCaddy) {
  EchoUpstream gateway("gateway");
  Ports ports{freePort(), freePort()};
  int dash = freePort();
  std::vector<fs::path> files;
  for (const char* dir : {ROUTELARK_CADDYFILES_DIR, ROUTELARK_PATTERNS_DIR}) {
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".caddyfile" ||
          e.path().extension() == ".json")
        files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    std::string text = readFile(file);
    for (const char* up : {"UP1", "UP2", "UP3", "NEW", "GATE"})
      replaceAll(text, up, gateway.dial());
    replaceAll(text, "ROOT2", caddy->scratch);
    replaceAll(text, "ROOT", caddy->scratch);
    replaceAll(text, ":DASH", ":" + std::to_string(dash));
    replaceAll(text, "HTTPS_PORT", std::to_string(ports.https));
    replaceAll(text, "HTTP_PORT", std::to_string(ports.http));
    replaceAll(text, ":HTTP", ":" + std::to_string(ports.http));
    Result<json::Value> config =
        fixtureConfig(text, file.extension() == ".caddyfile", ports);
    ASSERT_TRUE(config.ok()) << file << ": " << config.error();
    Scenario s =
        judgeable(file.filename().string(), std::move(*config), gateway.dial());
    std::vector<std::string> lines = judge({s});
    EXPECT_TRUE(lines.empty())
        << file.filename() << ": " << lines.size()
        << " requests where the model and Caddy differ:\n"
        << report(lines, s.apps);
  }
}

}  // namespace
}  // namespace routelark::testing::diff
