#!/usr/bin/env bash
# Apache 2.4 with mod_php on 127.0.0.1:PORT serving the publish folder of the SFTP test user
# (/home/vtest/www), as a shared host does: folders list their files unless they have an index
# page, .htaccess files are read but may set only what many shared hosts allow (AllowOverride
# AuthConfig FileInfo Limit: no Options, which answers 500 there) and PHP runs as vtest, so the
# published scripts can write their logs. It runs on a config of its own in DIR; the system's /etc/apache2 and its
# service are left alone.
# Usage: apache.sh start DIR PORT | apache.sh stop DIR
# start returns once the port answers; DIR receives apache.conf, apache-error.log,
# apache-access.log and apache.pid.
set -euo pipefail
action=$1
dir=$2
port=${3:-10480}
folder=/home/vtest/www
modules=/usr/lib/apache2/modules
. "$(dirname "$(realpath "$0")")/ports.sh"

case $action in
start)
  [[ -x /usr/sbin/apache2 ]] || { echo "apache.sh: apache2 is not installed" >&2; exit 1; }
  php=$(compgen -G "$modules/libphp*.so" | head -n 1) ||
    { echo "apache.sh: mod_php is not installed (libapache2-mod-php)" >&2; exit 1; }
  id vtest > /dev/null 2>&1 || { echo "apache.sh: the user vtest is missing (tests/peers/common.sh makes it)" >&2; exit 1; }
  ports_free "$port"
  mkdir -p "$dir" "$folder"
  chown vtest: "$folder"
  dir=$(cd "$dir" && pwd)
  # Started as root it opens its port and logs, then serves as vtest; started as anyone else it
  # serves as that user.
  user=()
  [[ $(id -u) == 0 ]] && user=('User vtest' 'Group vtest')
  printf '%s\n' > "$dir/apache.conf" \
    "ServerRoot $dir" 'ServerName 127.0.0.1' "Listen 127.0.0.1:$port" \
    "PidFile $dir/apache-httpd.pid" "DefaultRuntimeDir $dir" "ErrorLog $dir/apache-error.log" 'LogLevel warn' \
    "${user[@]}" \
    "LoadModule mpm_prefork_module $modules/mod_mpm_prefork.so" \
    'StartServers 2' 'MinSpareServers 2' 'MaxSpareServers 4' 'MaxRequestWorkers 16' \
    "LoadModule authz_core_module $modules/mod_authz_core.so" \
    "LoadModule authz_host_module $modules/mod_authz_host.so" \
    "LoadModule access_compat_module $modules/mod_access_compat.so" \
    "LoadModule mime_module $modules/mod_mime.so" \
    "LoadModule dir_module $modules/mod_dir.so" \
    "LoadModule autoindex_module $modules/mod_autoindex.so" \
    "LoadModule headers_module $modules/mod_headers.so" \
    "LoadModule php_module $php" \
    'TypesConfig /etc/mime.types' \
    'DirectoryIndex index.html index.php' \
    "LogFormat \"%>s %b \\\"%r\\\"\" brief" "CustomLog $dir/apache-access.log brief" \
    '<FilesMatch ".+\.php$">' '  SetHandler application/x-httpd-php' '</FilesMatch>' \
    '<Files ".ht*">' '  Require all denied' '</Files>' \
    '<Directory />' '  Options None' '  AllowOverride None' '  Require all denied' '</Directory>' \
    "DocumentRoot $folder" \
    "<Directory $folder>" '  Options Indexes FollowSymLinks' '  AllowOverride AuthConfig FileInfo Limit' '  Require all granted' '</Directory>'
  /usr/sbin/apache2 -t -f "$dir/apache.conf" > "$dir/apache-error.log" 2>&1 ||
    { echo "apache.sh: the config does not load:" >&2; cat "$dir/apache-error.log" >&2; exit 1; }
  # In the foreground, so the process started here is the server itself; in a session of its own,
  # since on TERM it signals its whole process group, which would otherwise be the test run's.
  setsid /usr/sbin/apache2 -f "$dir/apache.conf" -DFOREGROUND >> "$dir/apache-error.log" 2>&1 < /dev/null &
  pid=$!
  echo "$pid" > "$dir/apache.pid"
  for _ in $(seq 50); do
    if ! kill -0 "$pid" 2> /dev/null; then
      echo "apache.sh: apache2 stopped at start:" >&2
      cat "$dir/apache-error.log" >&2
      exit 1
    fi
    accepts "$port" && exit 0
    sleep 0.1
  done
  echo "apache.sh: port $port didn't open within 5 s" >&2
  kill "$pid" 2> /dev/null || true
  exit 1
  ;;
stop)
  [[ -f $dir/apache.pid ]] || exit 0
  pid=$(cat "$dir/apache.pid")
  # TERM to the parent stops its children too.
  kill "$pid" 2> /dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  rm -f "$dir/apache.pid"
  ;;
*)
  echo "usage: apache.sh start DIR PORT | apache.sh stop DIR" >&2
  exit 2
  ;;
esac
