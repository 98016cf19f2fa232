#include "auth_ops.h"

#include <ctime>
#include <memory>

#include <crypt.h>
#include <string.h>
#include <unistd.h>

#include "client.h"
#include "format.h"
#include "site_ops.h"

namespace routelark {

namespace {

constexpr std::size_t kBcryptMaxBytes = 72;
constexpr unsigned long kBcryptCost = 10;

std::string escapeControls(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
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
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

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

// The site route the tools change: the first of the domain with a usable
// inner route (an object).
bool hasUsableInnerRoute(const json::Value& r) {
  const json::Value* inner = innerRoute(r);
  return inner != nullptr && inner->isObject();
}

// Keeps every handler but the authentication handlers; an empty result is
// written as null.
void dropAuthHandlers(json::Value& route) {
  json::Array none;
  json::Array* handle = arrayIn(route, cfg::kHandle);
  route.set(
      cfg::kHandle,
      keepAllBut(handle != nullptr ? *handle : none, [](const json::Value& h) {
        return isHandler(h, cfg::kAuthentication);
      }));
}

Status checkPassword(std::string_view password) {
  if (password.size() > kBcryptMaxBytes) {
    return Error{
        "password is longer than 72 bytes, which bcrypt cannot use in full"};
  }
  if (password.find('\0') != std::string_view::npos) {
    return Error{"password cannot contain a NUL byte"};
  }
  return okStatus();
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  Status usable = checkPassword(password);
  if (!usable.ok())
    return usable.takeError();
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return Error{"cannot hash the password: no bcrypt salt"};
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  std::string hash = out != nullptr && out[0] == '$' ? out : "";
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
  h.set(cfg::kHandler, cfg::kAuthentication);
  h.set("providers", std::move(providers));
  return h;
}

Status CaddyClient::AddBasicAuth(const std::string& domain,
                                 const std::string& username,
                                 const std::string& password) {
  std::string warning = passwordWarning(username, domain);
  (void)!::write(2, warning.data(), warning.size());
  // Refuse a password bcrypt cannot take whole before anything is fetched.
  Status usable = checkPassword(password);
  if (!usable.ok())
    return usable;

  return editSite(
      *this, domain, hasUsableInnerRoute, siteNotFound(domain),
      [&](SiteHit& hit) {
        json::Value& route = *hit.route;
        // Configurations made before the handler moved out keep it in the
        // inner route; one in the site route comes first.
        json::Value* auth = firstHandler(route, cfg::kAuthentication);
        if (auth == nullptr)
          auth = firstHandler(*innerRoute(route), cfg::kAuthentication);

        Result<std::string> hash = hashPassword(password);
        if (!hash.ok())
          return Status(hash.takeError());
        json::Value account = json::Value::object();
        account.set("password", std::move(*hash));
        account.set("username", username);

        if (auth == nullptr) {
          json::Array& handle = handleArray(route);
          handle.insert(handle.begin(),
                        authenticationHandler(std::move(account)));
        } else {
          json::Value& basic =
              objectMember(objectMember(*auth, "providers"), "http_basic");
          if (basic.find("hash") == nullptr)
            basic.set("hash", bcryptHash());
          json::Value* accounts = basic.find("accounts");
          if (accounts == nullptr || !accounts->isArray())
            accounts = &basic.set("accounts", json::Value::array());
          accounts->arr().push_back(std::move(account));
        }
        return okStatus();
      });
}

Status CaddyClient::RemoveBasicAuth(const std::string& domain) {
  return editSite(*this, domain, hasUsableInnerRoute, siteNotFound(domain),
                  [](SiteHit& hit) {
                    dropAuthHandlers(*innerRoute(*hit.route));
                    dropAuthHandlers(*hit.route);
                    return okStatus();
                  });
}

}  // namespace routelark
