#!/usr/bin/env bash
# Shared by the test peers: the test user and the test certificate authority.
# Usage: common.sh DIR   (DIR receives ca.crt, srv.crt and srv.key)
# The server certificate is for localhost and 127.0.0.1; the CA goes into the system store, so
# every client that trusts the system's certificates trusts the peers (libcurl, OpenSSL).
set -euo pipefail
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
# The name must end in .crt for update-ca-certificates.
cp ca.crt /usr/local/share/ca-certificates/vistrel-test-ca.crt
update-ca-certificates > /dev/null 2>&1
