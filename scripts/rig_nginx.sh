#!/usr/bin/env bash
# Runs nginx with its RTMP module in the foreground from a private prefix on
# 127.0.0.1, recording what is published. The caller owns the process: it is
# this script's pid (exec), stopped with SIGTERM (nginx's fast shutdown).
#   rig_nginx.sh DIR PORT
# DIR gets nginx.conf, error.log, nginx.pid and rec/ (recordings, one file per
# publish: NAME-<unix time>.flv). Applications:
#   live   publish from 127.0.0.1 only, play from anywhere on loopback, recorded
#   deny   every publish refused (for the refused-publish path)
set -euo pipefail
dir=$1
port=$2
mkdir -p "$dir/rec"
user_line=""
# The worker must be able to write the recordings.
if [ "$(id -u)" = 0 ]; then user_line="user root;"; fi
cat >"$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
$user_line
daemon off;
master_process on;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 256; }
rtmp {
  server {
    listen 127.0.0.1:$port;
    chunk_size 4096;
    application live {
      live on;
      play_restart on;
      allow publish 127.0.0.1;
      deny publish all;
      allow play all;
      record all;
      record_path $dir/rec;
      record_unique on;
    }
    application deny {
      live on;
      deny publish all;
      allow play all;
    }
  }
}
CONF
exec nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
