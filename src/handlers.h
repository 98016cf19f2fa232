#ifndef ROUTELARK_HANDLERS_H_
#define ROUTELARK_HANDLERS_H_

// The reply writers (MCPServer's, declared in server.h) and the handlers of
// the whole-configuration tools. A handler reads its arguments leniently,
// calls one CaddyClient operation and gives its outcome as a value: a text,
// or the operation's error text unchanged. sendOutcome alone turns that
// into the reply line.

#include "client.h"
#include "json.h"
#include "server.h"

namespace routelark {

ToolOutcome handleExportConfig(CaddyClient& client, const json::Value& args);
ToolOutcome handleAdaptCaddyfile(CaddyClient& client, const json::Value& args);
ToolOutcome handleValidateConfig(CaddyClient& client, const json::Value& args);
ToolOutcome handleStopCaddy(CaddyClient& client, const json::Value& args);
ToolOutcome handleCaddyStatus(CaddyClient& client, const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_HANDLERS_H_
