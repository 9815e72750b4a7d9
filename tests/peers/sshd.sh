#!/usr/bin/env bash
# The SFTP test peer: OpenSSH on 127.0.0.1:10022 with its own host key, password logins through
# PAM for the user vtest (made by common.sh) and the in-process SFTP server.
# Usage: sshd.sh start DIR | sshd.sh stop DIR
# start returns once the port accepts connections; DIR receives the key, the config, sshd.log
# and sshd.pid.
set -euo pipefail
action=$1
dir=$2
port=10022
. "$(dirname "$(realpath "$0")")/ports.sh"

case $action in
start)
  ports_free "$port"
  # The privilege separation folder: systemd makes it on a real system, nothing does here.
  mkdir -p "$dir" /run/sshd
  dir=$(cd "$dir" && pwd)
  # A key kept in DIR stays the same across restarts, so a restarted peer isn't a "new server".
  [[ -f $dir/host_ed25519 ]] || ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519"
  printf '%s\n' "Port $port" 'ListenAddress 127.0.0.1' "HostKey $dir/host_ed25519" 'PidFile none' \
    'PasswordAuthentication yes' 'KbdInteractiveAuthentication no' 'UsePAM yes' 'PermitRootLogin no' \
    'AllowUsers vtest' 'Subsystem sftp internal-sftp' > "$dir/sshd_config"
  # Modes of uploaded files come out as on a usual host, whatever the caller's umask.
  umask 022
  # sshd re-executes itself for each connection, so it must be started by its full path.
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" > "$dir/sshd.log" 2>&1 < /dev/null &
  pid=$!
  echo "$pid" > "$dir/sshd.pid"
  for _ in $(seq 50); do
    if ! kill -0 "$pid" 2> /dev/null; then
      echo "sshd.sh: sshd stopped at start:" >&2
      cat "$dir/sshd.log" >&2
      exit 1
    fi
    accepts "$port" && exit 0
    sleep 0.1
  done
  echo "sshd.sh: port $port didn't open within 5 s" >&2
  kill "$pid" 2> /dev/null || true
  exit 1
  ;;
stop)
  [[ -f $dir/sshd.pid ]] || exit 0
  pid=$(cat "$dir/sshd.pid")
  kill "$pid" 2> /dev/null || true
  for _ in $(seq 30); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  rm -f "$dir/sshd.pid"
  ;;
*)
  echo "usage: sshd.sh start|stop DIR" >&2
  exit 2
  ;;
esac
