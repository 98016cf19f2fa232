#ifndef ROUTELARK_WHOLE_CONFIG_H_
#define ROUTELARK_WHOLE_CONFIG_H_

// The tools that act on the managed Caddy as a whole: export, adapt,
// validate, stop and the status check. Each reads its arguments leniently
// (tools without arguments ignore them), calls one CaddyClient operation and
// gives its outcome: the text, or the operation's error text unchanged.

#include "client.h"
#include "json.h"
#include "reply.h"

namespace routelark {

/// export_config: the configuration as Caddy sent it, shown indented.
ToolOutcome handleExportConfig(CaddyClient& client, const json::Value& args);
/// adapt_caddyfile: Caddy's whole answer to `caddyfile`, shown indented.
ToolOutcome handleAdaptCaddyfile(CaddyClient& client, const json::Value& args);
/// validate_config: "✅ Configuration is valid", or the refusal;
/// "config must be a JSON object" unless `config` is an object or a string
/// holding one.
ToolOutcome handleValidateConfig(CaddyClient& client, const json::Value& args);
/// stop_caddy: "✅ Caddy stopped", or the refusal.
ToolOutcome handleStopCaddy(CaddyClient& client, const json::Value& args);
/// caddy_status: the status text; a failure is a text too, never an error.
ToolOutcome handleCaddyStatus(CaddyClient& client, const json::Value& args);

}  // namespace routelark

#endif  // ROUTELARK_WHOLE_CONFIG_H_
