#ifndef ROUTELARK_HEADERS_H_
#define ROUTELARK_HEADERS_H_

// Header rules. A headers handler goes into the site route's own "handle",
// directly before the subroute handler whose catch-all route proxies, so it
// covers the site's path routes too; successive rules keep their call order.

#include <string>

#include "json.h"

namespace routelark {

/// Inserts the rule; false (route unchanged) when no subroute handler's
/// catch-all route holds a reverse-proxy handler.
bool addHeaderToRoute(json::Value& route, const std::string& header,
                      const std::string& value, const std::string& direction);

}  // namespace routelark

#endif  // ROUTELARK_HEADERS_H_
