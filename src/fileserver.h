#ifndef ROUTELARK_FILESERVER_H_
#define ROUTELARK_FILESERVER_H_

// Static file sites: add_file_server (a vars handler holding the root, then
// a file_server that hides .git and .env; Caddy's "browse" is an object: {}
// lists directories, a missing member does not) and update_file_root (the
// root that the file server answering "/" reads).

#include <string>

#include "json.h"
#include "site_ops.h"
#include "tool_args.h"

namespace routelark {

/// Sets the root that the file server answering a plain GET of "/" reads:
/// its own "root" when it has one, else the vars root that runs before it
/// inside the site, else a "root" of its own (never a vars root that other
/// sites share). "file server not found for: %s" when no file
/// server answers "/"; the resolver's refusal when a matcher decides.
Status updateRootIn(SiteHit& site, const std::string& domain,
                    const std::string& root);

ToolOutcome handleAddFileServer(CaddyClient& client, const json::Value& args);
ToolOutcome handleUpdateFileRoot(CaddyClient& client, const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_FILESERVER_H_
