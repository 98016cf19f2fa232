#ifndef ROUTELARK_FILESERVER_H_
#define ROUTELARK_FILESERVER_H_

// Static file sites: a vars handler holding the root, then a file_server
// that hides .git and .env. Caddy's "browse" is an object: {} lists
// directories, a missing member does not.

#include <string>

#include "json.h"

namespace routelark {

/// {"handle":[{"handler":"vars","root":R},{"browse":{}?,"handler":
/// "file_server","hide":[".git",".env"]}],"match":[{host:[D]}],"terminal":true}
json::Value fileServerSiteRoute(const std::string& domain,
                                const std::string& root, bool browse);

}  // namespace routelark

#endif  // ROUTELARK_FILESERVER_H_
