/*
 * Builds the route of a new static file site, and changes the root of an existing one by editing
 * its configuration tree. An update first works out which file server answers, from the handler
 * chains that Site gives for a path, and only then writes the new root, either to the vars handler
 * that feeds that file server or to the file server itself. A site without a file server falls
 * back to a vars root of its own. The tool handlers read the arguments, leave the tree work to
 * placeNewSite or editSite, and word the reply.
 */
#include "fileserver.h"

#include "format.h"
#include "site_shapes.h"
#include "validators.h"

namespace routelark {

namespace {

// {"handle":[{"handler":"vars","root":R},{"browse":{}?,"handler":
// "file_server","hide":[".git",".env"]}],"match":[{host:[D]}],"terminal":true}
json::Value fileServerSiteRoute(const std::string& domain,
                                const std::string& root, bool browse) {
  // The vars handler must stand before the file server, which gets no root of its own here and
  // reads the variable that vars has set by then.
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

namespace {

std::string fileServerNotFound(std::string_view domain) {
  return formatText("file server not found for: %s", domain);
}

bool isFileServer(const json::Value& h) {
  return isHandler(h, keys::kFileServer);
}

// Sets the root the chain's file server reads.
void setRoot(Site& site, std::size_t place, const Chain& chain,
             const std::string& root) {
  // A chain passed here must end at its file server: the last step is edited without a check.
  const Step& files = chain.steps.back();
  json::Value& server = editable(*files.handler);
  if (server.find(keys::kRoot) == nullptr) {
    // The file server reads the request's root variable, which the last
    // vars handler before it that sets one gave. One that other sites share
    // sets it for them too: the file server's own root then takes over.
    for (std::size_t i = chain.steps.size() - 1; i-- > 0;) {
      // The walk starts just before the file server: with 3 steps, i is 1, then 0; with a lone
      // file server the body never runs.
      const Step& s = chain.steps[i];
      if (s.kind != Step::Kind::kRun || !isHandler(*s.handler, keys::kVars) ||
          s.handler->find(keys::kRoot) == nullptr)
        continue;
      const json::Value* route = site.siteRouteOf(s);
      if (route != nullptr && otherNames(*route, site.name).empty()) {
        editable(*s.handler).set(keys::kRoot, root);
        site.touch(place, route);
        return;
      }
      // Earlier vars handlers are not tried: this later one overrides their root, so changing them
      // would have no effect.
      break;
    }
  }
  server.set(keys::kRoot, root);
  site.touch(place, site.siteRouteOf(files));
}

// No file server: the site's own vars root, which php_fastcgi reads, when
// it has exactly one.
Status rootWithoutFileServer(Site& site, const std::string& root) {
  std::vector<Reached> roots = site.reachable([](const json::Value& h) {
    return isHandler(h, keys::kVars) && h.find(keys::kRoot) != nullptr;
  });
  // Roots outside the site's own route, or in a route that other names share, are dropped before
  // the count. With one own and one shared root, the own one is changed; with two own ones nothing
  // tells which is meant, and the not-found error is given.
  std::erase_if(roots, [&](const Reached& r) {
    const json::Value* route = site.siteRouteOf(r.step);
    return route == nullptr || !otherNames(*route, site.name).empty();
  });
  if (roots.size() != 1)
    return Error{fileServerNotFound(site.name)};
  editable(*roots.front().step.handler).set(keys::kRoot, root);
  site.touch(roots.front().place, site.siteRouteOf(roots.front().step));
  return okStatus();
}

}  // namespace

Status updateRootIn(Site& site, const std::string& root) {
  const std::string& domain = site.name;
  // On each place, the chain whose file server answers a plain GET of "/".
  std::vector<std::pair<std::size_t, Chain>> chosen;
  for (std::size_t p = 0; p < site.places.size(); ++p) {
    const json::Value* seen = nullptr;
    for (Chain& c : site.chains(site.places[p], "/", false)) {
      if (c.cut)
        return Error{dependsOnMatcher(domain, "/", c.dependsOn)};
      const Step* r = c.responder();
      if (r == nullptr || !isFileServer(*r->handler) ||
          site.siteRouteOf(*r) == nullptr)
        continue;
      // Handlers are compared by address: chains that end at the same file server agree, while two
      // different ones on a place leave the answer to a matcher, so the update is refused.
      if (seen != nullptr && seen != r->handler)
        return Error{dependsOnMatcher(domain, "/", c.dependsOn)};
      if (seen == nullptr)
        chosen.emplace_back(p, std::move(c));
      // The chain may just have been moved away, so the handler is read from the stored one.
      seen = chosen.back().second.steps.back().handler;
    }
  }
  if (chosen.empty()) {
    std::vector<Reached> all = site.reachable(isFileServer);
    std::erase_if(all, [&](const Reached& r) {
      return site.siteRouteOf(r.step) == nullptr;
    });
    if (all.empty())
      return rootWithoutFileServer(site, root);
    if (all.size() > 1) {
      std::string parts;
      for (const Reached& f : all) {
        std::string part = partOf(f.step);
        if (parts.find(part) == std::string::npos)
          parts += (parts.empty() ? "" : "; ") + part;
      }
      return Error{formatText(
          "no file server of %s serves /; its file servers serve %s; nothing "
          "was changed",
          domain, parts)};
    }
    // The chain that reaches the one file server, for the root it reads.
    const SitePlace& place = site.places[all.front().place];
    // The first chain answered by that very handler is kept; the test on chosen stops later probes
    // from adding a second.
    for (const std::string& path : site.probes(place)) {
      for (Chain& c : site.chains(place, path, true)) {
        const Step* r = c.responder();
        if (chosen.empty() && r != nullptr &&
            r->handler == all.front().step.handler)
          chosen.emplace_back(all.front().place, std::move(c));
      }
    }
  }
  // Writing waits until all places are judged: when the second of two places is refused, the first
  // has not been edited either.
  for (const auto& [p, c] : chosen) setRoot(site, p, c, root);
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
  Result<std::vector<std::string>> done = editSite(
      client, domain, [&](Site& site) { return updateRootIn(site, root); },
      fileServerNotFound(domain));
  if (!done.ok())
    return done.takeError();
  return formatText("\u2705 Updated %s root \u2192 %s", domain, root) +
         alsoServes(*done);
}

}  // namespace routelark
