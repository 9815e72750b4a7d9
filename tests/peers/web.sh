#!/usr/bin/env bash
# PHP's built-in web server on 127.0.0.1:PORT serving the publish folder of the SFTP test user
# (/home/vtest/www, made by start), as the Snapshot folder's web address: what the hosting tests
# publish over the sshd peer runs here. PHP runs as vtest, as on a shared host. php -S reads no
# .htaccess, like nginx: the scripts must keep their logs private by themselves.
# Usage: web.sh start DIR PORT | web.sh stop DIR
# start returns once the port answers; DIR receives web.log and web.pid.
set -euo pipefail
action=$1
dir=$2
port=${3:-10380}
folder=/home/vtest/www
. "$(dirname "$(realpath "$0")")/ports.sh"

case $action in
start)
  command -v php > /dev/null || { echo "web.sh: php is not installed (php-cli)" >&2; exit 1; }
  id vtest > /dev/null 2>&1 || { echo "web.sh: the user vtest is missing (tests/peers/common.sh makes it)" >&2; exit 1; }
  ports_free "$port"
  mkdir -p "$dir" "$folder"
  chown vtest: "$folder"
  dir=$(cd "$dir" && pwd)
  run=()
  [[ $(id -u) == 0 ]] && run=(setpriv --reuid=vtest --regid=vtest --init-groups)
  # Its own process group, so stop ends the workers with the server.
  PHP_CLI_SERVER_WORKERS=4 setsid "${run[@]}" php -S "127.0.0.1:$port" -t "$folder" > "$dir/web.log" 2>&1 < /dev/null &
  pid=$!
  echo "$pid" > "$dir/web.pid"
  for _ in $(seq 50); do
    if ! kill -0 "$pid" 2> /dev/null; then
      echo "web.sh: php -S stopped at start:" >&2
      cat "$dir/web.log" >&2
      exit 1
    fi
    accepts "$port" && exit 0
    sleep 0.1
  done
  echo "web.sh: port $port didn't open within 5 s" >&2
  kill "$pid" 2> /dev/null || true
  exit 1
  ;;
stop)
  [[ -f $dir/web.pid ]] || exit 0
  pid=$(cat "$dir/web.pid")
  # The workers outlive the server when only it is stopped: the whole group goes.
  kill -- "-$pid" 2> /dev/null || true
  for _ in $(seq 30); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  rm -f "$dir/web.pid"
  ;;
*)
  echo "usage: web.sh start DIR PORT | web.sh stop DIR" >&2
  exit 2
  ;;
esac
