/*
 * Builds Caddy headers handlers and puts them in front of a site's reverse proxies. Both tool
 * handlers run the same steps and differ only in the direction they pass on. The arguments are
 * read and checked first, then editSite is given a callback that applies addHeaderRule to the
 * site. An error from either stage is returned in place of the success text.
 */
#include "headers.h"

#include <algorithm>
#include <utility>

#include "format.h"
#include "site_shapes.h"
#include "validators.h"

namespace routelark {

namespace {

// {"handler":"headers", direction:{"set":{header:[value]}}}
json::Value headersHandler(const std::string& direction,
                           const std::string& header,
                           const std::string& value) {
  json::Array values;
  values.emplace_back(value);
  json::Value set = json::Value::object();
  set.set(header, json::Value(std::move(values)));
  json::Value ops = json::Value::object();
  ops.set("set", std::move(set));
  json::Value h = json::Value::object();
  h.set(keys::kHandler, keys::kHeaders);
  h.set(direction, std::move(ops));
  return h;
}

ToolOutcome addHeaderTool(CaddyClient& client, const json::Value& args,
                          bool request) {
  std::string domain = argString(args, "domain");
  std::string header = argString(args, "header");
  std::string value = argString(args, "value");
  // Checked ahead of editSite, so a refused argument ends the call before any edit is attempted.
  Status valid =
      firstRefusal(validateSiteDomain(domain), validateHeaderName(header),
                   validateHeaderValue(value));
  if (!valid.ok())
    return valid.takeError();
  Result<std::vector<std::string>> done =
      editSite(client, domain, [&](Site& site) {
        return addHeaderRule(site, header, value,
                             request ? "request" : "response");
      });
  if (!done.ok())
    return done.takeError();
  return formatText(request ? "\u2705 Added request header %s: %s for %s"
                            : "\u2705 Added response header %s: %s for %s",
                    header, value, domain) +
         alsoServes(*done);
}

}  // namespace

Status addHeaderRule(Site& site, const std::string& header,
                     const std::string& value, const std::string& direction) {
  std::vector<Reached> proxies = site.reachable(isSiteProxy);
  // A proxy outside the name's routes serves other hosts too: a route of
  // the name alone sets the header in front of the entry's route that
  // holds it.
  std::vector<std::vector<std::size_t>> tops(site.places.size());
  // Taken before erase_if, which can empty the list even though proxies were found: those moved to
  // tops still get their header below.
  bool any = !proxies.empty();
  std::erase_if(proxies, [&](const Reached& r) {
    if (site.siteRouteOf(r.step) != nullptr)
      return false;
    tops[r.place].push_back(r.step.at.front());
    return true;
  });
  // Writing back an unchanged route would report a change that never
  // happened.
  if (!any)
    return Error{noReverseProxy(site.name)};
  // Last first: an insertion moves the handlers after it in its array.
  std::reverse(proxies.begin(), proxies.end());
  for (const Reached& r : proxies) {
    // siteRouteOf is not null here, as erase_if kept only the proxies that have such a route.
    site.touch(r.place, site.siteRouteOf(r.step));
    json::Array& handle = handleArray(editable(*r.step.route));
    // With proxies at slots 1 and 3 of one array, inserting at 3 and then 1 leaves each header
    // right before its proxy. Inserting at 1 first would move the second proxy to 4 and make slot
    // 3 wrong. Earlier rules for the same header are not looked for, so a repeated call adds
    // another handler.
    handle.insert(handle.begin() + static_cast<std::ptrdiff_t>(r.step.slot),
                  headersHandler(direction, header, value));
  }
  for (std::size_t p = 0; p < tops.size(); ++p)
    site.insertTop(
        p, tops[p],
        nameRoute(site.name, headersHandler(direction, header, value)));
  return okStatus();
}

ToolOutcome handleAddRequestHeader(CaddyClient& client,
                                   const json::Value& args) {
  return addHeaderTool(client, args, true);
}

ToolOutcome handleAddResponseHeader(CaddyClient& client,
                                    const json::Value& args) {
  return addHeaderTool(client, args, false);
}

}  // namespace routelark
