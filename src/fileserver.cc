#include "fileserver.h"

#include "client.h"
#include "format.h"
#include "site_ops.h"

namespace routelark {

namespace {

// {"handle":[{"handler":"vars","root":R},{"browse":{}?,"handler":
// "file_server","hide":[".git",".env"]}],"match":[{host:[D]}],"terminal":true}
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

}  // namespace

Status CaddyClient::AddFileServer(const std::string& domain,
                                  const std::string& root, bool browse) {
  return placeNewSite(fileServerSiteRoute(domain, root, browse));
}

Status CaddyClient::UpdateFileServerRoot(const std::string& domain,
                                         const std::string& root) {
  return editSite(
      *this, domain,
      [](const json::Value& r) {
        return firstHandler(r, cfg::kVars) != nullptr;
      },
      formatText("file server not found for: %s", domain),
      [&](SiteHit& hit) {
        firstHandler(*hit.route, cfg::kVars)->set("root", root);
        return okStatus();
      });
}

}  // namespace routelark
