#!/usr/bin/env bash
# Two vsftpd peers on loopback for the hosting tests: plain FTP on 127.0.0.1:10021 and FTP with
# explicit TLS required on 127.0.0.1:10990 (certificate for localhost and 127.0.0.1). The login
# folder holds refused/kept.html, a file vtest can't remove: root's, in a folder of root's.
# Usage: vsftpd.sh start DIR | vsftpd.sh stop DIR
# DIR must first go through common.sh, which makes the user vtest and srv.crt/srv.key.
set -euo pipefail
cmd=$1
dir=$(realpath "$2")
. "$(dirname "$(realpath "$0")")/ports.sh"

config() {  # name port pasv_min pasv_max [extra lines...]
  local name=$1 port=$2 min=$3 max=$4
  shift 4
  # vsftpd reads no comment after a value, so the file holds nothing but settings.
  printf '%s\n' listen=YES listen_ipv6=NO listen_address=127.0.0.1 "listen_port=$port" background=NO \
    anonymous_enable=NO local_enable=YES write_enable=YES local_umask=022 \
    pasv_enable=YES pasv_address=127.0.0.1 "pasv_min_port=$min" "pasv_max_port=$max" \
    "secure_chroot_dir=$dir/empty" pam_service_name=vsftpd seccomp_sandbox=NO \
    xferlog_enable=YES "vsftpd_log_file=$dir/$name.log" log_ftp_protocol=YES "$@" > "$dir/$name.conf"
}

case $cmd in
start)
  [[ -f $dir/srv.crt && -f $dir/srv.key ]] || { echo "run common.sh $dir first" >&2; exit 1; }
  ports_free 10021 10990
  # vsftpd insists on an empty folder that root owns and nobody can write.
  mkdir -p "$dir/empty"
  chown root:root "$dir/empty"
  chmod 555 "$dir/empty"
  install -d -o root -g root -m 755 /home/vtest/refused
  echo kept | install -o root -g root -m 644 /dev/stdin /home/vtest/refused/kept.html
  # A hundred passive ports each: every transfer listens on one, and with the hosting tests running
  # side by side a handful ran out, when vsftpd ends the session with a bare "500 OOPS" (over TLS,
  # bytes the client can only read as a broken record).
  config vsftpd-plain 10021 10600 10699
  config vsftpd-tls 10990 10700 10799 ssl_enable=YES "rsa_cert_file=$dir/srv.crt" \
    "rsa_private_key_file=$dir/srv.key" force_local_logins_ssl=YES force_local_data_ssl=YES require_ssl_reuse=YES
  for name in vsftpd-plain vsftpd-tls; do
    vsftpd "$dir/$name.conf" > "$dir/$name.out" 2>&1 < /dev/null &
    echo $! > "$dir/$name.pid"
  done
  for _ in $(seq 50); do
    if accepts 10021 && accepts 10990; then exit 0; fi
    sleep 0.1
  done
  echo "vsftpd did not start; see $dir/vsftpd-*.out" >&2
  exit 1
  ;;
stop)
  for name in vsftpd-plain vsftpd-tls; do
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
