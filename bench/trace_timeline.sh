#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# trace_timeline on a shop's day: writes a synthetic trace of 100,000
# exchanges (make_day_trace.py; another count as $1), times the program that
# draws it, and has headless Chromium open the page and report when the
# page's script had drawn (data-first-draw-ms: ms from the start of the page's
# loading), and where that time went (data-draw-phases). Builds trace_timeline in Release in build/bench-timeline unless
# KOVRA_BIN names a bin directory that has it. Figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
exchanges=${1:-100000}

bin=${KOVRA_BIN:-}
if [ -z "$bin" ]; then
  build=build/bench-timeline
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_TESTS=OFF \
    -DKOVRA_BUILD_EXAMPLES=OFF -DKOVRA_BUILD_BINDINGS=OFF >/dev/null
  cmake --build "$build" --target trace_timeline -j2 >/dev/null
  bin=$build/bin
fi
browser=${KOVRA_CHROMIUM:-$(command -v chromium || echo /usr/bin/chromium)}
# Chromium refuses to start as root with its sandbox on; nobody else needs it off.
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 bench/make_day_trace.py "$exchanges" "$work/day.log"
echo "trace: $exchanges exchanges, $(wc -l <"$work/day.log") lines, $(du -m "$work/day.log" | cut -f1) MB"

for run in 1 2 3; do
  /usr/bin/time -f "%e %M" -o "$work/time" "$bin/trace_timeline" "$work/day.log" -o "$work/day.html"
  read -r seconds rss <"$work/time"
  echo "trace_timeline run $run: ${seconds} s, peak memory $((rss / 1024)) MB"
done
echo "page: $(du -m "$work/day.html" | cut -f1) MB"

if [ ! -x "$browser" ]; then
  echo "no browser at $browser: the drawing time is not measured"
  exit 0
fi
for run in 1 2 3; do
  start=$(date +%s%N)
  dom=$("$browser" --headless "${sandbox[@]}" --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile$run" --window-size=1280,900 --dump-dom "file://$work/day.html" 2>/dev/null | head -c 2000)
  end=$(date +%s%N)
  drawn=$(sed -n 's/.*data-first-draw-ms="\([0-9]*\)".*/\1/p' <<<"$dom" | head -n 1)
  phases=$(sed -n 's/.*data-draw-phases="\([^"]*\)".*/\1/p' <<<"$dom" | head -n 1)
  state=$(sed -n 's/.*data-rendered="\([^"]*\)".*/\1/p' <<<"$dom" | head -n 1)
  read -r html json columns drawing <<<"${phases:-? ? ? ?}"
  echo "chromium run $run: first drawing at ${drawn:-?} ms after the page began to load ($state):" \
       "HTML ${html} ms, JSON ${json} ms, columns ${columns} ms, drawing ${drawing} ms;" \
       "the whole run, with the browser's start and the DOM dump, $(( (end - start) / 1000000 )) ms"
done
