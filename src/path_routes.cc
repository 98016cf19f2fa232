#include "path_routes.h"

#include "client.h"
#include "format.h"
#include "site_ops.h"

namespace routelark {

json::Value pathRoute(const std::string& path, const std::string& upstream) {
  json::Array paths;
  paths.emplace_back(path + "/*");
  json::Value entry = json::Value::object();
  entry.set("path", json::Value(std::move(paths)));
  json::Array match;
  match.push_back(std::move(entry));
  json::Array handle;
  handle.push_back(proxySubroute(upstream));

  json::Value route = handleRoute(std::move(handle));
  route.set("group", "group1");
  route.set(cfg::kMatch, json::Value(std::move(match)));
  return route;
}

void insertPathRoute(json::Value& subroute, json::Value route) {
  json::Value* routes = subroute.find(cfg::kRoutes);
  if (routes == nullptr || !routes->isArray()) {
    routes = &subroute.set(cfg::kRoutes, json::Value::array());
  }
  insertBeforeCatchAll(routes->arr(), std::move(route));
}

bool isMatchingPathRoute(const json::Value& route, std::string_view prefix) {
  if (!route.isObject())
    return false;
  for (const json::Value& entry : route[cfg::kMatch].asArray()) {
    for (const json::Value& p : entry["path"].asArray()) {
      if (p.asString().starts_with(prefix))
        return true;
    }
  }
  return false;
}

namespace {

bool holdsMatchingPathRoute(const json::Value& subroute,
                            std::string_view path) {
  for (const json::Value& r : subroute[cfg::kRoutes].asArray()) {
    if (isMatchingPathRoute(r, path))
      return true;
  }
  return false;
}

}  // namespace

Status CaddyClient::AddPathRoute(const std::string& domain,
                                 const std::string& path,
                                 const std::string& upstream) {
  return editSite(
      *this, domain,
      [](const json::Value& r) {
        return firstHandler(r, cfg::kSubroute) != nullptr;
      },
      siteNotFound(domain),
      [&](SiteHit& hit) {
        insertPathRoute(*firstHandler(*hit.route, cfg::kSubroute),
                        pathRoute(path, upstream));
        return okStatus();
      });
}

Status CaddyClient::RemovePathRoute(const std::string& domain,
                                    const std::string& path) {
  auto holds = [&](const json::Value& h) {
    return isHandler(h, cfg::kSubroute) && holdsMatchingPathRoute(h, path);
  };
  return editSite(
      *this, domain,
      [&](const json::Value& r) {
        for (const json::Value& h : r[cfg::kHandle].asArray()) {
          if (holds(h))
            return true;
        }
        return false;
      },
      formatText("site or path not found: %s/%s", domain, path),
      [&](SiteHit& hit) {
        // Only the first subroute handler holding a match is changed.
        for (json::Value& h : hit.route->find(cfg::kHandle)->arr()) {
          if (!holds(h))
            continue;
          h.set(cfg::kRoutes, keepAllBut(h.find(cfg::kRoutes)->arr(),
                                         [&](const json::Value& r) {
                                           return isMatchingPathRoute(r, path);
                                         }));
          break;
        }
        return okStatus();
      });
}

}  // namespace routelark
