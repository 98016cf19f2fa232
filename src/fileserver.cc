#include "fileserver.h"

#include "client.h"
#include "format.h"
#include "site_modify.h"
#include "site_ops.h"

namespace routelark {

namespace {

json::Value* firstVars(json::Value& route) {
  json::Value* handle = route.find(cfg::kHandle);
  if (handle == nullptr || !handle->isArray())
    return nullptr;
  for (json::Value& h : handle->arr()) {
    if (isHandler(h, cfg::kVars))
      return &h;
  }
  return nullptr;
}

}  // namespace

json::Value fileServerSiteRoute(const std::string& domain,
                                const std::string& root, bool browse) {
  json::Value vars = json::Value::object();
  vars.set(cfg::kHandler, cfg::kVars);
  vars.set("root", root);
  json::Value files = json::Value::object();
  // Caddy refuses a boolean here: browsing is on when the object is there.
  if (browse)
    files.set("browse", json::Value::object());
  files.set(cfg::kHandler, cfg::kFileServer);
  files.set("hide", json::Value(json::Array{".git", ".env"}));
  json::Array handle;
  handle.push_back(std::move(vars));
  handle.push_back(std::move(files));
  return siteRoute(domain, std::move(handle));
}

Status CaddyClient::AddFileServer(const std::string& domain,
                                  const std::string& root, bool browse) {
  return placeNewSite(fileServerSiteRoute(domain, root, browse));
}

Status CaddyClient::UpdateFileServerRoot(const std::string& domain,
                                         const std::string& root) {
  Result<Snapshot> cfg = GetConfig();
  if (!cfg.ok())
    return Error{cfg.error()};
  std::optional<SiteHit> hit =
      findSite(cfg->value, domain, [](const json::Value& r) {
        for (const json::Value& h : r[cfg::kHandle].asArray()) {
          if (isHandler(h, cfg::kVars))
            return true;
        }
        return false;
      });
  if (!hit)
    return Error{formatText("file server not found for: %s", domain)};
  firstVars(*hit->route)->set("root", root);
  return writeRoutes(hit->server, *hit->routes, cfg->etag);
}

}  // namespace routelark
