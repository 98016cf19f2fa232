#ifndef ROUTELARK_ROUTES_HANDLER_H_
#define ROUTELARK_ROUTES_HANDLER_H_

// get_site_routes (MCPServer::handleGetSiteRoutes, declared in server.h):
// one site route shown whole as indented JSON, after the header line
// "Routes for %s:" and an empty line, with no final line feed.

#endif  // ROUTELARK_ROUTES_HANDLER_H_
