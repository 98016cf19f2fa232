// routelark's own work per editing call on a large configuration: parse the
// whole tree, find and edit one site, write the routes back out. Prints
// min/avg/max in milliseconds; Caddy itself needs about 1.4 s per write at
// 10,000 sites. The reader's faster roads are timed beside the plain ones
// they spare (every container built; a shown answer through the tree).
//
//   config_bench [sites] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "headers.h"
#include "json.h"
#include "routes_handler.h"
#include "site_model.h"
#include "site_modify.h"

using namespace routelark;
using routelark::bench::Clock;
using routelark::bench::msSince;

namespace {

std::string bigConfig(int sites) {
  json::Array routes;
  for (int i = 0; i < sites; ++i) {
    // The canonical site with a response header in front of its proxy.
    json::Value route =
        canonicalSiteRoute("site" + std::to_string(i) + ".example.com",
                           "10.0.0." + std::to_string(i % 250) + ":8080");
    json::Value header =
        json::parse(R"({"handler":"headers","response":{"set":{"X-Site":[")" +
                    std::to_string(i) + R"("]}}})")
            .value();
    json::Array& inner = route.find("handle")
                             ->arr()[0]
                             .find("routes")
                             ->arr()[0]
                             .find("handle")
                             ->arr();
    inner.insert(inner.begin(), std::move(header));
    routes.push_back(std::move(route));
  }
  json::Value srv0 = json::Value::object();
  srv0.set("listen", json::Value(json::Array{":443"}));
  srv0.set("routes", json::Value(std::move(routes)));
  json::Value servers = json::Value::object();
  servers.set("srv0", std::move(srv0));
  json::Value http = json::Value::object();
  http.set("servers", std::move(servers));
  json::Value apps = json::Value::object();
  apps.set("http", std::move(http));
  json::Value root = json::Value::object();
  root.set("apps", std::move(apps));
  return json::toCompact(root);
}

template <class Fn>
void measure(const char* what, int rounds, Fn fn) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(msSince(t0));
  }
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("%-34s min %8.2f ms  avg %8.2f ms  max %8.2f ms\n", what,
              *std::min_element(ms.begin(), ms.end()), sum / rounds,
              *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  int sites = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string text = bigConfig(sites);
  std::printf("%d sites, %zu bytes of configuration\n", sites, text.size());
  std::size_t sink = 0;
  measure("parse", rounds,
          [&] { sink += json::parseFirstObject(text)->asObject().size(); });
  json::Value tree = json::parse(text).value();
  measure("write compact", rounds,
          [&] { sink += json::toCompact(tree).size(); });
  measure("write indented", rounds,
          [&] { sink += json::toIndented(tree).size(); });
  measure("list_sites text", rounds,
          [&] { sink += siteListText(extractSitesFromConfig(tree)).size(); });
  std::string last = "site" + std::to_string(sites - 1) + ".example.com";
  measure("edit call (parse, edit, write)", rounds, [&] {
    json::Value t = json::parseFirstObject(text).value();
    std::optional<Site> site = findSite(t, last);
    (void)addHeaderRule(*site, "X-New", "1", "request");
    sink += json::toCompact(*site->places.front().routes).size();
  });
  // Each road beside the one it spares: the whole tree built at once, and
  // the tree road of a shown answer.
  measure("read, every container built", rounds,
          [&] { sink += json::parseDirect(text, false)->asObject().size(); });
  measure("edit call, every container built", rounds, [&] {
    json::Value t = json::parseDirect(text, false).value();
    std::optional<Site> site = findSite(t, last);
    (void)addHeaderRule(*site, "X-New", "1", "request");
    sink += json::toCompact(*site->places.front().routes).size();
  });
  measure("shown answer, streamed", rounds, [&] {
    std::string out;
    sink += json::appendIndentedAnswer(text, out) ? out.size() : 0;
  });
  // The export's road: 1 MiB pieces, handed on (and dropped here).
  struct Drop final : json::TextSink {
    std::size_t bytes = 0;
    bool write(std::string_view piece) override {
      bytes += piece.size();
      return true;
    }
  } drop;
  std::vector<char> piece(std::size_t{1} << 20);
  measure("shown answer, in 1 MiB pieces", rounds, [&] {
    json::PieceBuffer b{piece.data(), piece.size(), 0};
    sink += json::streamIndentedAnswer(text, b, drop) == json::Streamed::kWhole
                ? drop.bytes
                : 0;
  });
  measure("shown answer, through the tree", rounds, [&] {
    std::string out;
    json::writeStringContent(
        json::toIndented(json::parseFirstObject(text).value()), out);
    sink += out.size();
  });
  // The resolver's own share of update_upstream: the site's chain for "/",
  // across every route before it, on a tree read from bytes.
  measure("resolve the last site's /", rounds, [&] {
    json::Value t = json::parseFirstObject(text).value();
    std::optional<Site> site = findSite(t, last);
    sink += site->chains(site->places.front(), "/", false).front().steps.size();
  });
  // One route with as many names as the configuration has sites: each tool
  // in time and memory proportional to it.
  std::string names =
      R"({"apps":{"http":{"servers":{"srv0":{"routes":[{"match":[{"host":[)";
  for (int i = 0; i < sites; ++i)
    names += (i > 0 ? ",\"n" : "\"n") + std::to_string(i) + ".test\"";
  names +=
      R"(]}],"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"a:1"}]}],"terminal":true}]}}}}})";
  measure("one route of every name: list_sites", rounds, [&] {
    json::Value t = json::parseFirstObject(names).value();
    sink += siteListText(extractSitesFromConfig(t)).size();
  });
  std::string lastName = "n" + std::to_string(sites - 1) + ".test";
  measure("one route of every name: update_upstream", rounds, [&] {
    json::Value t = json::parseFirstObject(names).value();
    std::optional<Site> site = findSite(t, lastName);
    sink += updateUpstreamIn(*site, "b:2").ok();
    sink += json::toCompact(*site->places.front().routes).size();
  });
  std::printf("(%zu)\n", sink);
  return 0;
}
