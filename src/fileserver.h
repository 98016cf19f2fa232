#ifndef ROUTELARK_FILESERVER_H_
#define ROUTELARK_FILESERVER_H_

// Static file sites: a vars handler holding the root, then a file_server
// that hides .git and .env. Caddy's "browse" is an object: {} lists
// directories, a missing member does not.

#endif  // ROUTELARK_FILESERVER_H_
