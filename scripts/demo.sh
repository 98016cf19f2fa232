#!/usr/bin/env bash
# Starts a throwaway Caddy on loopback and drives routelark through the
# official MCP SDK client, printing every tool call, its result and a request
# through Caddy per effect; ends with how to connect your own client.
set -euo pipefail
binary=${1:-build/routelark}
cd "$(dirname "$0")/.."
exec node tests/e2e/e2e.mjs "$binary" --demo
