#!/usr/bin/env bash
# Radicale, a CalDAV server, on 127.0.0.1:PORT (default 10232): no log-in, everyone may read and
# write everything, its collections under DIR/radicale-collections. Started with the calendar
# /vtest/events.ics/ holding the events of tests/fixtures/sites/caldav, one PUT each, so a GET of
# the collection is Radicale's own iCalendar export of them.
# Usage: radicale.sh start DIR [PORT] | radicale.sh stop DIR
set -euo pipefail
cmd=$1
dir=$(realpath "$2")
port=${3:-10232}
here=$(dirname "$(realpath "$0")")
events=$here/../fixtures/sites/caldav
# Debian's Python: the one on PATH may be another, without Radicale.
python=/usr/bin/python3
. "$here/ports.sh"

case $cmd in
start)
  ports_free "$port"
  rm -rf "$dir/radicale-collections"
  cat > "$dir/radicale.rights" << RIGHTS
[everyone]
user: .*
collection: .*
permissions: RrWw
RIGHTS
  cat > "$dir/radicale.conf" << CONF
[server]
hosts = 127.0.0.1:$port
[auth]
type = none
[rights]
type = from_file
file = $dir/radicale.rights
[storage]
filesystem_folder = $dir/radicale-collections
[web]
type = none
[logging]
level = warning
CONF
  "$python" -m radicale --config "$dir/radicale.conf" > "$dir/radicale.out" 2>&1 < /dev/null &
  echo $! > "$dir/radicale.pid"
  for _ in $(seq 100); do
    accepts "$port" && break
    kill -0 "$(cat "$dir/radicale.pid")" 2> /dev/null || break
    sleep 0.1
  done
  if ! accepts "$port"; then
    echo "Radicale did not start; see $dir/radicale.out" >&2
    exit 1
  fi
  if ! "$python" - "http://127.0.0.1:$port/vtest/" "$events" >> "$dir/radicale.out" 2>&1 << 'PY'; then
import pathlib, sys, urllib.request

home, events = sys.argv[1], pathlib.Path(sys.argv[2])

def send(method, url, body=None):
    req = urllib.request.Request(url, data=body, method=method, headers={'Content-Type': 'text/calendar; charset=utf-8'})
    with urllib.request.urlopen(req) as res:
        if res.status not in (200, 201, 204):
            raise SystemExit(f'{method} {url}: {res.status}')

send('MKCOL', home)
send('MKCALENDAR', home + 'events.ics/')
for f in sorted(events.glob('*.ics')):
    send('PUT', home + 'events.ics/' + f.name, f.read_bytes())
PY
    echo "Radicale did not take the events; see $dir/radicale.out" >&2
    exit 1
  fi
  ;;
stop)
  if [[ -f $dir/radicale.pid ]]; then
    kill "$(cat "$dir/radicale.pid")" 2> /dev/null || true
    rm -f "$dir/radicale.pid"
  fi
  ;;
*)
  echo "usage: $0 start DIR [PORT] | stop DIR" >&2
  exit 2
  ;;
esac
