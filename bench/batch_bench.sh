#!/usr/bin/env bash
# Batch conversion, timed: eight models (the shared fixtures' WaveNets, LSTM
# and ConvNet, and the demonstration model) converted with -j 1 and with
# -j 2, alternating, in one run. Prints per run the wall time, CPU time, how
# busy the cores were (CPU / (wall x cores)) and the peak resident memory,
# then the -j 1 / -j 2 ratio of the median wall times.
#   bench/batch_bench.sh [TOOL] [ROUNDS] [--fit matched|exact]   (needs GNU time: /usr/bin/time)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TOOL=${1:-$ROOT/build/host/cli/tonelink}
ROUNDS=${2:-2}
FIT=${3:---fit}; FITMODE=${4:-exact}
SHARED=${TONELINK_SHARED_DIR:-$ROOT/../shared}
CORES=$(nproc)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

mkdir -p "$WORK/lib"
for m in wavenet_standard wavenet_standard_hg convnet_nobn_tanh convnet_bn_relu synth_wavenet_gated_44k wavenet_tiny lstm_tiny; do
  cp "$SHARED/fixtures/nam/$m.nam" "$WORK/lib/"
done
"$TOOL" demo-model "$WORK/lib/demo.nam" > /dev/null
"$TOOL" testsignal "$WORK/signal.wav" > /dev/null

declare -A WALL
printf '%-6s %8s %8s %7s %9s\n' jobs wall_s cpu_s busy peak_MB
for round in $(seq 1 "$ROUNDS"); do
  for jobs in 1 2; do
    rm -rf "$WORK/out"
    /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
      "$TOOL" convert "$WORK/lib" -j "$jobs" "$FIT" "$FITMODE" --signal "$WORK/signal.wav" -o "$WORK/out" \
      > "$WORK/table" 2> "$WORK/progress" || { cat "$WORK/table" "$WORK/progress"; exit 1; }
    read -r wall user sys peak < "$WORK/time"
    awk -v j="-j$jobs" -v w="$wall" -v u="$user" -v s="$sys" -v p="$peak" -v c="$CORES" \
      'BEGIN { printf "%-6s %8.1f %8.1f %6.0f%% %9.0f\n", j, w, u + s, 100 * (u + s) / (w * c), p / 1024 }'
    WALL[$jobs]="${WALL[$jobs]:-} $wall"
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
m1=$(echo "${WALL[1]}" | median); m2=$(echo "${WALL[2]}" | median)
awk -v a="$m1" -v b="$m2" 'BEGIN { printf "median wall: -j1 %.1f s, -j2 %.1f s, -j1/-j2 %.2f\n", a, b, a / b }'
