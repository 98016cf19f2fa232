#ifndef ROUTELARK_ROUTES_HANDLER_H_
#define ROUTELARK_ROUTES_HANDLER_H_

// get_site_routes: one site route shown whole as indented JSON, after the
// header line "Routes for %s:" and an empty line, with no final line feed.

#include <string>

#include "json.h"

namespace routelark {

/// "Routes for %s:\n\n" + the route, indented.
std::string routesText(const std::string& domain, const json::Value& route);

}  // namespace routelark

#endif  // ROUTELARK_ROUTES_HANDLER_H_
