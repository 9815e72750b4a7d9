#!/usr/bin/env bash
# Builds each libFuzzer target with clang (address and undefined-behaviour checks on) into
# build/fuzz/ and runs it for a while from its seed corpus, tests/fuzz/corpus/NAME/.
# Prints "fuzz NAME: ok" or "fuzz NAME: FAILED" per target; exits non-zero on any failure.
# Usage: tests/fuzz/run.sh [seconds per target, default 15]
set -uo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-15}
out=build/fuzz
mkdir -p "$out"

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
failed=0
for target in "${targets[@]}"; do
  read -r -a words <<< "$target"
  name=${words[0]}
  sources=() extra=() after=0
  for w in "${words[@]:1}"; do
    if [[ $w == -- ]]; then after=1
    elif ((after)); then extra+=("$w")
    else sources+=("$w")
    fi
  done
  log=$out/$name.log
  if ! clang++ "${flags[@]}" "tests/fuzz/$name.cpp" "${sources[@]}" "${extra[@]}" -o "$out/$name" > "$log" 2>&1; then
    echo "fuzz $name: FAILED (build; see $log)"
    failed=1
    continue
  fi
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  work=$out/$name.corpus
  mkdir -p "$work"
  if "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$out/$name-" "$work" "tests/fuzz/corpus/$name" >> "$log" 2>&1; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED (see $log)"
    failed=1
  fi
done
exit $failed
