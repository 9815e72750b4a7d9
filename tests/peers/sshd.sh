#!/usr/bin/env bash
# The SFTP test peer: OpenSSH on 127.0.0.1:10022 with its own host key, password logins through
# PAM for the user vtest (made by common.sh) and the in-process SFTP server.
# Where strace can trace, the same sshd also serves two hosts that won't rename onto a file
# (sftp-server without posix-rename, so each rename is link then unlink) and refuse links by
# count, each session's own: on 10023 every link from the session's second on, on 10024 only the
# third. With a live file, its replacement's first link fails on that file anyway. On 10025 a
# host with posix-rename refuses each session's first rename.
# Its login folder holds refused/kept.html, a file vtest can't remove: root's, in a folder of root's.
# Usage: sshd.sh start DIR | sshd.sh stop DIR
# start returns once the ports accept connections; DIR receives the key, the config, sshd.log
# and sshd.pid.
set -euo pipefail
action=$1
dir=$2
port=10022
# The refusing hosts' ports, each with the calls it refuses in strace's terms.
declare -A refusing=([10023]=link:error=EACCES:when=2+ [10024]=link:error=EACCES:when=3
  [10025]=rename:error=EBUSY:when=1)
. "$(dirname "$(realpath "$0")")/ports.sh"

case $action in
start)
  ports_free "$port" "${!refusing[@]}"
  # The privilege separation folder: systemd makes it on a real system, nothing does here.
  mkdir -p "$dir" /run/sshd
  dir=$(cd "$dir" && pwd)
  # A key kept in DIR stays the same across restarts, so a restarted peer isn't a "new server".
  [[ -f $dir/host_ed25519 ]] || ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519"
  install -d -o root -g root -m 755 /home/vtest/refused
  echo kept | install -o root -g root -m 644 /dev/stdin /home/vtest/refused/kept.html
  listening=("$port")
  strace -f -qq -o /dev/null true 2> /dev/null && listening+=("${!refusing[@]}")
  {
    printf 'Port %s\n' "${listening[@]}"
    printf '%s\n' 'ListenAddress 127.0.0.1' "HostKey $dir/host_ed25519" 'PidFile none' \
      'PasswordAuthentication yes' 'KbdInteractiveAuthentication no' 'UsePAM yes' 'PermitRootLogin no' \
      'AllowUsers vtest' 'Subsystem sftp internal-sftp'
    for p in "${listening[@]:1}"; do
      inject=${refusing[$p]}
      # The hosts refusing links rename by link: without posix-rename.
      deny=
      [[ $inject == link:* ]] && deny=" -P posix-rename"
      printf '%s\n' "Match LocalPort $p" "  ForceCommand $(command -v strace) -f -qq -o /dev/null -e trace=${inject%%:*} \
-e inject=$inject /usr/lib/openssh/sftp-server$deny"
    done
  } > "$dir/sshd_config"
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
    all=1
    for p in "${listening[@]}"; do accepts "$p" || all=0; done
    ((all)) && exit 0
    sleep 0.1
  done
  echo "sshd.sh: ports ${listening[*]} didn't open within 5 s" >&2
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
