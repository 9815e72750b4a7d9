#!/usr/bin/env bash
# aiosmtpd peers on loopback for the mail tests (certificate for localhost and 127.0.0.1), all
# with AUTH PLAIN and LOGIN for vtest / vtest-pw:
#   10587  STARTTLS required before AUTH and MAIL
#   10465  implicit TLS
#   10466  implicit TLS, NOOP answered 554
#   10467  implicit TLS, AUTH offered with no mechanism we can use
# Every message is kept as DIR/received/RECIPIENT/N.eml. A recipient at "inbox.test" is also
# put into the dovecot peer's INBOX of the user named by its local part; a recipient whose
# local part starts with "refuse" is refused with 550; for one whose local part starts with
# "slow" the answer to DATA comes after 20 s (then it is kept and accepted); for one whose local
# part starts with "stall" the message is kept at once but DATA is answered only once a file named
# after the recipient is in DIR/go, so a test can end the sender once the .eml is there, where the
# mail has gone out and the sender can't know it, or let the answer go at a moment of its choosing.
# Usage: smtp.sh start DIR | smtp.sh stop DIR
set -euo pipefail
cmd=$1
dir=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
. "$here/ports.sh"

case $cmd in
start)
  [[ -f $dir/srv.crt && -f $dir/srv.key ]] || { echo "run common.sh $dir first" >&2; exit 1; }
  ports_free 10587 10465 10466 10467
  mkdir -p "$dir/received"
  # Debian's python3 has aiosmtpd; another python3 earlier on PATH may not.
  /usr/bin/python3 "$here/smtp_peer.py" "$dir" > "$dir/smtp.out" 2>&1 < /dev/null &
  echo $! > "$dir/smtp.pid"
  for _ in $(seq 100); do
    if accepts 10587 && accepts 10465 && accepts 10466 && accepts 10467; then exit 0; fi
    sleep 0.1
  done
  echo "the SMTP peer did not start; see $dir/smtp.out" >&2
  exit 1
  ;;
stop)
  if [[ -f $dir/smtp.pid ]]; then
    kill "$(cat "$dir/smtp.pid")" 2> /dev/null || true
    rm -f "$dir/smtp.pid"
  fi
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
