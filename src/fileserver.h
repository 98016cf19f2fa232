#ifndef ROUTELARK_FILESERVER_H_
#define ROUTELARK_FILESERVER_H_

// Static file sites: add_file_server and update_file_root.

#include <string>

#include "json.h"
#include "site_model.h"
#include "tool_args.h"

namespace routelark {

/// Sets the root that the file server answering a plain GET of "/" reads
/// (on every place), else that of the only file server Caddy can reach for
/// the name: its own "root" when it has one, else the vars root that runs
/// before it inside the site's own route (which php_fastcgi reads too),
/// else a "root" of its own (never a vars root that other sites share).
/// "file server not found for: %s" when Caddy reaches none; an error naming
/// what they serve when it reaches several and none serves "/"; the
/// refusal naming the matcher that decides which one answers "/".
Status updateRootIn(Site& site, const std::string& root);

ToolOutcome handleAddFileServer(CaddyClient& client, const json::Value& args);
ToolOutcome handleUpdateFileRoot(CaddyClient& client, const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_FILESERVER_H_
