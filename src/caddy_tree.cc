/*
 * Looks up parts of Caddy's configuration tree and hands back pointers into that tree, so an edit
 * through a mutable result changes the configuration itself; a missing member gives null, false or
 * the caller's fallback, and only handleArray writes to the tree.
 */
#include "caddy_tree.h"

#include <cstdlib>
#include <string>

#include "validators.h"

namespace routelark {

bool isHandler(const json::Value& v, std::string_view kind) {
  const json::Value* h = v.find(keys::kHandler);
  return h != nullptr && h->isString() && h->asString() == kind;
}

json::Value* subrouteRoutes(json::Value& h) {
  return h.isObject() && isHandler(h, keys::kSubroute) ? h.find(keys::kRoutes)
                                                       : nullptr;
}

const json::Value* subrouteRoutes(const json::Value& h) {
  // editable() makes the argument non-const, which selects the overload above; passing h itself
  // would recurse without end.
  return subrouteRoutes(editable(h));
}

const json::Array* arrayIn(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->isArray() ? &m->asArray() : nullptr;
}

json::Array* arrayIn(json::Value& v, std::string_view key) {
  json::Value* m = v.find(key);
  return m != nullptr && m->isArray() ? &m->arr() : nullptr;
}

const json::Value* serversIn(const json::Value& tree) {
  const json::Value* apps = tree.find("apps");
  const json::Value* http = apps != nullptr ? apps->find("http") : nullptr;
  return http != nullptr ? http->find("servers") : nullptr;
}

json::Value* serversIn(json::Value& tree) {
  // The static_cast picks the const overload, so the lookup is written once; casting const away is
  // sound because the caller's tree is mutable.
  return const_cast<json::Value*>(
      serversIn(static_cast<const json::Value&>(tree)));
}

long portOption(const json::Value& tree, std::string_view key, long fallback) {
  const json::Value& v = tree["apps"]["http"][key];
  return v.isNumber() && isPortNumber(v.asNumber())
             ? static_cast<long>(v.asNumber())
             : fallback;
}

bool listensOn(const json::Value& server, long port) {
  for (const json::Value& a : server[keys::kListen].asArray()) {
    const std::string& addr = a.asString();
    // The last colon starts the port, so those inside "[::1]:8080" are passed over.
    std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos)
      continue;
    std::string range = addr.substr(colon + 1);
    std::size_t dash = range.find('-');
    char* end = nullptr;
    long lo = std::strtol(range.c_str(), &end, 10);
    // For "8000-8010" the first strtol stops at the dash, giving lo 8000 and hi 8010; a single
    // port is a range of one.
    long hi = dash == std::string::npos
                  ? lo
                  : std::strtol(range.c_str() + dash + 1, nullptr, 10);
    // When no digits were read, end stays at the start and the entry matches nothing.
    if (end != range.c_str() && lo <= port && port <= hi)
      return true;
  }
  return false;
}

json::Array& handleArray(json::Value& route) {
  json::Value* h = route.find(keys::kHandle);
  if (h == nullptr || !h->isArray()) {
    // A value of another kind is replaced, and its content is lost.
    h = &route.set(keys::kHandle, json::Value::array());
  }
  return h->arr();
}

}  // namespace routelark
