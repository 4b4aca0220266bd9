# Test rig: the real components the tests meet, all on loopback, on free ports
# and displays. Sourced by scripts/test (rig_start / rig_stop around the whole
# run) and by scripts/rig_fixture.sh (one component per CTest fixture).
# Each component runs as a child of the sourcing shell; rig_stop stops each by
# its pid and waits for it. What the tests read:
#   nginx:      ZORB_RTMP_PORT, ZORB_RTMP_URL (rtmp://127.0.0.1:PORT/live),
#               ZORB_RTMP_DENY_URL (an application that refuses publishing),
#               ZORB_RTMP_REC_DIR (recordings NAME-<time>.flv),
#               ZORB_RTMP_LOG (its error log: "play: name=..." when a reader joins)
#   Xvfb:       DISPLAY (1920x1080x24), MESA_SHADER_CACHE_DISABLE
#   PulseAudio: PULSE_SERVER, PULSE_COOKIE; null sinks "spk" (the speakers,
#               default sink: its monitor is the loopback) and "micbus" (what
#               is played into it is the microphone: its monitor is the default
#               source)
#   socks:      ZORB_SOCKS_PORT, ZORB_SOCKS_USER, ZORB_SOCKS_PASS (microsocks on
#               127.0.0.1 with user name and password; the password is made
#               afresh at every start)

RIG_PIDS=()
RIG_DIR=""
RIG_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

rig_log() { echo "rig: $*" >&2; }

# Seconds (tenths) to wait for readiness; every component is ready in well
# under a second on this machine.
rig_wait() { # tries, command...
  local n=$1; shift
  while ((n-- > 0)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

rig_port_open() { # port
  /usr/bin/python3 -c '
import socket, sys
s = socket.socket(); s.settimeout(0.5)
sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0 else 1)' "$1"
}

rig_alive() { # pid: running and not a zombie
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ -n $st && $st != Z* ]]
}

rig_dir() {
  if [ -z "$RIG_DIR" ]; then
    RIG_DIR=$(mktemp -d /tmp/zorbrig.XXXXXX) || return 1
  fi
  export ZORB_RIG_DIR=$RIG_DIR
}

rig_start_nginx() {
  rig_dir || return 1
  local dir=$RIG_DIR/nginx try port pid
  for try in 1 2 3; do
    rm -rf "$dir"; mkdir -p "$dir"
    port=$(bash "$RIG_SCRIPTS/rig_freeport.sh") || return 1
    bash "$RIG_SCRIPTS/rig_nginx.sh" "$dir" "$port" >"$dir.out" 2>&1 &
    pid=$!
    if rig_wait 50 rig_port_open "$port" && rig_alive "$pid"; then
      RIG_PIDS+=("$pid")
      export ZORB_RTMP_PORT=$port
      export ZORB_RTMP_URL="rtmp://127.0.0.1:$port/live"
      export ZORB_RTMP_DENY_URL="rtmp://127.0.0.1:$port/deny"
      export ZORB_RTMP_REC_DIR=$dir/rec
      export ZORB_RTMP_LOG=$dir/error.log
      rig_log "nginx-rtmp pid $pid on 127.0.0.1:$port"
      return 0
    fi
    # Port taken in between, or nginx refused: stop it and try another port.
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  done
  rig_log "nginx did not start"; cat "$dir/error.log" "$dir.out" >&2 2>/dev/null
  return 1
}

rig_start_xvfb() {
  rig_dir || return 1
  local f=$RIG_DIR/display pid num
  : >"$f"
  # -displayfd picks a free display; a regular file as the fd avoids the pipe
  # that Xvfb dies on when it is closed between its two writes.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$f" >"$RIG_DIR/xvfb.log" 2>&1 &
  pid=$!
  if ! rig_wait 100 grep -q '^[0-9][0-9]*$' "$f"; then
    rig_log "Xvfb gave no display"; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; return 1
  fi
  num=$(head -n1 "$f")
  if ! rig_wait 50 xdpyinfo -display ":$num"; then
    rig_log "Xvfb :$num not answering"; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; return 1
  fi
  RIG_PIDS+=("$pid")
  export DISPLAY=":$num"
  export MESA_SHADER_CACHE_DISABLE=true
  rig_log "Xvfb pid $pid on $DISPLAY"
}

rig_start_pulse() {
  rig_dir || return 1
  local s=$RIG_DIR/pulse pid
  mkdir -p "$s/home" "$s/run" "$s/state"
  chmod 700 "$s/run"
  HOME=$s/home PULSE_RUNTIME_PATH=$s/run PULSE_STATE_PATH=$s/state \
    pulseaudio --daemonize=no --exit-idle-time=-1 --system=false -n --disallow-exit \
    --load="module-null-sink sink_name=spk rate=48000 channels=2" \
    --load="module-null-sink sink_name=micbus rate=48000 channels=2" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$s/run/native" \
    >"$s/pulse.log" 2>&1 &
  pid=$!
  export PULSE_SERVER="unix:$s/run/native"
  export PULSE_COOKIE=$s/cookie
  if ! rig_wait 100 pactl info || ! rig_alive "$pid"; then
    rig_log "PulseAudio did not start"; cat "$s/pulse.log" >&2
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    unset PULSE_SERVER PULSE_COOKIE
    return 1
  fi
  pactl set-default-sink spk >/dev/null
  pactl set-default-source micbus.monitor >/dev/null
  RIG_PIDS+=("$pid")
  rig_log "PulseAudio pid $pid at $PULSE_SERVER"
}

rig_start_socks() {
  rig_dir || return 1
  local try port pid pass
  pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  for try in 1 2 3; do
    port=$(bash "$RIG_SCRIPTS/rig_freeport.sh") || return 1
    microsocks -i 127.0.0.1 -p "$port" -u zeprig -P "$pass" >"$RIG_DIR/socks.log" 2>&1 &
    pid=$!
    if rig_wait 50 rig_port_open "$port" && rig_alive "$pid"; then
      RIG_PIDS+=("$pid")
      export ZORB_SOCKS_PORT=$port ZORB_SOCKS_USER=zeprig ZORB_SOCKS_PASS=$pass
      rig_log "microsocks pid $pid on 127.0.0.1:$port"
      return 0
    fi
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  done
  rig_log "microsocks did not start"; cat "$RIG_DIR/socks.log" >&2 2>/dev/null
  return 1
}

rig_start() {
  export ZORB_RIG_EXTERNAL=1
  rig_start_nginx && rig_start_xvfb && rig_start_pulse && rig_start_socks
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
