#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR under the prefix /usr and checks that a desktop
# would find the app: the executable, a valid desktop entry named after the application id, the
# icon it names in every hicolor size, and the helper where the app looks for it.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR BINDIR DATADIR HELPER
# (BINDIR, DATADIR and HELPER as configured: relative to the prefix unless absolute.)
set -uo pipefail
cmake=$1 build=$2 source=$3 bindir=$4 datadir=$5 helper=$6
prefix=/usr

dest=$(mktemp -d /tmp/vistrel-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT
under_prefix() { [[ $1 == /* ]] && echo "$1" || echo "$prefix/$1"; }
bin=$(under_prefix "$bindir")
share=$(under_prefix "$datadir")

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! DESTDIR=$dest "$cmake" --install "$build" --prefix "$prefix" > "$dest/install.log" 2>&1; then
  cat "$dest/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

# The id the executable gives itself (WM_CLASS, notifications, the launcher badge).
app_id=$(sed -nE 's/.*app_id = "([^"]+)".*/\1/p' "$source/src/lib/config.hpp")
[[ -n $app_id ]] || fail "no application id in src/lib/config.hpp"

exe=$bin/vistrel
[[ -f $dest$exe && -x $dest$exe ]] || fail "$exe is not an executable file"
[[ $(head -c4 "$dest$exe" 2> /dev/null) == $'\x7fELF' ]] || fail "$exe is not an ELF program"

helper=$(under_prefix "$helper")
[[ -f $dest$helper && -x $dest$helper ]] || fail "$helper is not an executable file"

entry=$dest$share/applications/$app_id.desktop
if [[ ! -f $entry ]]; then
  fail "no desktop entry $share/applications/$app_id.desktop"
  exit 1
fi
if ! out=$(desktop-file-validate "$entry" 2>&1); then
  fail "desktop-file-validate: $out"
fi

# The first value of KEY in the [Desktop Entry] group.
key() {
  awk -v key="$1" -F= '
    /^\[/ { group = $0; next }
    group == "[Desktop Entry]" && $1 == key { sub(/^[^=]*=/, ""); print; exit }' "$entry"
}
[[ $(key Type) == Application ]] || fail "Type is '$(key Type)'"
[[ $(key Terminal) == false ]] || fail "Terminal is '$(key Terminal)'"
[[ $(key StartupWMClass) == "$app_id" ]] || fail "StartupWMClass '$(key StartupWMClass)' is not the application id"

# Exec: the installed executable, by its path or by its name on the PATH.
exec_line=$(key Exec)
program=${exec_line%% *}
if [[ $program == */* ]]; then
  [[ $program == "$exe" ]] || fail "Exec runs $program, not $exe"
else
  [[ $program == vistrel && -x $dest$bin/$program ]] || fail "Exec runs '$program', which is not in $bin"
fi

icon=$(key Icon)
[[ $icon == "$app_id" ]] || fail "Icon '$icon' is not the application id"
hicolor=$dest$share/icons/hicolor
grep -q '<svg' "$hicolor/scalable/apps/$icon.svg" 2> /dev/null || fail "no SVG icon hicolor/scalable/apps/$icon.svg"

# A PNG's width and height, from its IHDR chunk; empty if the file is no PNG.
png_size() {
  local h
  h=$(od -An -tx1 -N24 "$1" 2> /dev/null | tr -d ' \n')
  [[ ${h:0:16} == 89504e470d0a1a0a && ${h:24:8} == 49484452 ]] || return 0
  echo "$((16#${h:32:8}))x$((16#${h:40:8}))"
}
for n in 16 24 32 48 64 128 256 512; do
  png=$hicolor/${n}x${n}/apps/$icon.png
  if [[ ! -f $png ]]; then
    fail "no icon hicolor/${n}x${n}/apps/$icon.png"
  elif [[ $(png_size "$png") != "${n}x${n}" ]]; then
    fail "hicolor/${n}x${n}/apps/$icon.png is '$(png_size "$png")', not a ${n}x${n} PNG"
  fi
done

if ((failures)); then
  echo "$failures install checks failed"
  exit 1
fi
echo "all install checks passed"
