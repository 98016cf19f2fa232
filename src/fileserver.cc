#include "fileserver.h"

#include "format.h"
#include "validators.h"

namespace routelark {

namespace {

// {"handle":[{"handler":"vars","root":R},{"browse":{}?,"handler":
// "file_server","hide":[".git",".env"]}],"match":[{host:[D]}],"terminal":true}
json::Value fileServerSiteRoute(const std::string& domain,
                                const std::string& root, bool browse) {
  json::Value vars = json::Value::object();
  vars.set(keys::kHandler, keys::kVars);
  vars.set(keys::kRoot, root);
  json::Value files = json::Value::object();
  // Caddy refuses a boolean here: browsing is on when the object is there.
  if (browse)
    files.set("browse", json::Value::object());
  files.set(keys::kHandler, keys::kFileServer);
  files.set("hide", json::Value(json::Array{".git", ".env"}));
  json::Array handle;
  handle.push_back(std::move(vars));
  handle.push_back(std::move(files));
  return siteRoute(domain, std::move(handle));
}

}  // namespace

Status updateRootIn(SiteHit& site, const std::string& domain,
                    const std::string& root) {
  Chain chain = siteChain(site, domain, "/");
  if (!chain.unknown.empty())
    return Error{dependsOnMatcher(domain, "/", chain.unknown)};
  if (!chain.answered ||
      !isHandler(*chain.steps.back().handler, keys::kFileServer) ||
      !insideSite(site, chain.steps.back())) {
    std::string parts;
    for (const SiteHandler& f :
         siteHandlers(*site.route, domain, keys::kFileServer)) {
      if (parts.find(f.part) == std::string::npos)
        parts += (parts.empty() ? "" : "; ") + f.part;
    }
    if (parts.empty())
      return Error{formatText("file server not found for: %s", domain)};
    return Error{formatText(
        "no file server of %s serves /; its file servers serve %s; nothing "
        "was changed",
        domain, parts)};
  }
  json::Value& files = editable(*chain.steps.back().handler);
  if (files.find(keys::kRoot) == nullptr) {
    // The file server reads the request's root variable, which the last
    // vars handler before it that sets one gave. One outside the site sets
    // it for other sites too: the file server's own root then takes over.
    for (std::size_t i = chain.steps.size() - 1; i-- > 0;) {
      const json::Value& h = *chain.steps[i].handler;
      if (!isHandler(h, keys::kVars) || h.find(keys::kRoot) == nullptr)
        continue;
      if (insideSite(site, chain.steps[i]))
        editable(h).set(keys::kRoot, root);
      else
        files.set(keys::kRoot, root);
      return okStatus();
    }
  }
  files.set(keys::kRoot, root);
  return okStatus();
}

ToolOutcome handleAddFileServer(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string root = argString(args, "root");
  bool browse = argBool(args, "browse");
  Status valid = validateDomain(domain);
  if (!valid.ok())
    return valid.takeError();
  return textOnSuccess(
      placeNewSite(client, domain, fileServerSiteRoute(domain, root, browse)),
      formatText("\u2705 Added file server %s \u2192 %s (browse: %v)", domain,
                 root, browse));
}

ToolOutcome handleUpdateFileRoot(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string root = argString(args, "root");
  Result<std::vector<std::string>> done =
      editSite(client, domain,
               [&](SiteHit& hit) { return updateRootIn(hit, domain, root); });
  if (!done.ok()) {
    return done.error() == siteNotFound(domain)
               ? Error{formatText("file server not found for: %s", domain)}
               : done.takeError();
  }
  return formatText("\u2705 Updated %s root \u2192 %s", domain, root) +
         alsoServes(*done);
}

}  // namespace routelark
