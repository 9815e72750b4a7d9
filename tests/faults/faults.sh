#!/usr/bin/env bash
# Crashes and full disks in the middle of the core's file-writing commands, with no test switch
# in the product: strace kills the command driver at each rename, link, fsync, write and open of
# backup_store, restore_db, sync_write and save_export, and makes writes fail with ENOSPC, renames,
# links and opens with EROFS and fsync with EIO. After each: the live database passes integrity_check and
# holds what it held before or what the command was making it hold, no file under a final name is
# cut off, and a clean run of the same command then succeeds.
#   faults.sh COMMAND-DRIVER [COMMAND...]
# With command names (backup_store, restore_db, sync_write, save_export) only theirs run: each is a
# test of its own, so they run side by side.
# Exits 77 (skipped) where strace is missing or ptrace is not permitted.
set -euo pipefail

driver=$1
shift
only=("$@")
here=$(cd "$(dirname "$0")" && pwd)
# The system's Python: a version manager's shim costs half a second a start.
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3) || { echo "python3 is missing: skipped"; exit 77; }
check() { "$python" "$here/check.py" "$@"; }

command -v strace > /dev/null || { echo "strace is missing: skipped"; exit 77; }
strace -f -qq -o /dev/null true 2> /dev/null || { echo "ptrace isn't permitted here: skipped"; exit 77; }

work=$(mktemp -d /tmp/vistrel-faults.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config
dbdir=$XDG_CONFIG_HOME/com.vistrel.test
live=$dbdir/vistrel.db
tmp=$dbdir/backup-in-progress.db
backups=$HOME/B
failures=0
cases=0

fail() {
  echo "FAIL [$label]: $*"
  failures=$((failures + 1))
}

# A fresh home and configuration folder with a live database.
fresh() {
  rm -rf "$work/home" "$work/config"
  mkdir -p "$HOME" "$dbdir"
  check make "$live"
}

run() { "$driver" "$@" > /dev/null 2> "$work/error"; }

# The calls of each syscall that a clean run makes on our files, as strace's `when` numbers: at
# most six of them, spread from the first to the last (opens of shared libraries at start-up
# aren't ours and are left out).
points() {
  local syscall=$1 log=$2
  "$python" - "$syscall" "$log" "$work" << 'EOF'
import re, sys
syscall, log, work = sys.argv[1:]
mine, n = [], 0
for line in open(log):
    m = re.match(r"\d+\s+(\w+)\(", line)
    if not m or m.group(1) != syscall:
        continue
    n += 1
    if syscall != "openat" or work in line:
        mine.append(n)
if len(mine) > 6:
    mine = sorted({mine[round(i * (len(mine) - 1) / 5)] for i in range(6)})
print(" ".join(map(str, mine)))
EOF
}

syscalls="write pwrite64 fsync fdatasync rename renameat renameat2 link linkat openat"

# Runs one command under each fault: $1 a name, $2 a function that sets the case up, $3 one that
# checks what a stopped or failed run left, $4 one that checks a finished run; the rest the command.
each_fault() {
  local name=$1 setup=$2 after_fault=$3 after_clean=$4
  shift 4
  if ((${#only[@]})) && [[ " ${only[*]} " != *" $name "* ]]; then return; fi
  "$setup"
  strace -f -qq -o "$work/trace" -e trace="${syscalls// /,}" "$driver" "$@" > /dev/null
  local faults=()
  for s in $syscalls; do
    for n in $(points "$s" "$work/trace"); do faults+=("$s:signal=KILL:when=$n"); done
  done
  local space
  for s in write pwrite64; do
    space=$(points "$s" "$work/trace")
    [[ -n $space ]] && faults+=("$s:error=ENOSPC:when=${space%% *}+")
  done
  local error
  for s in rename renameat2 link openat fsync; do
    space=$(points "$s" "$work/trace")
    error=EROFS
    [[ $s == fsync ]] && error=EIO
    [[ -n $space ]] && faults+=("$s:error=$error:when=${space##* }")
  done
  for f in "${faults[@]}"; do
    label="$name ${f}"
    cases=$((cases + 1))
    "$setup"
    # In a subshell: the shell's own "Killed" notice goes to /dev/null with the rest.
    (strace -f -qq -o /dev/null -e trace="${f%%:*}" -e inject="$f" "$driver" "$@" || true) > /dev/null 2>&1
    "$after_fault"
    if ! run "$@"; then
      fail "the next clean run failed: $(cat "$work/error")"
      continue
    fi
    "$after_clean"
  done
}

# ---- backup_store: the live database is only read; a backup under its final name is whole ----

backup_args='{"tmp":"'$tmp'","folder":"~/B","name":"2025-03-07 0905","keep":2}'
backup_setup() {
  fresh
  live_a=$(check digest "$live")
}
backup_after_fault() {
  [[ $(check digest "$live") == "$live_a" ]] || fail "the live database changed"
  local d
  for d in $(check finals "$backups" "VISTREL backup " || echo damaged); do
    [[ $d == "$live_a" ]] || fail "a backup under its final name isn't whole"
  done
}
backup_after_clean() {
  backup_after_fault
  [[ -f "$backups/VISTREL backup 2025-03-07 0905.db" ]] || fail "no backup after a clean run"
}
each_fault backup_store backup_setup backup_after_fault backup_after_clean backup_store "$backup_args"

# ---- restore_db: the live database is the one before or the backup, never anything else ----

restore_setup() {
  fresh
  live_a=$(check digest "$live")
  run backup_store "$backup_args" || { echo "setup: $(cat "$work/error")"; exit 1; }
  check change "$live"
  live_b=$(check digest "$live")
}
restore_after_fault() {
  local d
  d=$(check digest "$live" || echo damaged)
  [[ $d == "$live_a" || $d == "$live_b" ]] || fail "the live database is neither the one before nor the backup ($d)"
  for f in "$dbdir"/vistrel-before-restore-*.db; do
    [[ -e $f ]] || continue
    [[ $(check digest "$f" || echo damaged) == "$live_b" ]] || fail "the set-aside database isn't the one before"
  done
}
restore_after_clean() {
  [[ $(check digest "$live" || echo damaged) == "$live_a" ]] || fail "a clean restore didn't put the backup in place"
}
each_fault restore_db restore_setup restore_after_fault restore_after_clean \
  restore_db '{"file":"'"$backups"'/VISTREL backup 2025-03-07 0905.db"}'

# ---- sync_write: the file holds the old text or the new one ----

old_text=$(printf 'old %.0s' {1..2000})
new_text=$(printf 'new %.0s' {1..3000})
sync_setup() {
  rm -rf "$work/home" "$work/config"
  mkdir -p "$HOME/S/devices"
  printf '%s' "$old_text" > "$HOME/S/devices/a.json"
}
sync_after_fault() {
  local got
  got=$(cat "$HOME/S/devices/a.json" 2> /dev/null || echo missing)
  [[ $got == "$old_text" || $got == "$new_text" ]] || fail "the file is cut off (${#got} bytes)"
}
sync_after_clean() {
  [[ $(cat "$HOME/S/devices/a.json") == "$new_text" ]] || fail "a clean write didn't land"
}
each_fault sync_write sync_setup sync_after_fault sync_after_clean \
  sync_write '{"root":"~/S","path":"devices/a.json","text":"'"$new_text"'"}'

# ---- save_export: each file under its final name is whole ----

csv_a=$(printf 'name,notes\r\n%.0s' {1..500})
csv_b=$(printf 'client,total\r\n%.0s' {1..700})
export_setup() {
  rm -rf "$work/home" "$work/config"
  mkdir -p "$HOME"
}
export_after_fault() {
  local f
  for f in "$HOME"/Downloads/*/*; do
    [[ -e $f ]] || continue
    case $(basename "$f") in
    leads.csv) [[ $(cat "$f") == "$csv_a" ]] || fail "leads.csv is cut off" ;;
    clients.csv) [[ $(cat "$f") == "$csv_b" ]] || fail "clients.csv is cut off" ;;
    *) fail "an unexpected file $(basename "$f")" ;;
    esac
  done
}
export_after_clean() {
  export_after_fault
  compgen -G "$HOME/Downloads/VISTREL export*/clients.csv" > /dev/null || fail "a clean export left no files"
}
each_fault save_export export_setup export_after_fault export_after_clean save_export \
  "$("$python" -c 'import json, sys; print(json.dumps({"folder": "VISTREL export", "files": [
    {"name": "leads.csv", "content": sys.argv[1]}, {"name": "clients.csv", "content": sys.argv[2]}]}))' "$csv_a" "$csv_b")"

echo "$cases faults, $failures failed"
((cases > 0)) || { echo "no command by those names: ${only[*]}"; exit 1; }
((failures == 0))
