#ifndef ROUTELARK_TOOL_ROUTER_H_
#define ROUTELARK_TOOL_ROUTER_H_

// The twenty tool names (each wire string defined once here) and the lenient
// argument extraction every handler uses: a missing or mistyped member reads
// as the empty value of the expected kind and never fails.

#include <string>
#include <string_view>

#include "json.h"

namespace routelark {

namespace tool {
inline constexpr std::string_view kListSites = "list_sites";
inline constexpr std::string_view kGetSite = "get_site";
inline constexpr std::string_view kGetSiteRoutes = "get_site_routes";
inline constexpr std::string_view kAddSite = "add_site";
inline constexpr std::string_view kRemoveSite = "remove_site";
inline constexpr std::string_view kUpdateUpstream = "update_upstream";
inline constexpr std::string_view kAddPathRoute = "add_path_route";
inline constexpr std::string_view kRemovePathRoute = "remove_path_route";
inline constexpr std::string_view kAddBasicAuth = "add_basic_auth";
inline constexpr std::string_view kRemoveBasicAuth = "remove_basic_auth";
inline constexpr std::string_view kAddRequestHeader = "add_request_header";
inline constexpr std::string_view kAddResponseHeader = "add_response_header";
inline constexpr std::string_view kAddFileServer = "add_file_server";
inline constexpr std::string_view kUpdateFileRoot = "update_file_root";
inline constexpr std::string_view kAddWipEnvironment = "add_wip_environment";
inline constexpr std::string_view kExportConfig = "export_config";
inline constexpr std::string_view kAdaptCaddyfile = "adapt_caddyfile";
inline constexpr std::string_view kCaddyStatus = "caddy_status";
inline constexpr std::string_view kValidateConfig = "validate_config";
inline constexpr std::string_view kStopCaddy = "stop_caddy";
}  // namespace tool

/// The string member `name` of `args`, else "".
std::string argString(const json::Value& args, std::string_view name);
/// True only for the JSON boolean true.
bool argBool(const json::Value& args, std::string_view name);
/// The number member, else 0.
double argNumber(const json::Value& args, std::string_view name);
/// The object member, else null (absent).
const json::Value& argObject(const json::Value& args, std::string_view name);

}  // namespace routelark

#endif  // ROUTELARK_TOOL_ROUTER_H_
