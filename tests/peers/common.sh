#!/usr/bin/env bash
# Shared by the test peers: the test user and the test certificate authority.
# Usage: common.sh DIR        (DIR receives ca.crt, srv.crt and srv.key)
#        common.sh --untrust  (the CA leaves the system store; callers run it however they end)
# The server certificate is for localhost and 127.0.0.1; the CA goes into the system store, so
# every client that trusts the system's certificates trusts the peers (libcurl, OpenSSL).
set -euo pipefail

# The name must end in .crt for update-ca-certificates.
store=/usr/local/share/ca-certificates/vistrel-test-ca.crt

# Not cut short by an interrupt. The store's update appends to ca-certificates.crt.new and
# renames it at the end; an update killed half-way leaves that file, and the next one appends
# to it and installs it, the test CA included. So it goes too.
untrust() {
  trap '' INT TERM
  [[ -e $store ]] || return 0
  rm -f "$store" /etc/ssl/certs/ca-certificates.crt.new
  update-ca-certificates --fresh > /dev/null 2>&1
}
if [[ ${1:-} == --untrust ]]; then
  untrust
  exit
fi

dir=$1
mkdir -p "$dir"

# sshd and vsftpd log in through PAM; vsftpd refuses root.
if ! id vtest > /dev/null 2>&1; then
  useradd -m -s /bin/bash vtest
fi
echo 'vtest:vtest-pw' | chpasswd

cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 -subj "/CN=VISTREL Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2> /dev/null
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "/CN=localhost" 2> /dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > srv.ext
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 30 -extfile srv.ext 2> /dev/null
chmod 644 srv.crt srv.key ca.crt
# Trusted whole or not at all: a failure or an interrupt on the way takes the CA out again.
trap untrust ERR
trap 'untrust; exit 130' INT
trap 'untrust; exit 143' TERM
cp ca.crt "$store"
update-ca-certificates > /dev/null 2>&1
trap - ERR INT TERM
