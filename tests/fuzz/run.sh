#!/usr/bin/env bash
# Builds each libFuzzer target with clang (address and undefined-behaviour checks on) into
# build/fuzz/ and runs it for a while from its seed corpus, tests/fuzz/corpus/NAME/.
# Prints "fuzz NAME: ok" or "fuzz NAME: FAILED" per target; exits non-zero on any failure. The
# targets build, then run, as many at a time as there are CPUs, so each run has a CPU to itself.
# Usage: tests/fuzz/run.sh [--build-only | --no-build] [seconds per target, default 15]
# --build-only builds the targets and reports nothing; --no-build then runs what it built and reports
# both (scripts/test builds them at its start, at the lowest priority, and fuzzes them last).
set -uo pipefail
cd "$(dirname "$0")/../.."
steps=both
case ${1:-} in
--build-only | --no-build)
  steps=$1
  shift
  ;;
esac
seconds=${1:-15}
out=build/fuzz
mkdir -p "$out"
parallel=$(nproc)

# One line per target: its name (tests/fuzz/NAME.cpp), the sources it needs, and after "--"
# any further compiler or linker flags.
targets=(
  "imap_response_fuzz src/inbox/imap_response.cpp"
  "message_fuzz src/inbox/message.cpp src/inbox/html_text.cpp src/inbox/text.cpp framework/src/utf8.cpp framework/src/base64.cpp -- $(pkg-config --cflags --libs gmime-3.0)"
  "trademarks_fuzz src/leads/trademark_reader.cpp -- $(pkg-config --cflags --libs libxml-2.0)"
  "insta_json_fuzz src/insta/json_readers.cpp src/insta/html_readers.cpp src/insta/text.cpp src/insta/collect.cpp framework/src/utf8.cpp framework/src/stop.cpp -- $(pkg-config --cflags --libs glib-2.0 libzip)"
  "insta_html_fuzz src/insta/json_readers.cpp src/insta/html_readers.cpp src/insta/text.cpp src/insta/collect.cpp framework/src/utf8.cpp framework/src/stop.cpp -- $(pkg-config --cflags --libs glib-2.0 libzip)"
  "insta_stream_fuzz src/insta/json_readers.cpp src/insta/html_readers.cpp src/insta/text.cpp src/insta/collect.cpp framework/src/utf8.cpp framework/src/stop.cpp -- $(pkg-config --cflags --libs glib-2.0 libzip)"
  "watermark_fuzz src/studio/watermark.cpp src/studio/images.cpp src/studio/temp_file.cpp framework/src/base64.cpp framework/src/stop.cpp -- $(pkg-config --cflags --libs vips-cpp freetype2 fontconfig)"
  "zip_writer_fuzz src/studio/zip_writer.cpp framework/src/utf8.cpp -- $(pkg-config --cflags --libs libzip zlib)"
)

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc -Iframework/include)
# Each source compiles on its own, through ccache when it is there: the paths are relative to the
# repository, so with the folder out of the key another clone's objects serve.
compile=(clang++)
command -v ccache > /dev/null && compile=(env CCACHE_NOHASHDIR=true ccache clang++)

# Reads a target's line into name, sources, cflags and libs.
parse() {
  local words w after=0
  read -r -a words <<< "$1"
  name=${words[0]}
  sources=() cflags=() libs=()
  for w in "${words[@]:1}"; do
    if [[ $w == -- ]]; then after=1
    elif ((!after)); then sources+=("$w")
    elif [[ $w == -l* || $w == -L* || $w == -Wl,* ]]; then libs+=("$w")
    else cflags+=("$w") libs+=("$w")
    fi
  done
}

# Where one source compiled with one target's flags goes: targets that share a source and its flags
# (the three Instagram readers) share its object, so a cold cache compiles it once.
object() {
  local key
  key=$(printf '%s ' "$1" "${@:2}" | sha1sum | cut -c1-12)
  echo "$out/obj/${1//\//_}.$key.o"
}

# Every distinct object first, $parallel at a time, so no CPU waits behind one target's queue.
compile_all() {
  local target name sources cflags libs src obj running=0 seen=" "
  mkdir -p "$out/obj"
  for target in "${targets[@]}"; do
    parse "$target"
    for src in "tests/fuzz/$name.cpp" "${sources[@]}"; do
      obj=$(object "$src" "${cflags[@]}")
      [[ $seen == *" $obj "* ]] && continue
      seen+="$obj "
      if ((running >= parallel)); then
        wait -n
        running=$((running - 1))
      fi
      ("${compile[@]}" "${flags[@]}" "${cflags[@]}" -c "$src" -o "$obj.tmp" > "$obj.log" 2>&1 && mv "$obj.tmp" "$obj") &
      running=$((running + 1))
    done
  done
  wait
}

build() {
  local name sources cflags libs src obj objects=()
  parse "$1"
  local log=$out/$name.log
  : > "$log"
  for src in "tests/fuzz/$name.cpp" "${sources[@]}"; do
    obj=$(object "$src" "${cflags[@]}")
    cat "$obj.log" >> "$log" 2> /dev/null
    [[ -f $obj ]] || return 1
    objects+=("$obj")
  done
  clang++ "${flags[@]}" "${objects[@]}" "${libs[@]}" -o "$out/$name" >> "$log" 2>&1
}

fuzz() {
  local name sources cflags libs
  parse "$1"
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  local work=$out/$name.corpus
  mkdir -p "$work"
  "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$out/$name-" "$work" "tests/fuzz/corpus/$name" >> "$out/$name.log" 2>&1
}

# Runs "$1 TARGET" for every target, $parallel at a time; each one's status goes to $out/NAME.$1.
each() {
  local step=$1 target name running=0
  for target in "${targets[@]}"; do
    if ((running >= parallel)); then
      wait -n
      running=$((running - 1))
    fi
    name=${target%% *}
    ("$step" "$target"; echo $? > "$out/$name.$step") &
    running=$((running + 1))
  done
  wait
}

failed=0
if [[ $steps != --no-build ]]; then
  # No object left from an earlier run stands in for one that fails to compile now.
  rm -f "$out"/obj/*.o "$out"/*.build
  compile_all
  each build
  [[ $steps == --build-only ]] && exit 0
fi
built=()
for target in "${targets[@]}"; do
  name=${target%% *}
  if [[ $(cat "$out/$name.build" 2> /dev/null) == 0 ]]; then
    built+=("$target")
  else
    echo "fuzz $name: FAILED (build; see $out/$name.log)"
    failed=1
  fi
done
targets=("${built[@]}")
each fuzz
for target in "${targets[@]}"; do
  name=${target%% *}
  if [[ $(cat "$out/$name.fuzz") == 0 ]]; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED (see $out/$name.log)"
    failed=1
  fi
done
exit $failed
