# Sourced by the peers' scripts: the loopback ports they listen on.
# shellcheck shell=bash

# Whether 127.0.0.1:PORT takes TCP connections.
accepts() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }

# "NAME (pid N)" of the process listening on a TCP port, or "another process" when ss can't say.
holder() {
  local found
  found=$(ss -Hltnp "sport = :$1" 2> /dev/null | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -n 1)
  if [[ $found =~ \"([^\"]*)\",pid=([0-9]+) ]]; then
    echo "${BASH_REMATCH[1]} (pid ${BASH_REMATCH[2]})"
  else
    echo "another process"
  fi
}

# Exits, naming the holder, when any of the ports is already taken: a listener found there would
# be taken for the peer itself (a peer an interrupted run left, with that run's certificates).
ports_free() {
  local port
  for port; do
    if accepts "$port"; then
      echo "$(basename "$0"): port $port is held by $(holder "$port"); stop it and start again" >&2
      exit 1
    fi
  done
}
