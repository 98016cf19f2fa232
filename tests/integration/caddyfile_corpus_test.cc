// Every site tool on configurations Caddy's own Caddyfile adapter wrote: the
// Caddyfiles in caddyfiles/ are loaded through /load as text/caddyfile, and
// each call of the table is judged by its reply, by traffic through Caddy
// afterwards (TLS with SNI for the domain sites, which Caddy's local CA
// serves), and by the configuration read back, which must equal the loaded
// one outside the site the call names.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "caddy_env.h"
#include "differential.h"
#include "fake_admin.h"
#include "routes_handler.h"
#include "site_model.h"

namespace routelark::testing {
namespace {

namespace fs = std::filesystem;

using diff::readFile;
using diff::replaceAll;

// One request through Caddy. `url` is "https://HOST/PATH" (TLS on the HTTPS
// port, SNI HOST), "http://HOST/PATH" (the HTTP port) or "dash://HOST/PATH"
// (the bare port's server).
struct Probe {
  std::string url;
  // A body is accepted with status 200 alone. A leading # is reserved for the status form, so a
  // body that begins with it cannot be asked for.
  std::string want;      // the body, or "#NNN" for the status alone
  std::string auth{};    // "user:password", or ""
  // Checked in addition to the status or body; other headers in the answer are ignored.
  std::string header{};  // a response header that must come, "Name: value"
  std::string sent{};    // a request header to send, "Name: value"
};

// Filled by position in SetUp, so the order http, https, dash matters. The HTTP port is the shared
// Caddy's own, while the other two are picked afresh for the test.
struct Ports {
  int http, https, dash;
};

// One request of `p` through Caddy; TLS trusts Caddy's local CA alone.
HttpAnswer fetch(const Probe& p, const Ports& ports) {
  std::size_t colon = p.url.find("://");
  std::string scheme = p.url.substr(0, colon);
  std::string rest = p.url.substr(colon + 3);
  std::string host = rest.substr(0, rest.find('/'));
  std::string path = rest.substr(host.size());
  // Any scheme other than https and dash falls through to the HTTP port, so a misspelt one is not
  // reported here.
  int port = scheme == "https"  ? ports.https
             : scheme == "dash" ? ports.dash
                                : ports.http;
  std::map<std::string, std::string> headers;
  if (!p.auth.empty()) {
    // Splits at the first colon, so a password may hold colons of its own but a user name may not,
    // as in HTTP basic authentication itself.
    std::size_t c = p.auth.find(':');
    headers["Authorization"] = basic(p.auth.substr(0, c), p.auth.substr(c + 1));
  }
  if (!p.sent.empty()) {
    // "X-Token: good" becomes the name "X-Token" and the value "good", with the blanks after the
    // colon skipped. The value must not be empty: with nothing but blanks after the colon, v would
    // be npos and substr would throw.
    std::size_t c = p.sent.find(':');
    std::size_t v = p.sent.find_first_not_of(' ', c + 1);
    headers[p.sent.substr(0, c)] = p.sent.substr(v);
  }
  // The qualified name is required, because this function hides the outer one of the same name
  // inside the unnamed namespace. An empty CA file selects plain HTTP, so the dash server is
  // spoken to without TLS.
  return routelark::testing::fetch(host, port, path, headers,
                                   scheme == "https" ? caddy->caRoot() : "");
}

// Header names are case-insensitive and may come back in another case than the table writes them.
// The values are lowered along with them, so a difference in the case of a value goes unnoticed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(c));
  return s;
}

bool meets(const HttpAnswer& a, const Probe& p) {
  // For "#401" the number is read from behind the # and compared with the status, whatever the
  // body is. This is how refusals and redirects are judged, whose bodies are of no interest.
  if (p.want.starts_with("#")) {
    if (a.status != std::atoi(p.want.c_str() + 1))
      return false;
  } else if (a.status != 200 || a.body != p.want) {
    return false;
  }
  if (p.header.empty())
    return true;
  const std::string want = lower(p.header);
  // The wanted header must be written with one space after the colon, because each answer header
  // is joined that way before the two lowered strings are compared.
  for (const auto& [name, value] : a.headers) {
    if (lower(name + ": " + value) == want)
      return true;
  }
  return false;
}

// Polls until the answer comes, within `limit`: Caddy's old server may
// answer for a moment after a reload.
std::string probe(const Probe& p, const Ports& ports,
                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  HttpAnswer a;
  // At least one request is sent even when the limit is zero. A right answer returns at once,
  // while a lasting wrong one costs the whole limit before it is reported.
  do {
    a = fetch(p, ports);
    if (meets(a, p))
      return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  // The last answer is what gets reported, with the status 0 standing for no answer. Success is
  // the empty string, so the caller can compare with "" and have this sentence printed on failure.
  return p.url + " gave " + std::to_string(a.status) + " \"" + a.body +
         "\", want " + p.want + (p.header.empty() ? "" : " with " + p.header);
}

// The configuration without the routes that name one of `names` (at any
// depth), and without server entries left empty that way: what no call on
// a site of those names may change.
json::Value outside(json::Value config, const std::vector<std::string>& names) {
  // The pointer leads into the local copy of the configuration, so the edits below leave the
  // caller's value untouched. Without any servers there is nothing to filter.
  json::Value* servers = serversIn(config);
  if (servers == nullptr)
    return config;
  // Keys are collected first and erased after the loop, as removing a member while the members are
  // being walked could upset the iteration.
  std::vector<std::string> emptied;
  for (json::MemberRef m : servers->members()) {
    json::Value* routes = m.value.find("routes");
    // remove_site leaves an emptied entry's routes null.
    if (routes != nullptr && routes->isNull()) {
      emptied.push_back(m.key);
      continue;
    }
    // An entry without a routes array cannot name a site, so it stays in the result and is
    // compared like everything else.
    if (routes == nullptr || !routes->isArray())
      continue;
    json::Array kept;
    bool dropped = false;
    for (json::Value& r : routes->arr()) {
      std::string one = json::toCompact(r);
      // findSite works on a whole configuration, so each route is wrapped alone in a tiny one. A
      // hit then says that this very route holds the name, even in a nested subroute, which a look
      // at its outer matcher would miss.
      json::Value tree =
          json::parse(R"({"apps":{"http":{"servers":{"s":{"routes":[)" + one +
                      "]}}}}}")
              .value();
      if (std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return findSite(tree, n).has_value();
          })) {
        dropped = true;
        continue;
      }
      kept.push_back(r);
    }
    // An entry goes away only if filtering is what emptied it; one that had an empty array from
    // the start is kept. This lets add_site pass when it makes a server entry: before the call
    // there is none, and afterwards the entry holds just the new site, so it is dropped and both
    // sides are equal again.
    if (dropped && kept.empty()) {
      emptied.push_back(m.key);
      continue;
    }
    // When no route was dropped this writes back an equal array, so untouched servers still
    // compare equal.
    m.value.set("routes", json::Value(std::move(kept)));
  }
  for (const std::string& e : emptied) servers->erase(e);
  return config;
}

// The server entries' routes that hold a route of `name`, at any depth.
std::vector<json::Value> outermost(const json::Value& config,
                                   const std::string& name) {
  // Needs a configuration that has servers, as the pointer from serversIn is used without a check.
  // The routes are returned whole and as copies, so a caller can look through one for the other
  // names it serves.
  std::vector<json::Value> out;
  for (const json::Member& s : serversIn(config)->asObject()) {
    for (const json::Value& r : s.value["routes"].asArray()) {
      // The same wrapping as in outside(), so both functions agree on which route belongs to a
      // name.
      json::Value one =
          json::parse(R"({"apps":{"http":{"servers":{"s":{"routes":[)" +
                      json::toCompact(r) + "]}}}}}")
              .value();
      if (findSite(one, name))
        out.push_back(r);
    }
  }
  return out;
}

// One row of the table: load a file, make one call, then judge the reply, the configuration and
// the traffic. Rows do not build on each other, since each starts with its own load, so they can
// be added, removed or reordered freely.
struct Cell {
  const char* file;
  const char* tool;
  std::string args;   // tokens: UP1 UP2 UP3 NEW ROOT ROOT2
  std::string reply;  // exact, or the start when it ends with "..."
  // True also demands that the configuration is exactly the same after the call, not just that an
  // error was reported.
  bool error;
  // Requests made after the call. The https ones are also tried before it, to wait for
  // certificates. A row that leaves this empty is judged by its reply and the configuration alone.
  std::vector<Probe> after;
  // Placed inside the global options block of the loaded Caddyfile. The text "auto_https off" also
  // changes which certificate options load() writes.
  const char* globals = "";  // more global options
};

// Holds what the rows share: the ports, two folders of files that can be told apart, and the
// upstreams. The upstreams live as long as the fixture, so their addresses stay the same from the
// first row to the last.
class CaddyfileCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    ports = {caddy->httpPort, freePort(), freePort()};
    root = fs::path(caddy->scratch) / "corpus-one";
    root2 = fs::path(caddy->scratch) / "corpus-two";
    // Both folders get the same file names with different words in them, so the body alone tells
    // which root served it. After an update to ROOT2, /page.txt must give "two page" instead of
    // "one page", and a file under static/ "two static". A missing path that falls back to the
    // index gives "two index".
    for (const auto& [dir, word] : {std::pair{root, "one"}, {root2, "two"}}) {
      fs::create_directories(dir);
      std::ofstream(dir / "page.txt") << word << " page";
      std::ofstream(dir / "index.html") << word << " index";
      fs::create_directories(dir / "static");
      std::ofstream(dir / "static" / "page.txt") << word << " static";
    }
  }

  // The same replacement runs over the Caddyfile, the arguments, the expected reply and the wanted
  // body, so a dial address or folder agrees in all four. The tokens are replaced wherever they
  // stand, so a row must not use these capital words for anything else; "/new" in lower case is
  // not affected.
  std::string fill(std::string s) {
    replaceAll(s, "UP1", up1.dial());
    replaceAll(s, "UP2", up2.dial());
    replaceAll(s, "UP3", up3.dial());
    replaceAll(s, "NEW", fresh.dial());
    replaceAll(s, "GATE", gate.dial());
    // ROOT2 has to go before ROOT. The other way round, the first four letters of ROOT2 would be
    // replaced and the first folder's path with a 2 behind it would remain.
    replaceAll(s, "ROOT2", root2.string());
    replaceAll(s, "ROOT", root.string());
    replaceAll(s, ":DASH", ":" + std::to_string(ports.dash));
    replaceAll(s, ":HTTP", ":" + std::to_string(ports.http));
    return s;
  }

  // Loads a Caddyfile of the corpus; the domain sites get certificates from
  // Caddy's local CA, on loopback ports of the test's own.
  void load(const std::string& file, const std::string& globals) {
    // Loading needs a live admin API, and an earlier test may have stopped the shared process.
    caddy->ensureRunning();
    // With auto_https off, Caddy 2.11's adapter drops skip_install_trust but
    // keeps local_certs' issuer, whose CA then goes into the machine's trust
    // store; such a file serves no TLS and needs no local certificates.
    bool plain = globals.find("auto_https off") != std::string::npos;
    // The load replaces the whole configuration, the admin address included, so that address is
    // repeated here; without it the next call could not reach Caddy where the tests look. The
    // corpus files must not open with a global options block of their own, because a Caddyfile
    // takes just one and it has to come first.
    std::string text =
        "{\n\tadmin " + caddy->adminHost + "\n\thttp_port " +
        std::to_string(ports.http) + "\n\thttps_port " +
        std::to_string(ports.https) + "\n\tdefault_bind 127.0.0.1\n" +
        (plain ? "" : "\tlocal_certs\n") + "\tskip_install_trust\n\t" +
        globals + "\n}\n" +
        fill(readFile((fs::path(ROUTELARK_CADDYFILES_DIR) / file).string()));
    // Starts as an error so that the variable holds something before the first attempt overwrites
    // it.
    Result<Response> r = Error{""};
    // A further attempt is made only when no response came at all. A Caddyfile that Caddy refuses
    // does yield a response, which ends the loop and fails the status check below with Caddy's own
    // message.
    for (int attempt = 0; attempt < 3; ++attempt) {
      r = NewCaddyClient(caddy->adminHost)
              .doRequest("POST", "/load", &text, "text/caddyfile");
      if (r.ok())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->status, 200) << r->body;
  }

  Ports ports{};
  fs::path root, root2;
  // The words tell the upstreams apart in the answers: a request for /x gives "one /x" through UP1
  // and "new /x" through NEW. A body that starts with "new" thus proves that the changed or added
  // proxy took the request, which the tool's reply alone cannot show.
  EchoUpstream up1{"one"}, up2{"two"}, up3{"three"}, fresh{"new"}, gate{"gate"};
};

// Runs the table from top to bottom on one Caddy. For each row the file is loaded, certificates
// are awaited, the configuration is saved, the tool is called, and then the reply, the
// configuration and the traffic are checked in that order. Failed expectations do not end the
// loop, so one run reports every row that goes wrong.
TEST_F(CaddyfileCorpus, EveryToolOnEveryPattern) {
  // Put at the end of an expected reply, this means that the rest may be anything. It suits
  // get_site, where the lines after the stated ones are left open.
  const std::string any = "...";
  // Accounts in the "user:password" form that Probe::auth takes. Rows that add an account use the
  // same names and passwords in their arguments, so the two places must be changed together.
  const std::string ann = "ann:pw", bob = "bob:pw2";
  const std::vector<Cell> cells = {
      // Two names in one block.
      {"two_names.caddyfile",
       "list_sites",
       "{}",
       "\U0001F4CD a.test\n   \u2192 [UP1]\n\n\U0001F4CD www.a.test\n   "
       "\u2192 [UP1]\n\n",
       false,
       {}},
      {"two_names.caddyfile",
       "get_site",
       R"({"domain":"WWW.a.test"})",
       "Domain: WWW.a.test\nServer: srv0\nUpstreams: [UP1]\nAuth: false\n" +
           any,
       false,
       {}},
      {"two_names.caddyfile",
       "update_upstream",
       R"({"domain":"www.a.test","upstream":"NEW"})",
       "\u2705 Updated www.a.test \u2192 NEW (also serves: a.test)",
       false,
       {{"https://a.test/x", "new /x"}}},
      {"two_names.caddyfile",
       "add_path_route",
       R"({"domain":"a.test","path":"/api","upstream":"NEW"})",
       "\u2705 Added a.test/api/* \u2192 NEW (also serves: www.a.test)",
       false,
       {{"https://www.a.test/api/x", "new /api/x"},
        {"https://a.test/x", "one /x"}}},
      {"two_names.caddyfile",
       "remove_site",
       R"({"domain":"a.test"})",
       "\u2705 Removed a.test",
       false,
       {{"https://www.a.test/x", "one /x"}}},
      {"two_names.caddyfile",
       "add_site",
       R"({"domain":"www.a.test","upstream":"NEW"})",
       "site already exists: www.a.test (use update_upstream or remove_site)",
       true,
       {{"https://www.a.test/x", "one /x"}}},
      // root + file_server beside encode + reverse_proxy, and
      // reverse_proxy /api/* + file_server.
      {"files_and_proxy.caddyfile",
       "list_sites",
       "{}",
       "\U0001F4CD static.test\n\n\U0001F4CD proxy.test\n   \u2192 "
       "[UP1]\n\n\U0001F4CD api.test\n   \u2192 [UP1]\n\n",
       false,
       {}},
      {"files_and_proxy.caddyfile",
       "update_file_root",
       R"({"domain":"static.test","root":"ROOT2"})",
       "\u2705 Updated static.test root \u2192 ROOT2",
       false,
       {{"https://static.test/page.txt", "two page"}}},
      {"files_and_proxy.caddyfile",
       "update_file_root",
       R"({"domain":"api.test","root":"ROOT2"})",
       "\u2705 Updated api.test root \u2192 ROOT2",
       false,
       {{"https://api.test/page.txt", "two page"},
        {"https://api.test/api/x", "one /api/x"}}},
      {"files_and_proxy.caddyfile",
       "update_upstream",
       R"({"domain":"api.test","upstream":"NEW"})",
       "\u2705 Updated api.test \u2192 NEW",
       false,
       {{"https://api.test/api/x", "new /api/x"},
        {"https://api.test/page.txt", "one page"}}},
      {"files_and_proxy.caddyfile",
       "add_response_header",
       R"({"domain":"proxy.test","header":"X-T","value":"1"})",
       "\u2705 Added response header X-T: 1 for proxy.test",
       false,
       {{"https://proxy.test/x", "one /x", "", "X-T: 1"}}},
      {"files_and_proxy.caddyfile",
       "update_upstream",
       R"({"domain":"static.test","upstream":"NEW"})",
       "no reverse proxy found for: static.test",
       true,
       {{"https://static.test/page.txt", "one page"}}},
      // handle blocks, handle_path, route.
      {"handle_blocks.caddyfile",
       "update_upstream",
       R"({"domain":"spa.test","upstream":"NEW"})",
       "\u2705 Updated spa.test \u2192 NEW",
       false,
       {{"https://spa.test/api/x", "new /api/x"}}},
      {"handle_blocks.caddyfile",
       "update_file_root",
       R"({"domain":"spa.test","root":"ROOT2"})",
       "\u2705 Updated spa.test root \u2192 ROOT2",
       false,
       {{"https://spa.test/page.txt", "two page"},
        {"https://spa.test/no/such", "two index"}}},
      {"handle_blocks.caddyfile",
       "add_basic_auth",
       R"({"domain":"spa.test","username":"ann","password":"pw"})",
       "\u2705 Added basic auth for spa.test (user: ann)",
       false,
       {{"https://spa.test/api/x", "#401"},
        {"https://spa.test/api/x", "one /api/x", ann}}},
      {"handle_blocks.caddyfile",
       "get_site",
       R"({"domain":"hp.test"})",
       "Domain: hp.test\nServer: srv0\nUpstreams: [UP2]\n" + any,
       false,
       {}},
      {"handle_blocks.caddyfile",
       "update_file_root",
       R"({"domain":"hp.test","root":"ROOT2"})",
       "\u2705 Updated hp.test root \u2192 ROOT2",
       false,
       {{"https://hp.test/static/page.txt", "two page"},
        {"https://hp.test/x", "two /x"}}},
      {"handle_blocks.caddyfile",
       "add_path_route",
       R"({"domain":"hp.test","path":"/new","upstream":"NEW"})",
       "\u2705 Added hp.test/new/* \u2192 NEW",
       false,
       {{"https://hp.test/new/x", "new /new/x"},
        {"https://hp.test/x", "two /x"},
        {"https://hp.test/static/page.txt", "one page"}}},
      {"handle_blocks.caddyfile",
       "add_request_header",
       R"({"domain":"rt.test","header":"X-T","value":"1"})",
       "\u2705 Added request header X-T: 1 for rt.test",
       false,
       {{"https://rt.test/x", "one /x", "", "X-Route: yes"}}},
      // Named matchers, one on a header.
      {"named_matchers.caddyfile",
       "update_upstream",
       R"({"domain":"ws.test","upstream":"NEW"})",
       "\u2705 Updated ws.test \u2192 NEW",
       false,
       {{"https://ws.test/x", "new /x"},
        {"https://ws.test/api/x", "three /api/x"}}},
      {"named_matchers.caddyfile",
       "list_sites",
       "{}",
       "\U0001F4CD ws.test\n   \u2192 [UP2 UP3 UP1]\n\n",
       false,
       {}},
      {"named_matchers.caddyfile",
       "remove_path_route",
       R"({"domain":"ws.test","path":"/api"})",
       "\u2705 Removed ws.test/api/*",
       false,
       {{"https://ws.test/api/x", "one /api/x"}}},
      // A wildcard block with @name host + handle @name.
      {"wildcard.caddyfile",
       "list_sites",
       "{}",
       "\U0001F4CD *.corp.test\n   \u2192 [UP1]\n\n\U0001F4CD wiki.corp.test\n "
       "  "
       "\u2192 [UP1]\n\n",
       false,
       {}},
      {"wildcard.caddyfile",
       "update_upstream",
       R"({"domain":"wiki.corp.test","upstream":"NEW"})",
       "\u2705 Updated wiki.corp.test \u2192 NEW",
       false,
       {{"https://wiki.corp.test/x", "new /x"},
        {"https://x.corp.test/x", "corp"}}},
      {"wildcard.caddyfile",
       "add_site",
       R"({"domain":"wiki.corp.test","upstream":"NEW"})",
       "site already exists: wiki.corp.test (use update_upstream or "
       "remove_site)",
       true,
       {}},
      {"wildcard.caddyfile",
       "add_site",
       R"({"domain":"new.corp.test","upstream":"NEW"})",
       "\u2705 Added new.corp.test \u2192 NEW",
       false,
       {{"https://new.corp.test/x", "new /x"},
        {"https://x.corp.test/x", "corp"}}},
      {"wildcard.caddyfile",
       "add_site",
       R"({"domain":"*.corp.test","upstream":"NEW"})",
       "invalid domain format: *.corp.test",
       true,
       {}},
      {"wildcard.caddyfile",
       "add_path_route",
       R"({"domain":"*.corp.test","path":"/api","upstream":"NEW"})",
       "\u2705 Added *.corp.test/api/* \u2192 NEW",
       false,
       {{"https://x.corp.test/api/v", "new /api/v"},
        {"https://x.corp.test/", "corp"},
        {"https://wiki.corp.test/api/v", "new /api/v"},
        {"https://wiki.corp.test/x", "one /x"}}},
      {"wildcard.caddyfile",
       "remove_site",
       R"({"domain":"wiki.corp.test"})",
       "\u2705 Removed wiki.corp.test",
       false,
       {{"https://wiki.corp.test/", "corp"}}},
      // Snippets with import and arguments.
      {"snippets.caddyfile",
       "update_upstream",
       R"({"domain":"snip.test","upstream":"NEW"})",
       "\u2705 Updated snip.test \u2192 NEW",
       false,
       {{"https://snip.test/x", "new /x", "", "X-Common: yes"}}},
      {"snippets.caddyfile",
       "add_response_header",
       R"({"domain":"snip.test","header":"X-T","value":"1"})",
       "\u2705 Added response header X-T: 1 for snip.test",
       false,
       {{"https://snip.test/x", "one /x", "", "X-T: 1"}}},
      // php_fastcgi: its proxy is the site's only one.
      {"php.caddyfile",
       "get_site",
       R"({"domain":"php.test"})",
       "Domain: php.test\nServer: srv0\nUpstreams: [UP1]\n" + any,
       false,
       {}},
      {"php.caddyfile",
       "update_upstream",
       R"({"domain":"php.test","upstream":"NEW"})",
       "\u2705 Updated php.test \u2192 NEW",
       false,
       {}},
      {"php.caddyfile",
       "update_file_root",
       R"({"domain":"php.test","root":"ROOT2"})",
       "\u2705 Updated php.test root \u2192 ROOT2",
       false,
       {}},
      // Site-wide and path-only basicauth.
      {"basicauth.caddyfile",
       "add_basic_auth",
       R"({"domain":"auth.test","username":"carl","password":"pw3"})",
       "\u2705 Added basic auth for auth.test (user: carl)",
       false,
       {{"https://auth.test/x", "one /x", "carl:pw3"},
        {"https://auth.test/x", "one /x", ann},
        {"https://auth.test/x", "#401"}}},
      {"basicauth.caddyfile",
       "remove_basic_auth",
       R"({"domain":"auth.test"})",
       "\u2705 Removed basic auth from auth.test",
       false,
       {{"https://auth.test/x", "one /x"}}},
      {"basicauth.caddyfile",
       "add_path_route",
       R"({"domain":"auth.test","path":"/api","upstream":"NEW"})",
       "\u2705 Added auth.test/api/* \u2192 NEW",
       false,
       {{"https://auth.test/api/x", "#401"},
        {"https://auth.test/api/x", "new /api/x", ann}}},
      {"basicauth.caddyfile",
       "add_basic_auth",
       R"({"domain":"part.test","username":"carl","password":"pw3"})",
       "basic auth of part.test guards only part of the site (/admin/*): a "
       "whole-site account would lock that part's users out; nothing was "
       "changed",
       true,
       {{"https://part.test/admin/x", "one /admin/x", bob},
        {"https://part.test/x", "one /x"}}},
      {"basicauth.caddyfile",
       "remove_basic_auth",
       R"({"domain":"part.test"})",
       "basic auth of part.test guards only part of the site (/admin/*); "
       "remove_basic_auth removes whole-site authentication only; nothing "
       "was changed",
       true,
       {{"https://part.test/admin/x", "#401"}}},
      // Site-wide and path-only header.
      {"headers.caddyfile",
       "add_path_route",
       R"({"domain":"hdr.test","path":"/new","upstream":"NEW"})",
       "\u2705 Added hdr.test/new/* \u2192 NEW",
       false,
       {{"https://hdr.test/new/x", "new /new/x", "", "X-Site: yes"}}},
      {"headers.caddyfile",
       "remove_path_route",
       R"({"domain":"hdr.test","path":"/api"})",
       "site or path not found: hdr.test/api",
       true,
       {{"https://hdr.test/api/x", "one /api/x", "", "X-Api: yes"}}},
      {"headers.caddyfile",
       "update_upstream",
       R"({"domain":"hdr.test","upstream":"NEW"})",
       "\u2705 Updated hdr.test \u2192 NEW",
       false,
       {{"https://hdr.test/api/x", "new /api/x", "", "X-Api: yes"}}},
      // redir and respond sites.
      {"redirects_and_responses.caddyfile",
       "update_upstream",
       R"({"domain":"old.test","upstream":"NEW"})",
       "no reverse proxy found for: old.test",
       true,
       {{"https://old.test/x", "#302"}}},
      {"redirects_and_responses.caddyfile",
       "add_path_route",
       R"({"domain":"hello.test","path":"/api","upstream":"NEW"})",
       "\u2705 Added hello.test/api/* \u2192 NEW",
       false,
       {{"https://hello.test/api/x", "new /api/x"},
        {"https://hello.test/", "hello"}}},
      {"redirects_and_responses.caddyfile",
       "add_basic_auth",
       R"({"domain":"hello.test","username":"ann","password":"pw"})",
       "\u2705 Added basic auth for hello.test (user: ann)",
       false,
       {{"https://hello.test/", "#401"},
        {"https://hello.test/", "hello", ann}}},
      // A bare :PORT site beside the HTTPS one.
      {"bare_port.caddyfile",
       "add_site",
       R"({"domain":"new.test","upstream":"NEW"})",
       "\u2705 Added new.test \u2192 NEW",
       false,
       {{"https://new.test/x", "new /x"}, {"dash://any.test/x", "two /x"}}},
      {"bare_port.caddyfile",
       "list_sites",
       "{}",
       "\U0001F4CD site.test\n   \u2192 [UP1]\n\n\U0001F4CD 127.0.0.1:DASH "
       "(every "
       "other host)\n   \u2192 [UP2]\n\n",
       false,
       {}},
      // http:// sites with auto_https off.
      {"plain_http.caddyfile",
       "add_site",
       R"({"domain":"new.test","upstream":"NEW"})",
       "\u2705 Added new.test \u2192 NEW",
       false,
       {{"http://new.test/x", "new /x"}, {"http://plain.test/x", "one /x"}},
       "auto_https off"},
      {"plain_http.caddyfile",
       "update_upstream",
       R"({"domain":"plain.test","upstream":"NEW"})",
       "\u2705 Updated plain.test \u2192 NEW",
       false,
       {{"http://plain.test/x", "new /x"}},
       "auto_https off"},
      // Load balancing with health checks, header_up and header_down.
      {"load_balancing.caddyfile",
       "list_sites",
       "{}",
       "\U0001F4CD lb.test\n   \u2192 [UP1 UP2]\n\n",
       false,
       {}},
      {"load_balancing.caddyfile",
       "update_upstream",
       R"({"domain":"lb.test","upstream":"NEW"})",
       "\u2705 Updated lb.test \u2192 NEW",
       false,
       {{"https://lb.test/x", "new /x", "", "X-Down: yes"}}},
      // The patterns of a site beyond one route and one request.
      {"../site_patterns/two_schemes.caddyfile",
       "remove_site",
       R"({"domain":"legacy.test"})",
       "\u2705 Removed legacy.test",
       false,
       {{"http://legacy.test/x", "#308"}}},
      {"../site_patterns/two_schemes.caddyfile",
       "add_basic_auth",
       R"({"domain":"legacy.test","username":"ann","password":"pw"})",
       "\u2705 Added basic auth for legacy.test (user: ann)",
       false,
       {{"http://legacy.test/x", "#401"},
        {"https://legacy.test/x", "#401"},
        {"http://legacy.test/x", "one /x", ann}}},
      {"../site_patterns/admin_then_host.caddyfile",
       "get_site",
       R"({"domain":"app.test"})",
       "Domain: app.test\nServer: srv0\nUpstreams: [UP2 UP1]\nAuth: false\n" +
           any,
       false,
       {}},
      {"../site_patterns/admin_then_host.caddyfile",
       "update_upstream",
       R"({"domain":"app.test","upstream":"NEW"})",
       "\u2705 Updated app.test \u2192 NEW",
       false,
       {{"https://app.test/x", "new /x"},
        {"https://app.test/admin/x", "two /admin/x"}}},
      {"../site_patterns/admin_then_host.caddyfile",
       "add_basic_auth",
       R"({"domain":"app.test","username":"ann","password":"pw"})",
       "\u2705 Added basic auth for app.test (user: ann)",
       false,
       {{"https://app.test/x", "#401"},
        {"https://app.test/admin/x", "#401"},
        {"https://app.test/admin/x", "two /admin/x", ann}}},
      {"../site_patterns/forward_auth.caddyfile",
       "update_upstream",
       R"({"domain":"fa.test","upstream":"NEW"})",
       "\u2705 Updated fa.test \u2192 NEW",
       false,
       {{"https://fa.test/x", "#401"},
        {"https://fa.test/x", "new /x", "", "", "X-Token: good"}}},
      {"../site_patterns/try_files.caddyfile",
       "add_path_route",
       R"({"domain":"spa.test","path":"/api","upstream":"NEW"})",
       "\u2705 Added spa.test/api/* \u2192 NEW",
       false,
       {{"https://spa.test/api/x", "new /api/x"},
        {"https://spa.test/no/such", "one index"}}},
      {"../site_patterns/moved.caddyfile",
       "remove_path_route",
       R"({"domain":"mv.test","path":"/legacy"})",
       "\u2705 Removed mv.test/legacy/*",
       false,
       {{"https://mv.test/old-pricing", "#301"},
        {"https://mv.test/legacy/x", "one /legacy/x"}}},
      {"../site_patterns/map_backend.caddyfile",
       "update_upstream",
       R"({"domain":"map.test","upstream":"NEW"})",
       "the upstream of map.test is chosen per request ({backend}), which "
       "update_upstream does not rewrite; nothing was changed",
       true,
       {}},
      {"../site_patterns/shadowed_proxy.caddyfile",
       "get_site",
       R"({"domain":"dead.test"})",
       "Domain: dead.test\nServer: srv0\nUpstreams: []\n" + any,
       false,
       {}},
      {"../site_patterns/shadowed_proxy.caddyfile",
       "update_upstream",
       R"({"domain":"dead.test","upstream":"NEW"})",
       "no reverse proxy found for: dead.test",
       true,
       {{"https://dead.test/x", "hi"}}},
      {"../site_patterns/rewrite_all.caddyfile",
       "add_path_route",
       R"({"domain":"b.test","path":"/api","upstream":"NEW"})",
       "\u2705 Added b.test/api/* \u2192 NEW",
       false,
       {{"http://b.test/api/x", "new /api/x"},
        {"http://b.test/x", "one page"}}},
      {"../site_patterns/route_files_then_auth.caddyfile",
       "add_basic_auth",
       R"({"domain":"ra.test","username":"carl","password":"pw3"})",
       "\u2705 Added basic auth for ra.test (user: carl)",
       false,
       {{"https://ra.test/page.txt", "#401"},
        {"https://ra.test/page.txt", "one page", "carl:pw3"}}},
      {"../site_patterns/two_basicauth.caddyfile",
       "add_basic_auth",
       R"({"domain":"ba.test","username":"carl","password":"pw3"})",
       "\u2705 Added basic auth for ba.test (user: carl)",
       false,
       {{"https://ba.test/x", "one /x", "carl:pw3"},
        {"https://ba.test/x", "#401"}}},
      {"../site_patterns/stock_debian.caddyfile",
       "list_sites",
       "{}",
       "\U0001F4CD 127.0.0.1:DASH (every other host)\n\n",
       false,
       {}},
      {"../site_patterns/stock_debian.caddyfile",
       "caddy_status",
       "{}",
       "\u2705 Caddy running (1 sites configured)",
       false,
       {}},
      {"../site_patterns/many_stars.caddyfile",
       "add_path_route",
       R"({"domain":"stars.test","path":"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","upstream":"NEW"})",
       "\u2705 Added stars.test"
       "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "/* \u2192 NEW",
       false,
       {{"https://stars.test"
         "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "/x",
         "new "
         "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "/x"}}},
      {"../site_patterns/files_under_static.caddyfile",
       "update_file_root",
       R"({"domain":"fs.test","root":"ROOT2"})",
       "\u2705 Updated fs.test root \u2192 ROOT2",
       false,
       {{"https://fs.test/static/page.txt", "two static"},
        {"https://fs.test/x", "one /x"}}},
      // The stock catch-all.
      {"stock_catch_all.caddyfile",
       "add_site",
       R"({"domain":"new.test","upstream":"NEW"})",
       "\u2705 Added new.test \u2192 NEW",
       false,
       {{"http://new.test/x", "new /x"},
        {"http://other.test/page.txt", "one page"}}},
      {"stock_catch_all.caddyfile",
       "add_file_server",
       R"({"domain":"f.test","root":"ROOT2"})",
       "\u2705 Added file server f.test \u2192 ROOT2 (browse: false)",
       false,
       {{"http://f.test/page.txt", "two page"},
        {"http://other.test/page.txt", "one page"}}},
  };
  for (const Cell& c : cells) {
    // Names the row in each failure below, as the line number is the same for all of them.
    SCOPED_TRACE(std::string(c.file) + " " + c.tool + " " + c.args);
    load(c.file, c.globals);
    // Caddy's local CA issues the certificates after the load.
    for (const Probe& p : c.after) {
      // Status 0 stands for a failed TLS handshake as well, which is what a missing certificate
      // gives. Any HTTP status ends the wait, even a wrong one, because the call has not been made
      // yet. A name that only the call will add can have no certificate at this point; its wait
      // ends at the deadline and the row goes on.
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (p.url.starts_with("https") && fetch(p, ports).status == 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read after the load has settled and right before the call, so any difference found later
    // comes from the call.
    json::Value before = caddy->config();
    // A new session for each row, so that no state of the server object passes from one row to the
    // next.
    Session session(caddy->adminHost);
    std::string args = fill(c.args);
    ToolReply r = session.call(c.tool, args);
    std::string want = fill(c.reply);
    EXPECT_EQ(r.isError, c.error) << r.text;
    // The three dots are cut off and the reply is compared over the length that is left: "Domain:
    // x..." checks the first nine characters. A shorter reply fails, since its substr is then
    // shorter too.
    if (want.ends_with("...")) {
      EXPECT_EQ(r.text.substr(0, want.size() - 3),
                want.substr(0, want.size() - 3));
    } else {
      EXPECT_EQ(r.text, want);
    }
    json::Value after = caddy->config();
    json::Value argsValue = json::parse(args).value();
    // Empty for tools whose arguments have no domain, such as list_sites and caddy_status. Those
    // rows take the strict branch, in which the configuration must not differ at all.
    std::string name = argsValue["domain"].asString();
    if (c.error || name.empty()) {
      EXPECT_TRUE(after == before) << "nothing may change";
    } else {
      // The route holding the site serves its other names too.
      std::vector<std::string> names{name};
      for (const json::Value& held : outermost(before, name)) {
        json::Value one =
            json::parse(R"({"apps":{"http":{"servers":{"s":{"routes":[)" +
                        json::toCompact(held) + "]}}}}}")
                .value();
        for (const SiteRecord& rec : extractSitesFromConfig(one))
          names.push_back(rec.domain);
      }
      // Both sides are filtered by the same names and must then match exactly. A route for another
      // site that was lost, altered or moved makes them differ, while a new route for the named
      // site is filtered out of the later side and passes.
      EXPECT_TRUE(outside(after, names) == outside(before, names))
          << "only " << name << "'s site may change:\n"
          << json::toCompact(before) << "\n"
          << json::toCompact(after);
    }
    for (const Probe& p : c.after) {
      // The row is const, so the tokens are filled in on a copy. The url needs no filling, because
      // its scheme already picks the port.
      Probe filled = p;
      filled.want = fill(p.want);
      // Polled for up to two seconds, unlike the reply and the configuration, which are read once:
      // those are settled when the call returns, but requests may still reach the old server for a
      // moment.
      EXPECT_EQ(probe(filled, ports, std::chrono::milliseconds(2000)), "");
    }
  }
}

}  // namespace
}  // namespace routelark::testing
