#include "path_routes.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "format.h"
#include "site_shapes.h"
#include "validators.h"

namespace routelark {

namespace {

// The review domain used when REVIEW_DOMAIN is unset or empty.
constexpr const char* kDefaultReviewDomain = "wip.localhost";

std::string pathNotFound(std::string_view domain, std::string_view path) {
  return formatText("site or path not found: %s%s", domain, path);
}

// Where a request for the path may first be caught: a responder, a
// rewrite, or a route taken on a matcher that may match and that answers
// or rewrites.
const Step* catchOf(const Chain& chain) {
  for (const Step& s : chain.steps) {
    if (s.kind == Step::Kind::kAssume) {
      if (mayAnswer(*s.route) || rewrites(*s.route))
        return &s;
      continue;
    }
    if (isHandler(*s.handler, keys::kRewrite) || !passesOn(*s.handler))
      return &s;
  }
  return nullptr;
}

// The route of the name and the path, for a place outside the site's own
// routes.
json::Value hostPathRoute(const std::string& domain, const std::string& path,
                          const std::string& upstream) {
  json::Value route = pathRoute(path, upstream);
  route.erase(keys::kGroup);
  json::Value& entry = route.find(keys::kMatch)->arr().front();
  entry.set(keys::kHost, json::Value(json::Array{domain}));
  route.set(keys::kTerminal, true);
  return route;
}

// The adapter puts a site's pass-through handlers and its responder into
// one route ({"handle":[authentication, reverse_proxy]}): the handlers in
// front keep running first, and the path route goes between them and the
// rest, which a subroute holds.
void wrapInPlace(json::Value& route, std::size_t slot, json::Value pathRoute) {
  json::Array& handle = handleArray(route);
  json::Array tail(std::make_move_iterator(handle.begin() +
                                           static_cast<std::ptrdiff_t>(slot)),
                   std::make_move_iterator(handle.end()));
  handle.resize(slot);
  json::Array inner;
  inner.push_back(std::move(pathRoute));
  inner.push_back(handleRoute(std::move(tail)));
  handle.push_back(subrouteHandler(std::move(inner)));
}

void insertAt(json::Value& holder, std::size_t index, json::Value route) {
  json::Array& list = holder.arr();
  // A path route in a group an earlier route already took would never run.
  for (std::size_t i = 0; i < index && i < list.size(); ++i) {
    if (list[i][keys::kGroup].asString() == route[keys::kGroup].asString())
      route.erase(keys::kGroup);
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(index),
              std::move(route));
}

bool pathCovers(std::string_view pattern, const std::string& path) {
  for (const std::string& form : {path, path + "/*", path + "*", path + "/"}) {
    if (equalFold(pattern, form))
      return true;
  }
  return false;
}

// Whether a match entry takes only the name's requests: it names the name,
// or its route sits in one that does. A path entry without a host matcher
// at the top serves every other host too, and stays as it is.
bool entryOfName(const Site& site, const json::Value& entry, bool nested) {
  if (nested)
    return true;
  for (const json::Value& h : entry[keys::kHost].asArray()) {
    if (sameName(h.asString(), site.name, site.rules))
      return true;
  }
  return false;
}

}  // namespace

std::string reviewDomain() {
  std::string env = environmentValue("REVIEW_DOMAIN").value_or("");
  return !env.empty() ? env : std::string(kDefaultReviewDomain);
}

json::Value pathRoute(const std::string& path, const std::string& upstream) {
  json::Array paths;
  paths.emplace_back(path + "/*");
  json::Value entry = json::Value::object();
  entry.set(keys::kPath, json::Value(std::move(paths)));
  json::Array match;
  match.push_back(std::move(entry));
  json::Array handle;
  handle.push_back(proxySubroute(upstream));

  json::Value route = handleRoute(std::move(handle));
  route.set(keys::kGroup, "group1");
  route.set(keys::kMatch, json::Value(std::move(match)));
  return route;
}

Status insertPathRoute(Site& site, const std::string& path,
                       const std::string& upstream) {
  std::string under = foldCase(path + "/");
  for (std::size_t p = 0; p < site.places.size(); ++p) {
    const SitePlace& place = site.places[p];
    std::vector<std::string> probes{path + "/", path + "/x"};
    for (const std::string& s : site.probes(place)) {
      if (foldCase(s).starts_with(under))
        probes.push_back(s);
    }
    // The chain that takes every undecided route is the one caught first.
    std::vector<Chain> firsts;
    const Step* first = nullptr;
    for (const std::string& probe : probes) {
      std::vector<Chain> all = site.chains(place, probe, true);
      firsts.push_back(std::move(all.front()));
    }
    for (const Chain& c : firsts) {
      const Step* at = catchOf(c);
      if (at != nullptr && (first == nullptr || comesBefore(*at, *first)))
        first = at;
    }
    if (first == nullptr) {
      // Nothing answers the path yet: the end of the site route's first
      // subroute, else a route of its own in front of the site route.
      std::vector<json::Value*> own = site.ownRoutes(p);
      json::Value* inner = nullptr;
      for (json::Value& h : handleArray(*own.front())) {
        if (inner == nullptr)
          inner = subrouteRoutes(h);
      }
      site.touch(p, own.front());
      // In a route that serves other names too, the path route names the
      // name, so their requests pass it by.
      json::Value route =
          otherNames(*own.front(), site.name, site.rules).empty()
              ? pathRoute(path, upstream)
              : hostPathRoute(site.name, path, upstream);
      if (inner != nullptr && inner->isArray()) {
        insertAt(*inner, inner->asArray().size(), std::move(route));
        continue;
      }
      json::Array& top = place.routes->arr();
      std::size_t i = 0;
      while (i < top.size() && &top[i] != own.front()) ++i;
      if (i == top.size()) {
        // A nested route of the name that may end its requests: the path
        // route goes last in it, where they all flow.
        json::Array routes;
        routes.push_back(std::move(route));
        handleArray(*own.front()).push_back(subrouteHandler(std::move(routes)));
        continue;
      }
      top.insert(top.begin() + static_cast<std::ptrdiff_t>(i),
                 hostPathRoute(site.name, path, upstream));
      continue;
    }
    json::Value& route = editable(*first->route);
    json::Value& holder = editable(*first->holder);
    std::size_t slot = first->kind == Step::Kind::kAssume ? 0 : first->slot;
    bool inside =
        std::any_of(first->outer.begin(), first->outer.end(),
                    [&](const json::Value* r) { return site.names(*r); });
    site.touch(p, site.siteRouteOf(*first));
    if (inside && slot == 0) {
      insertAt(holder, first->index, pathRoute(path, upstream));
    } else if (slot > 0 && (inside || site.names(route))) {
      wrapInPlace(route, slot, pathRoute(path, upstream));
    } else if (slot > 0) {
      // In front of the route, its handlers before the catch (a guard)
      // would no longer run for the path; inside it, the route is not the
      // name's to change.
      return Error{formatText(
          "cannot add %s%s: its requests first run handlers of a route that "
          "also serves other hosts, and a path route in front of it would "
          "skip them; nothing was changed",
          site.name, path)};
    } else {
      insertAt(holder, first->index, hostPathRoute(site.name, path, upstream));
    }
  }
  return okStatus();
}

Status removePathRoutes(Site& site, const std::string& path) {
  struct Hit {
    std::size_t place;
    json::Value* route;
    json::Value* holder;
    json::Value* parent;  // the route whose subroute holds `holder`
    bool nested;          // inside a route that names the name
  };
  std::vector<Hit> hits;
  for (std::size_t p = 0; p < site.places.size(); ++p) {
    Request req = site.request(site.places[p], "/", true);
    forEachRoute(*site.places[p].routes, [&](const RouteAt& at) {
      if (at.depth == 0 && surelyMisses(at.route, req))
        return false;
      bool nested =
          std::any_of(at.outer.begin(), at.outer.end(),
                      [&](const json::Value* r) { return site.names(*r); });
      if (!(nested || site.names(at.route)) || !mayAnswer(at.route))
        return true;
      bool found = false;
      for (const json::Value& entry : at.route[keys::kMatch].asArray()) {
        if (!entryOfName(site, entry, nested))
          continue;
        for (const json::Value& pattern : entry[keys::kPath].asArray())
          found = found || pathCovers(pattern.asString(), path);
      }
      if (found)
        hits.push_back(Hit{p, &at.route, &at.holder,
                           at.outer.empty() ? nullptr : at.outer.back(),
                           nested});
      return !found;
    });
  }
  if (hits.empty())
    return Error{pathNotFound(site.name, path)};
  // Patterns first; then the routes left without a match entry, the last
  // first so the indices before stay.
  std::vector<Hit> emptied;
  for (const Hit& h : hits) {
    site.touch(h.place, site.names(*h.route) ? h.route : nullptr);
    json::Array& match = *arrayIn(*h.route, keys::kMatch);
    json::Array kept;
    for (json::Value& entry : match) {
      json::Array* paths =
          entry.isObject() && entryOfName(site, entry, h.nested)
              ? arrayIn(entry, keys::kPath)
              : nullptr;
      if (paths == nullptr) {
        kept.push_back(std::move(entry));
        continue;
      }
      std::size_t before = paths->size();
      paths->erase(std::remove_if(paths->begin(), paths->end(),
                                  [&](const json::Value& v) {
                                    return pathCovers(v.asString(), path);
                                  }),
                   paths->end());
      // An entry left without paths goes: without its path matcher it
      // would take every path.
      if (!paths->empty() || paths->size() == before)
        kept.push_back(std::move(entry));
    }
    match = std::move(kept);
    if (match.empty())
      emptied.push_back(h);
  }
  for (auto h = emptied.rbegin(); h != emptied.rend(); ++h) {
    json::Array& list = h->holder->arr();
    auto at = std::find_if(list.begin(), list.end(), [&](const json::Value& r) {
      return &r == h->route;
    });
    if (at == list.end())
      continue;
    list.erase(at);
    // A wrap left holding the wrapped handlers alone gives them back.
    json::Value* parent = h->parent;
    json::Array* handle =
        parent != nullptr ? arrayIn(*parent, keys::kHandle) : nullptr;
    if (handle != nullptr && handle->size() > 1 &&
        subrouteRoutes(handle->back()) == h->holder && list.size() == 1 &&
        list.front().isObject() && list.front().asObject().size() == 1 &&
        list.front().find(keys::kHandle) != nullptr &&
        list.front()[keys::kHandle].isArray()) {
      json::Array tail = std::move(list.front().find(keys::kHandle)->arr());
      handle->pop_back();
      for (json::Value& v : tail) handle->push_back(std::move(v));
      continue;
    }
    if (list.empty())
      *h->holder = json::Value();
  }
  return okStatus();
}

namespace {

ToolOutcome addPathRoute(CaddyClient& client, const std::string& domain,
                         const std::string& path, const std::string& dial,
                         const std::string& successText) {
  Result<std::vector<std::string>> done =
      editSite(client, domain,
               [&](Site& site) { return insertPathRoute(site, path, dial); });
  if (!done.ok())
    return done.takeError();
  return successText + alsoServes(*done);
}

}  // namespace

ToolOutcome handleAddPathRoute(CaddyClient& client, const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string path = argString(args, "path");
  std::string upstream = argString(args, "upstream");
  Result<std::string> dial = validateUpstream(upstream);
  Status valid =
      firstRefusal(validateSiteDomain(domain), validatePath(path), dial);
  if (!valid.ok())
    return valid.takeError();
  return addPathRoute(
      client, domain, path, *dial,
      formatText("\u2705 Added %s%s/* \u2192 %s", domain, path, upstream));
}

ToolOutcome handleRemovePathRoute(CaddyClient& client,
                                  const json::Value& args) {
  std::string domain = argString(args, "domain");
  std::string path = argString(args, "path");
  Status valid = firstRefusal(validateSiteDomain(domain), validatePath(path));
  if (!valid.ok())
    return valid.takeError();
  Result<std::vector<std::string>> done = editSite(
      client, domain, [&](Site& site) { return removePathRoutes(site, path); },
      pathNotFound(domain, path));
  if (!done.ok())
    return done.takeError();
  return formatText("\u2705 Removed %s%s/*", domain, path) + alsoServes(*done);
}

ToolOutcome handleAddWipEnvironment(CaddyClient& client,
                                    const json::Value& args) {
  std::string project = argString(args, "project");
  Result<std::int64_t> port = argPort(args, "port");
  if (!port.ok())
    return port.takeError();
  std::string domain = reviewDomain();
  std::string path = formatText("/%s/wip", project);
  std::string upstream =
      formatText("%s:%d", kLoopbackHost, static_cast<long long>(*port));
  return addPathRoute(client, domain, path, upstream,
                      formatText("\u2705 Added WIP https://%s%s/* \u2192 %s",
                                 domain, path, upstream));
}

}  // namespace routelark
