#ifndef ROUTELARK_HEADERS_H_
#define ROUTELARK_HEADERS_H_

// Header rules: add_request_header and add_response_header. The headers
// handler goes into the site route's own "handle", directly before the first
// handler that leads to a proxy, so it runs in front of every proxy of the
// site; successive rules keep their call order.

#include <string>

#include "json.h"
#include "site_ops.h"
#include "tool_args.h"

namespace routelark {

/// Inserts the rule; false (route unchanged) when the site proxies nothing
/// for `host`.
bool addHeaderToRoute(json::Value& route, const std::string& host,
                      const std::string& header, const std::string& value,
                      const std::string& direction);

ToolOutcome handleAddRequestHeader(CaddyClient& client,
                                   const json::Value& args);
ToolOutcome handleAddResponseHeader(CaddyClient& client,
                                    const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_HEADERS_H_
