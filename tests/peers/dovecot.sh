#!/usr/bin/env bash
# Two dovecot IMAP peers on loopback for the inbox tests, implicit TLS only (certificate for
# localhost and 127.0.0.1): 127.0.0.1:10993 offers IDLE, 127.0.0.1:10994 does not.
# Any user name logs in with the password "vtest-pw", each with its own maildir, so tests that
# run at the same time use their own user and never see each other's mail.
# Usage: dovecot.sh start DIR | dovecot.sh stop DIR
# DIR must first go through common.sh (user vtest, srv.crt/srv.key). Tests put mail in with
#   doveadm -c DIR/dovecot-idle.conf save -u USER -m INBOX < message.eml
set -euo pipefail
cmd=$1
dir=$(realpath "$2")
. "$(dirname "$(realpath "$0")")/ports.sh"

config() {  # name port [extra lines...]
  local name=$1 port=$2
  shift 2
  mkdir -p "$dir/$name/run" "$dir/$name/state"
  cat > "$dir/$name.conf" << CONF
protocols = imap
listen = 127.0.0.1
base_dir = $dir/$name/run
state_dir = $dir/$name/state
log_path = $dir/$name.log
ssl = required
ssl_cert = <$dir/srv.crt
ssl_key = <$dir/srv.key
ssl_dh = </usr/share/dovecot/dh.pem
auth_mechanisms = plain login
passdb {
  driver = static
  args = password=vtest-pw
}
userdb {
  driver = static
  args = uid=vtest gid=vtest home=$dir/mail/%u allow_all_users=yes
}
mail_location = maildir:~/Maildir
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = $port
    ssl = yes
  }
}
$(printf '%s\n' "$@")
CONF
}

case $cmd in
start)
  [[ -f $dir/srv.crt && -f $dir/srv.key ]] || { echo "run common.sh $dir first" >&2; exit 1; }
  ports_free 10993 10994
  mkdir -p "$dir/mail"
  chown vtest: "$dir/mail"
  # Dovecot reads the mail as vtest, so the way down to it must be open to others; the callers'
  # private temporary folders (mode 700) get search permission only, not listing.
  chmod o+x "$dir" "$(dirname "$dir")"
  config dovecot-idle 10993
  # The same mailboxes, but CAPABILITY after login lacks IDLE.
  config dovecot-noidle 10994 'protocol imap {' '  imap_capability = IMAP4rev1 LITERAL+ UIDPLUS' '}'
  for name in dovecot-idle dovecot-noidle; do
    dovecot -F -c "$dir/$name.conf" > "$dir/$name.out" 2>&1 < /dev/null &
    echo $! > "$dir/$name.pid"
  done
  for _ in $(seq 100); do
    if accepts 10993 && accepts 10994; then exit 0; fi
    sleep 0.1
  done
  echo "dovecot did not start; see $dir/dovecot-*.log" >&2
  exit 1
  ;;
stop)
  for name in dovecot-idle dovecot-noidle; do
    if [[ -f $dir/$name.pid ]]; then
      kill "$(cat "$dir/$name.pid")" 2> /dev/null || true
      rm -f "$dir/$name.pid"
    fi
  done
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
