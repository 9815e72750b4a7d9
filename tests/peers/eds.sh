#!/usr/bin/env bash
# Evolution Data Server's source registry and calendar factory on the current session bus, with
# folders of their own under DIR/eds. Its calendars:
#   "Studio"  two calendars of that name: a local one (uid vistrel-a-studio, the first by uid)
#             and CalDAV, /vtest/studio.ics/ on the Radicale peer at 127.0.0.1:PORT
#   "Shoots"  CalDAV, /vtest/shoots.ics/ on the Radicale peer
#   "Away"    CalDAV on a port where nothing listens, so every refresh of it fails
#   "Silent"  CalDAV on PORT+1, where a test listens and never answers
# Needs a session bus (DBUS_SESSION_BUS_ADDRESS) and the Radicale peer already running.
# Usage: eds.sh start DIR [RADICALE_PORT] | eds.sh stop DIR
set -euo pipefail
cmd=$1
dir=$(realpath "$2")/eds
port=${3:-10232}
libexec=/usr/libexec
python=/usr/bin/python3

bus_has() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2> /dev/null | grep -q true
}

caldav_source() { # uid name port path
  cat > "$dir/config/evolution/sources/$1.source" << SRC
[Data Source]
DisplayName=$2
Enabled=true
Parent=

[Calendar]
BackendName=caldav
Selected=true

[Authentication]
Host=127.0.0.1
Port=$3
User=vtest
Method=none

[Security]
Method=none

[Offline]
StaySynchronized=true

[Refresh]
Enabled=true
IntervalMinutes=60

[WebDAV Backend]
ResourcePath=$4
SRC
}

local_source() { # uid name
  cat > "$dir/config/evolution/sources/$1.source" << SRC
[Data Source]
DisplayName=$2
Enabled=true
Parent=local-stub

[Calendar]
BackendName=local
Selected=true
SRC
}

case $cmd in
start)
  "$0" stop "$(dirname "$dir")"
  rm -rf "$dir"
  mkdir -p "$dir/config/evolution/sources" "$dir/data" "$dir/cache"
  local_source vistrel-a-studio Studio
  caldav_source vistrel-b-studio Studio "$port" /vtest/studio.ics/
  caldav_source vistrel-shoots Shoots "$port" /vtest/shoots.ics/
  caldav_source vistrel-away Away 9 /vtest/away.ics/
  caldav_source vistrel-silent Silent $((port + 1)) /vtest/silent.ics/
  # Fresh collections: a calendar left by an earlier start would hold that run's events.
  if ! "$python" - "http://127.0.0.1:$port/vtest/" studio.ics shoots.ics >> "$dir/eds.out" 2>&1 << 'PY'; then
import sys, urllib.request, urllib.error
home = sys.argv[1]
def send(method, url):
    try:
        urllib.request.urlopen(urllib.request.Request(url, method=method))
    except urllib.error.HTTPError as e:
        if method == 'DELETE' and e.code == 404:
            return
        raise
for name in sys.argv[2:]:
    send('DELETE', home + name + '/')
    send('MKCALENDAR', home + name + '/')
PY
    echo "Radicale did not make the calendar; see $dir/eds.out" >&2
    exit 1
  fi
  # The registry first: a factory that finds no registry has the bus start one, with the bus's
  # folders rather than these.
  for pair in evolution-source-registry:Sources5 evolution-calendar-factory:Calendar8; do
    program=${pair%%:*}
    name=org.gnome.evolution.dataserver.${pair#*:}
    XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data XDG_CACHE_HOME=$dir/cache \
      "$libexec/$program" >> "$dir/eds.out" 2>&1 < /dev/null &
    echo $! > "$dir/$program.pid"
    for _ in $(seq 100); do
      bus_has "$name" && break
      sleep 0.1
    done
    if ! bus_has "$name"; then
      echo "Evolution Data Server did not start ($program); see $dir/eds.out" >&2
      exit 1
    fi
  done
  ;;
stop)
  for f in "$dir"/*.pid; do
    [[ -f $f ]] || continue
    kill "$(cat "$f")" 2> /dev/null || true
    rm -f "$f"
  done
  ;;
*)
  echo "usage: $0 start DIR [RADICALE_PORT] | stop DIR" >&2
  exit 2
  ;;
esac
