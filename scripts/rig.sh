# Test rig: the real components tests meet. Sourced by scripts/test.
# rig_start starts each one as a child of this shell, remembers its pid and
# exports where to reach it; rig_stop kills them by pid. Components are added
# here as the tests come to need them.

RIG_PIDS=()
RIG_DIR=""

rig_start() {
  RIG_DIR=$(mktemp -d /tmp/zorbrig.XXXXXX) || return 1
  export ZORB_RIG_DIR=$RIG_DIR
  return 0
}

rig_stop() {
  local pid
  for pid in "${RIG_PIDS[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${RIG_PIDS[@]}"; do
    wait "$pid" 2>/dev/null
  done
  RIG_PIDS=()
  if [ -n "$RIG_DIR" ]; then rm -rf "$RIG_DIR"; RIG_DIR=""; fi
}
