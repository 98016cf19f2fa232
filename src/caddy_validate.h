#ifndef ROUTELARK_CADDY_VALIDATE_H_
#define ROUTELARK_CADDY_VALIDATE_H_

// The local `caddy validate` run, for an admin API without /validate: the
// private folder, the child's own process group, the signal catcher and the
// pidfd/poll wait. Nothing of the run outlives the call.

#include <chrono>

#include "json.h"
#include "result.h"

namespace routelark {

/// Runs `caddy validate` on `config` (absent: {}); used when the admin API
/// has no /validate endpoint. The command runs in its own process group with
/// only its standard descriptors and a private HOME, XDG_DATA_HOME,
/// XDG_CONFIG_HOME and TMPDIR in a folder under TMPDIR; the group is killed
/// and the folder removed when it ends, at `timeout`, or when SIGTERM, SIGINT
/// or SIGHUP arrives, which then takes its usual effect. SIGCHLD is at its
/// default while the command runs (an ignored one would lose its status) and
/// is restored afterwards. Errors: "validation failed: REASON" (caddy's
/// last "Error: " line), "validation failed: interrupted by a signal",
/// "validation failed: caddy validate took longer than %d ms", and
/// "validation is not possible: ..." when caddy is missing or cannot run.
Status validateWithCaddyCommand(const json::Value& config,
                                std::chrono::milliseconds timeout);

}  // namespace routelark

#endif  // ROUTELARK_CADDY_VALIDATE_H_
