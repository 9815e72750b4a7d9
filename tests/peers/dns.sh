#!/usr/bin/env bash
# Real DNS for the domain health check: NSD on 127.0.0.1:NS_PORT (default 10053, UDP and TCP)
# serving the zones of tests/fixtures/dns (example.com, example.net) and broken.example.org, a
# zone whose file is missing, so NSD answers SERVFAIL for it (and REFUSED for names it doesn't
# serve); and tests/peers/doh.py, a DNS-over-HTTPS JSON resolver in front of it on
# 127.0.0.1:PORT (default 10443, plain HTTP), logging each request to DIR/doh-requests.log.
# Usage: dns.sh start DIR [PORT] [NS_PORT] | dns.sh stop DIR
set -euo pipefail
cmd=$1
dir=$(realpath "$2")
port=${3:-10443}
ns_port=${4:-10053}
here=$(dirname "$(realpath "$0")")
zones=$here/../fixtures/dns
# Debian's Python: the one on PATH may be another, without dnspython.
python=/usr/bin/python3
. "$here/ports.sh"

stop() {
  local pid
  for pid in "$dir/doh.pid" "$dir/nsd.pid"; do
    if [[ -f $pid ]]; then
      kill "$(cat "$pid")" 2> /dev/null || true
      rm -f "$pid"
    fi
  done
}

case $cmd in
start)
  [[ -x /usr/sbin/nsd ]] || { echo "nsd is not installed" >&2; exit 1; }
  "$python" -c 'import dns.message' 2> /dev/null || { echo "python3-dnspython is not installed" >&2; exit 1; }
  ports_free "$port" "$ns_port"
  mkdir -p "$dir/nsd"
  : > "$dir/doh-requests.log"
  # Root keeps its user (no chroot, no switch to the nsd user); no database, no control socket.
  cat > "$dir/nsd/nsd.conf" << CONF
server:
  ip-address: 127.0.0.1
  port: $ns_port
  server-count: 1
  username: ""
  chroot: ""
  database: ""
  zonesdir: "$zones"
  zonelistfile: "$dir/nsd/zone.list"
  xfrdfile: "$dir/nsd/xfrd.state"
  xfrdir: "$dir/nsd"
  pidfile: ""
  logfile: "$dir/nsd/nsd.log"
  verbosity: 1
remote-control:
  control-enable: no
zone:
  name: example.com
  zonefile: "example.com.zone"
zone:
  name: example.net
  zonefile: "example.net.zone"
zone:
  name: broken.example.org
  zonefile: "$dir/nsd/missing.zone"
CONF
  /usr/sbin/nsd -d -c "$dir/nsd/nsd.conf" > "$dir/nsd/nsd.out" 2>&1 < /dev/null &
  echo $! > "$dir/nsd.pid"
  "$python" "$here/doh.py" "$port" "$ns_port" "$dir/doh-requests.log" > "$dir/doh.out" 2>&1 < /dev/null &
  echo $! > "$dir/doh.pid"
  for _ in $(seq 100); do
    if accepts "$port" && accepts "$ns_port"; then exit 0; fi
    if ! kill -0 "$(cat "$dir/nsd.pid")" 2> /dev/null || ! kill -0 "$(cat "$dir/doh.pid")" 2> /dev/null; then break; fi
    sleep 0.1
  done
  echo "the DNS peer did not start; see $dir/nsd/nsd.out, $dir/nsd/nsd.log and $dir/doh.out" >&2
  stop
  exit 1
  ;;
stop)
  stop
  ;;
*)
  echo "usage: $0 start DIR [PORT] [NS_PORT] | stop DIR" >&2
  exit 2
  ;;
esac
