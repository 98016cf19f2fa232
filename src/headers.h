#ifndef ROUTELARK_HEADERS_H_
#define ROUTELARK_HEADERS_H_

// Header rules: add_request_header and add_response_header put a headers
// handler directly in front of every reverse proxy Caddy can reach for the
// site, so every proxied request of the name carries the header.

#include <string>

#include "json.h"
#include "site_model.h"
#include "tool_args.h"

namespace routelark {

/// Inserts the rule before every reachable proxy of the site; "no reverse
/// proxy found for: %s" (nothing changed) when Caddy proxies nothing for
/// the name.
Status addHeaderRule(Site& site, const std::string& header,
                     const std::string& value, const std::string& direction);

ToolOutcome handleAddRequestHeader(CaddyClient& client,
                                   const json::Value& args);
ToolOutcome handleAddResponseHeader(CaddyClient& client,
                                    const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_HEADERS_H_
