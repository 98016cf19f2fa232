# Sourced by the scripts that start servers of their own: a scratch folder
# in $scratch, and the PIDs in $pids, stopped (each by its PID) and removed
# when the script exits, however it ends.
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
