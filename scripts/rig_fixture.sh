#!/usr/bin/env bash
# One rig component for a CTest fixture, so that a plain `ctest` starts what
# its tests need:
#   rig_fixture.sh start COMPONENT STATE   (COMPONENT: nginx, xvfb, pulse or socks)
#   rig_fixture.sh stop  COMPONENT STATE
# start leaves a supervisor running (its own session, no terminal, no pipes
# CTest waits on) whose child is the component; it writes STATE/COMPONENT.env
# with the variables of scripts/rig.sh, which the tests read through
# ZORB_RIG_STATE. stop signals the supervisor by pid; it stops the component
# by pid, waits for it and removes the env file.
# When scripts/test has already started the rig for the whole run (its
# variables are in the environment), both do nothing.
set -uo pipefail
cmd=$1 comp=$2 state=$3
here=$(cd "$(dirname "$0")" && pwd)

case $comp in
  nginx) var=ZORB_RTMP_URL; vars="ZORB_RTMP_PORT ZORB_RTMP_URL ZORB_RTMP_DENY_URL ZORB_RTMP_REC_DIR ZORB_RTMP_LOG" ;;
  xvfb)  var=DISPLAY; vars="DISPLAY MESA_SHADER_CACHE_DISABLE" ;;
  pulse) var=PULSE_SERVER; vars="PULSE_SERVER PULSE_COOKIE" ;;
  socks) var=ZORB_SOCKS_PORT; vars="ZORB_SOCKS_PORT ZORB_SOCKS_USER ZORB_SOCKS_PASS" ;;
  *) echo "unknown component $comp" >&2; exit 2 ;;
esac

if [ "${ZORB_RIG_EXTERNAL:-}" = 1 ]; then
  echo "rig started by the test script; nothing to do"; exit 0
fi

mkdir -p "$state"
envf=$state/$comp.env
pidf=$state/$comp.supervisor

case $cmd in
start)
  if [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null && [ -f "$envf" ]; then
    echo "$comp already running"; exit 0
  fi
  rm -f "$envf" "$state/$comp.failed"
  setsid bash "$0" supervise "$comp" "$state" </dev/null >"$state/$comp.log" 2>&1 &
  echo $! >"$pidf"
  for _ in $(seq 150); do
    if [ -f "$envf" ]; then cat "$envf"; exit 0; fi
    if [ -f "$state/$comp.failed" ]; then cat "$state/$comp.log"; exit 1; fi
    sleep 0.1
  done
  echo "$comp: no answer from the supervisor"; cat "$state/$comp.log"; exit 1
  ;;
supervise)
  # shellcheck source=scripts/rig.sh
  source "$here/rig.sh"
  RIG_DIR=$(mktemp -d "/tmp/zorbrig-$comp.XXXXXX")
  stopping=0
  trap 'stopping=1' TERM INT
  if ! "rig_start_$comp"; then touch "$state/$comp.failed"; rig_stop; exit 1; fi
  : >"$envf.tmp"
  for v in $vars; do printf '%s=%s\n' "$v" "${!v}" >>"$envf.tmp"; done
  mv "$envf.tmp" "$envf"
  # Until told to stop, or until the component dies on its own.
  while ((!stopping)) && rig_alive "${RIG_PIDS[0]}"; do sleep 0.2; done
  rm -f "$envf"
  rig_stop
  rm -f "$pidf"
  ;;
stop)
  [ -f "$pidf" ] || exit 0
  pid=$(cat "$pidf")
  kill "$pid" 2>/dev/null
  for _ in $(seq 100); do
    [ -f "$pidf" ] || exit 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$pidf" "$envf"
  ;;
*) echo "usage: $0 start|stop COMPONENT STATE" >&2; exit 2 ;;
esac
