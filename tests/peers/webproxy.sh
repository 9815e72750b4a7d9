#!/usr/bin/env bash
# The test web proxy on 127.0.0.1:PORT (default 10088): the app's http_proxy and https_proxy in
# the end-to-end tests. Its certificates are signed by the test CA, so DIR must first go through
# common.sh. The tests register their loopback stubs by host name with the token that start
# leaves in DIR/webproxy.token, mode 600 (see webproxy.mjs).
# Usage: webproxy.sh start DIR [PORT] | webproxy.sh stop DIR
set -euo pipefail
cmd=$1
dir=$(realpath "$2")
port=${3:-10088}
here=$(dirname "$(realpath "$0")")
. "$here/ports.sh"

case $cmd in
start)
  [[ -f $dir/ca.crt && -f $dir/ca.key ]] || { echo "run common.sh $dir first" >&2; exit 1; }
  ports_free "$port"
  node "$here/webproxy.mjs" "$dir" "$port" > "$dir/webproxy.out" 2>&1 < /dev/null &
  echo $! > "$dir/webproxy.pid"
  for _ in $(seq 100); do
    if accepts "$port"; then exit 0; fi
    sleep 0.1
  done
  echo "the web proxy did not start; see $dir/webproxy.out" >&2
  exit 1
  ;;
stop)
  if [[ -f $dir/webproxy.pid ]]; then
    kill "$(cat "$dir/webproxy.pid")" 2> /dev/null || true
    rm -f "$dir/webproxy.pid"
  fi
  ;;
*)
  echo "usage: $0 start DIR [PORT] | stop DIR" >&2
  exit 2
  ;;
esac
