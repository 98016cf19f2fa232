#include "whole_config.h"

#include <string>
#include <utility>

#include "routes_handler.h"
#include "tool_args.h"

namespace routelark {

ToolOutcome handleExportConfig(CaddyClient& client, const json::Value&) {
  // The answer's bytes; the reply writer shows them indented.
  Result<std::string> answer = client.GetConfigText();
  if (!answer.ok())
    return answer.takeError();
  return ToolText::indentedAnswer(std::move(*answer));
}

ToolOutcome handleAdaptCaddyfile(CaddyClient& client, const json::Value& args) {
  std::string caddyfile = argString(args, "caddyfile");
  Result<json::Value> adapted = client.AdaptCaddyfile(caddyfile);
  if (!adapted.ok())
    return adapted.takeError();
  return json::toIndented(*adapted);
}

ToolOutcome handleValidateConfig(CaddyClient& client, const json::Value& args) {
  // Clients often send nested JSON stringified; only an object is a
  // configuration, and anything else would be judged as something else.
  const json::Value& given = args["config"];
  Result<json::Value> parsed = Error{""};
  if (given.isString())
    parsed = json::parse(given.asString());
  const json::Value* config = nullptr;
  if (given.isObject()) {
    config = &given;
  } else if (parsed.ok() && parsed->isObject()) {
    config = &*parsed;
  }
  if (config == nullptr)
    return Error{"config must be a JSON object"};
  return textOnSuccess(client.ValidateConfig(*config),
                       "\u2705 Configuration is valid");
}

ToolOutcome handleStopCaddy(CaddyClient& client, const json::Value&) {
  return textOnSuccess(client.Stop(), "\u2705 Caddy stopped");
}

ToolOutcome handleCaddyStatus(CaddyClient& client, const json::Value&) {
  // A failure is this tool's answer too: a text result, not a tool error.
  return statusText(listSites(client));
}

}  // namespace routelark
