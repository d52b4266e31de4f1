#!/usr/bin/env bash
# One device-exact conversion of wavenet_standard, timed against an older
# revision's tool in the same run: the older tool and this one alternate,
# ROUNDS times each, on the same stimulus file, and the medians and their
# ratio are printed. The older revision is built (Release, the tool only) in
# a worktree under the system's temporary folder unless OLD_TOOL is given.
#   bench/convert_vs_rev.sh [REV] [ROUNDS] [MODEL.nam]   (default: f6b6278, the
#   last revision before the AVX-512 kernels and the two-core conversion)
# The older tool's convert command is device-exact by default and takes no
# --fit option; this one is asked for --fit exact.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
REV=${1:-f6b6278}
ROUNDS=${2:-5}
SHARED=${TONELINK_SHARED_DIR:-$ROOT/../shared}
MODEL=${3:-$SHARED/fixtures/nam/wavenet_standard.nam}
NEW_TOOL=${NEW_TOOL:-$ROOT/build/host/cli/tonelink}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

if [ -z "${OLD_TOOL:-}" ]; then
  TREE=${TMPDIR:-/tmp}/tonelink-rev-$REV
  if [ ! -x "$TREE/build/cli/tonelink" ]; then
    git -C "$ROOT" worktree add -f "$TREE" "$REV" > /dev/null
    (
      export ROOT=$TREE
      # shellcheck source=/dev/null
      source "$ROOT/scripts/ccache-env.sh" 2> /dev/null || true
      cmake -S "$TREE" -B "$TREE/build" -DCMAKE_BUILD_TYPE=Release -DTONELINK_TICKS=HOST -DTONELINK_BUILD_BENCH=OFF > "$WORK/configure.log"
      cmake --build "$TREE/build" -j"$(nproc)" --target tonelink_cli > "$WORK/build.log"
    ) || { tail -20 "$WORK"/*.log; exit 1; }
  fi
  OLD_TOOL=$TREE/build/cli/tonelink
fi

"$NEW_TOOL" testsignal "$WORK/signal.wav" > /dev/null
run() {  # run NAME TOOL ARGS...: appends the wall time to $WORK/NAME
  local name=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" > "$WORK/out.txt" 2>&1 || { cat "$WORK/out.txt"; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' >> "$WORK/$name"
}
for round in $(seq 1 "$ROUNDS"); do
  run old "$OLD_TOOL" convert "$MODEL" -o "$WORK/old.clo" --signal "$WORK/signal.wav"
  run new "$NEW_TOOL" convert --fit exact "$MODEL" -o "$WORK/new.clo" --signal "$WORK/signal.wav"
  printf 'round %d: %s %6.2f s, this tree %6.2f s\n' "$round" "$REV" "$(tail -1 "$WORK/old")" "$(tail -1 "$WORK/new")"
done
median() { sort -n "$1" | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
mo=$(median "$WORK/old"); mn=$(median "$WORK/new")
awk -v r="$REV" -v a="$mo" -v b="$mn" -v c="$(nproc)" \
  'BEGIN { printf "median wall (%d cores): %s %.2f s, this tree %.2f s, ratio %.2f\n", c, r, a, b, a / b }'
cmp -s "$WORK/old.clo" "$WORK/new.clo" && echo "records: identical" || echo "records: differ (the older fit's record)"
