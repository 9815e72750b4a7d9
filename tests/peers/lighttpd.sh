#!/usr/bin/env bash
# lighttpd serving the event fixture site (tests/fixtures/sites/events) on 127.0.0.1:PORT
# (default 10180: browsers and fetch refuse 10080), and the same site on PORT+1: a second port
# that tests leave out of the public-only allowance, so the access log shows whether anything
# reached it.
# The site is copied into DIR/lighttpd-site with "{{day+N}}" as the local date N days from
# now (YYYYMMDD in .ics files, YYYY-MM-DD elsewhere) and "{{private}}" as 127.0.0.1:PORT+1;
# `render` copies it afresh, so tests started long after the server see today's dates.
# Every request is logged at once to DIR/lighttpd-access.log as
#   PORT STATUS BYTES "REQUEST LINE"
# Usage: lighttpd.sh start DIR [PORT] | lighttpd.sh render DIR | lighttpd.sh stop DIR
set -euo pipefail
cmd=$1
dir=$(realpath "$2")
port=${3:-10180}
here=$(dirname "$(realpath "$0")")
fixtures=$here/../fixtures/sites/events
site=$dir/lighttpd-site
. "$here/ports.sh"

render() {
  local private=$1 f n fmt
  rm -rf "$site"
  cp -r "$fixtures" "$site"
  while IFS= read -r -d '' f; do
    fmt=%Y-%m-%d
    [[ $f == *.ics ]] && fmt=%Y%m%d
    for n in $(grep -ao '{{day+[0-9]*}}' "$f" | tr -dc '0-9\n' | sort -u); do
      LC_ALL=C sed -i "s/{{day+$n}}/$(date -d "+$n days" +"$fmt")/g" "$f"
    done
    LC_ALL=C sed -i "s/{{private}}/127.0.0.1:$private/g" "$f"
  done < <(find "$site" -type f \( -name '*.ics' -o -name '*.html' -o -name '*.json' \) -print0)
  # Stored compressed, sent with Content-Encoding: gzip (the package ships no mod_deflate).
  mkdir -p "$site/gz"
  gzip -9n < "$site/feed.ics" > "$site/gz/feed.ics"
  gzip -9n < "$site/upcoming.ics" > "$site/gz/upcoming.ics"
}

case $cmd in
start)
  [[ -x /usr/sbin/lighttpd ]] || { echo "lighttpd is not installed" >&2; exit 1; }
  private=$((port + 1))
  ports_free "$port" "$private"
  echo "$private" > "$dir/lighttpd.private"
  render "$private"
  : > "$dir/lighttpd-access.log"
  cat > "$dir/lighttpd.conf" << CONF
server.document-root = "$site"
server.bind = "127.0.0.1"
server.port = $port
\$SERVER["socket"] == "127.0.0.1:$private" {}
server.errorlog = "$dir/lighttpd-error.log"
server.modules = ("mod_access", "mod_redirect", "mod_rewrite", "mod_setenv", "mod_accesslog")
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html; charset=utf-8", ".ics" => "text/calendar; charset=utf-8",
                   ".json" => "application/json")
# The only word on this page's charset is the header's (its meta tag says otherwise).
\$HTTP["url"] =~ "^/noel/" { mimetype.assign = (".html" => "text/html; charset=windows-1252") }
\$HTTP["url"] =~ "^/gz/" { setenv.set-response-header = ("Content-Encoding" => "gzip") }
url.redirect = ("^/subscribe\\.ics\$" => "/feed.ics",
                "^/later\\.ics\$" => "/gz/upcoming.ics",
                "^/away\\.ics\$" => "http://127.0.0.1:$private/feed.ics")
# The WordPress export and the Localist interface answer by query; static files can't.
url.rewrite-once = ("^/wp/\\?ical=1\$" => "/wp/feed.ics",
                    "^/api/2/events(\\?.*)?\$" => "/api/2/events.json")
# A piped log is written per request; a log file is buffered for seconds.
accesslog.filename = "|/bin/cat >> '$dir/lighttpd-access.log'"
accesslog.format = "%p %s %b \\"%r\\""
CONF
  /usr/sbin/lighttpd -D -f "$dir/lighttpd.conf" > "$dir/lighttpd.out" 2>&1 < /dev/null &
  echo $! > "$dir/lighttpd.pid"
  for _ in $(seq 100); do
    if accepts "$port" && accepts "$private"; then exit 0; fi
    kill -0 "$(cat "$dir/lighttpd.pid")" 2> /dev/null || break
    sleep 0.1
  done
  echo "lighttpd did not start; see $dir/lighttpd.out and $dir/lighttpd-error.log" >&2
  exit 1
  ;;
render)
  [[ -f $dir/lighttpd.private ]] || { echo "lighttpd was not started in $dir" >&2; exit 1; }
  render "$(cat "$dir/lighttpd.private")"
  ;;
stop)
  if [[ -f $dir/lighttpd.pid ]]; then
    kill "$(cat "$dir/lighttpd.pid")" 2> /dev/null || true
    rm -f "$dir/lighttpd.pid"
  fi
  ;;
*)
  echo "usage: $0 start DIR [PORT] | render DIR | stop DIR" >&2
  exit 2
  ;;
esac
