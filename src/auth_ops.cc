/*
 * Adds a basic-auth account to a site and removes whole-site authentication, as edits to Caddy's
 * JSON configuration. Both tool handlers pass a callback to editSite, which supplies the Site that
 * the callback inspects and changes. Adding follows the routes requests take, collects every place
 * that needs the account, hashes the password, and only then edits. Removing collects the handlers
 * first and then filters them out of their routes. Both rely on pointers into the configuration
 * staying valid between collecting and editing, so the order of the edits matters.
 */
#include "auth_ops.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include <crypt.h>
#include <string.h>
#include <unistd.h>

#include "ascii.h"
#include "format.h"
#include "site_shapes.h"
#include "validators.h"

namespace routelark {

namespace {

// Bcrypt ignores input past 72 bytes, so two longer passwords sharing that prefix would match each
// other.
constexpr std::size_t kBcryptMaxBytes = 72;
// The cost is a base-2 exponent: 10 means 1024 rounds of key setup, and each step up doubles the
// time.
constexpr unsigned long kBcryptCost = 10;

// Keeps caller-supplied text on one log line. The backslash is doubled as well, so a typed \n can
// be told from an escaped newline; byte 0x1B comes out as \x1b.
std::string escapeControls(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes would be negative and pass the test for values below 0x20;
    // the cast lets them through unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHexByte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Returns the member for editing in place. A missing member, or one of another type, is replaced
// by an empty object, so its old value is lost.
json::Value& objectMember(json::Value& parent, std::string_view key) {
  json::Value* v = parent.find(key);
  if (v == nullptr || !v->isObject())
    v = &parent.set(key, json::Value::object());
  return *v;
}

json::Value bcryptHash() {
  json::Value hash = json::Value::object();
  hash.set("algorithm", "bcrypt");
  return hash;
}

Status checkPassword(std::string_view password) {
  if (password.size() > kBcryptMaxBytes) {
    return Error{
        "password is longer than 72 bytes, which bcrypt cannot use in full"};
  }
  // The hash function takes a C string and would stop at the NUL, hashing only what stands before
  // it.
  if (password.find('\0') != std::string_view::npos) {
    return Error{"password cannot contain a NUL byte"};
  }
  return okStatus();
}

}  // namespace

// Returns the bcrypt string with its salt and cost inside, or an error for an unusable password or
// a failure in the crypt library.
Result<std::string> hashPassword(std::string_view password) {
  Status usable = checkPassword(password);
  if (!usable.ok())
    return usable.takeError();
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null source with length 0 makes the library draw the random salt bytes itself.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return Error{"cannot hash the password: no bcrypt salt"};
  }
  // crypt_data is tens of kilobytes, so it goes on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  // Failure can show as null or as a token starting with an asterisk, hence the test for '$'. The
  // result points into data, so it must be copied before the wipe below.
  std::string hash = out != nullptr && out[0] == '$' ? out : "";
  // Clears the local password copy and the work area before either error or success returns; a
  // plain memset here could be optimized away.
  explicit_bzero(pw.data(), pw.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  if (hash.empty())
    return Error{"cannot hash the password with bcrypt"};
  return hash;
}

std::string passwordWarning(std::string_view username,
                            std::string_view domain) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(stamp) +
         formatText(
             "[WARNING] Password for user %s on domain %s is being "
             "transmitted in plaintext through MCP\n",
             escapeControls(username), escapeControls(domain));
}

json::Value authenticationHandler(json::Value account) {
  json::Array accounts;
  accounts.push_back(std::move(account));
  json::Value basic = json::Value::object();
  basic.set("accounts", json::Value(std::move(accounts)));
  basic.set("hash", bcryptHash());
  json::Value providers = json::Value::object();
  providers.set("http_basic", std::move(basic));
  json::Value h = json::Value::object();
  h.set(keys::kHandler, keys::kAuthentication);
  h.set("providers", std::move(providers));
  return h;
}

namespace {

// The parts of the site that authentication guards on its own, as one text.
std::string guardedParts(const std::vector<Reached>& auths) {
  std::string out;
  for (const Reached& a : auths) {
    // An empty part means the check covers the whole site, so callers read an empty result as no
    // partial guard.
    std::string part = partOf(a.step);
    if (!part.empty() && out.find(part) == std::string::npos)
      out += (out.empty() ? "" : "; ") + part;
  }
  return out;
}

bool isAuth(const json::Value& h) {
  return isHandler(h, keys::kAuthentication);
}

// The route to guard a responder from: the outermost route around it that
// names the site alone, else the outermost that names it with others.
const json::Value* guardRoute(const Site& site, const Step& responder) {
  // Ordered from the outermost route to the responder's own. If a route for a.example and
  // b.example encloses one for a.example alone, the inner one is returned, because a check there
  // leaves b.example untouched.
  std::vector<const json::Value*> around = responder.outer;
  around.push_back(responder.route);
  const json::Value* shared = nullptr;
  for (const json::Value* r : around) {
    if (!site.names(*r) || !hostBound(*r))
      continue;
    if (otherNames(*r, site.name).empty())
      return r;
    if (shared == nullptr)
      shared = r;
  }
  return shared;
}

void addTo(json::Value& auth, const json::Value& account) {
  json::Value& basic =
      objectMember(objectMember(auth, "providers"), "http_basic");
  // An existing hash setting stays as it is; only a missing one is filled in.
  if (basic.find("hash") == nullptr)
    basic.set("hash", bcryptHash());
  json::Value* accounts = basic.find("accounts");
  if (accounts == nullptr || !accounts->isArray())
    accounts = &basic.set("accounts", json::Value::array());
  accounts->arr().push_back(account);
}

Status addAccount(Site& site, const std::string& username,
                  const std::string& password) {
  const std::string& domain = site.name;
  // This refusal comes before any edit, which is what makes "nothing was changed" true.
  std::vector<Reached> auths = site.reachable(isAuth);
  std::string parts = guardedParts(auths);
  if (!parts.empty()) {
    // Basic auth carries one account: a whole-site check in front would
    // lock that part's users out.
    return Error{formatText(
        "basic auth of %s guards only part of the site (%s): a whole-site "
        "account would lock that part's users out; nothing was changed",
        domain, parts)};
  }
  // Every request of the name that Caddy answers: the authentication in
  // front of it gets the account, and where there is none a new one goes
  // in front of its responder.
  std::vector<std::pair<std::size_t, const json::Value*>> guards, fresh;
  // Requests answered outside the name's routes, or by nobody: a route of
  // the name alone guards them, in front of the entry's route they reach
  // last (or at the end).
  std::vector<std::vector<std::size_t>> tops(site.places.size());
  for (std::size_t p = 0; p < site.places.size(); ++p) {
    for (const std::string& path : site.probes(site.places[p])) {
      for (const Chain& c : site.chains(site.places[p], path, true)) {
        const Step* responder = c.steps.empty() ? nullptr : &c.steps.back();
        bool guarded = false;
        for (const Step& s : c.steps) {
          // One outside the name's routes guards other hosts too.
          if (s.kind != Step::Kind::kRun || !isAuth(*s.handler) ||
              site.siteRouteOf(s) == nullptr)
            continue;
          // The scan goes on after the first match: a request must pass every authentication in
          // its chain, so each one needs the account.
          guarded = true;
          // Several probe paths can reach the same handler; without this check it would receive
          // the account once per path.
          if (std::find(guards.begin(), guards.end(),
                        std::pair{p, s.handler}) == guards.end())
            guards.emplace_back(p, s.handler);
        }
        if (guarded)
          continue;
        const json::Value* route =
            responder == nullptr ? nullptr : guardRoute(site, *responder);
        if (route == nullptr) {
          // With no responder the position is one past the last route: 5 in a list of five.
          // Repeated positions are not filtered out here.
          tops[p].push_back(responder == nullptr
                                ? site.places[p].routes->asArray().size()
                                : responder->at.front());
          continue;
        }
        if (std::find(fresh.begin(), fresh.end(), std::pair{p, route}) ==
            fresh.end())
          fresh.emplace_back(p, route);
      }
    }
  }
  bool anyTop = std::any_of(tops.begin(), tops.end(),
                            [](const auto& t) { return !t.empty(); });
  // Each chain walked adds to one of the three collections, so all being empty means there was no
  // chain. The site's first own route then takes the check.
  if (guards.empty() && fresh.empty() && !anyTop) {
    std::vector<json::Value*> own = site.ownRoutes();
    fresh.emplace_back(0, own.front());
  }
  // Hashing can fail, so it happens before the first edit.
  Result<std::string> hash = hashPassword(password);
  if (!hash.ok())
    return hash.takeError();
  json::Value account = json::Value::object();
  account.set("password", std::move(*hash));
  account.set("username", username);
  // Existing handlers are edited first, because the insertions below can shift handlers within
  // their arrays and leave these pointers stale.
  for (const auto& [p, auth] : guards) {
    addTo(editable(*auth), account);
    site.touch(p, nullptr);
  }
  for (const auto& [p, route] : fresh) {
    site.touch(p, route);
    json::Array& handle = handleArray(editable(*route));
    // Caddy runs a route's handlers in order, so the check has to stand ahead of whatever answers.
    handle.insert(handle.begin(), authenticationHandler(account));
  }
  // New top-level routes come last, since inserting them can move the routes that fresh points to.
  for (std::size_t p = 0; p < tops.size(); ++p)
    site.insertTop(p, tops[p],
                   nameRoute(domain, authenticationHandler(account)));
  return okStatus();
}

Status dropWholeSiteAuth(Site& site) {
  std::vector<Reached> auths = site.reachable(isAuth);
  std::vector<std::pair<std::size_t, const json::Value*>> routes;
  std::vector<const json::Value*> drop;
  for (const Reached& a : auths) {
    if (!partOf(a.step).empty() || site.siteRouteOf(a.step) == nullptr)
      continue;
    drop.push_back(a.step.handler);
    // One route may hold several of these handlers; listing it once lets a single pass remove them
    // all.
    if (std::find(routes.begin(), routes.end(),
                  std::pair{a.place, a.step.route}) == routes.end())
      routes.emplace_back(a.place, a.step.route);
  }
  std::string parts = guardedParts(auths);
  // Partial guards cause an error only when there is no whole-site check to remove; otherwise they
  // do not block the removal.
  if (drop.empty() && !parts.empty()) {
    return Error{formatText(
        "basic auth of %s guards only part of the site (%s); remove_basic_auth "
        "removes whole-site authentication only; nothing was changed",
        site.name, parts)};
  }
  for (const auto& [p, r] : routes) {
    json::Value& route = editable(*r);
    site.touch(p, &route);
    route.set(
        keys::kHandle,
        keepAllBut(*arrayIn(route, keys::kHandle), [&](const json::Value& h) {
          // Handlers are matched by address, not content, so only those collected above go. The
          // filtered list is complete before set replaces the old array.
          return std::find(drop.begin(), drop.end(), &h) != drop.end();
        }));
  }
  return okStatus();
}

}  // namespace

ToolOutcome handleAddBasicAuth(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string username = argString(args, "username");
  Status valid = validateUsername(username);
  if (!valid.ok())
    return valid.takeError();
  std::string password = argString(args, "password");
  // Written once the username is valid but before the password check, so a refused password is
  // still reported, having already been transmitted. A failed write does not stop the call.
  std::string warning = passwordWarning(username, domain);
  (void)!::write(2, warning.data(), warning.size());
  // Refuse a password bcrypt cannot take whole before anything is fetched.
  Status usable = checkPassword(password);
  if (!usable.ok())
    return usable.takeError();
  // The callback's error comes back through editSite, and the success text is built only when the
  // edit went through.
  Result<std::vector<std::string>> done = editSite(
      client, domain,
      [&](Site& site) { return addAccount(site, username, password); });
  if (!done.ok())
    return done.takeError();
  return formatText("\u2705 Added basic auth for %s (user: %s)", domain,
                    username) +
         alsoServes(*done);
}

ToolOutcome handleRemoveBasicAuth(CaddyClient& client,
                                  const json::Value& args) {
  std::string domain = argString(args, "domain");
  Result<std::vector<std::string>> done = editSite(
      client, domain, [&](Site& site) { return dropWholeSiteAuth(site); });
  if (!done.ok())
    return done.takeError();
  return formatText("\u2705 Removed basic auth from %s", domain) +
         alsoServes(*done);
}

}  // namespace routelark
