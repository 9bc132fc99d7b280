#!/usr/bin/env bash
# Measures what a cold build of the tree costs: CPU (user and system) and wall time of the whole
# build, the size of the build tree, and the steps and targets that cost most (from .ninja_log).
# A figure to compare over time, not a test.
#
# usage: bench/build_cost.sh [dev|release] [--dir DIR] [--keep] [--ccache]
#   dev      the sanitizer tree scripts/test builds (every target)   [default]
#   release  the tree scripts/run builds (the zyproxy target only)
#   --dir    where to build (default: a new directory under /tmp), removed afterwards unless --keep
#   --ccache leave ccache on (its cache should then be empty for a cold figure); by default the
#            build runs with CCACHE_DISABLE=1
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind=dev
dir=
keep=0
ccache=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    dev|release) kind="$1" ;;
    --dir) dir="$2"; shift ;;
    --keep) keep=1 ;;
    --ccache) ccache=1 ;;
    *) echo "usage: $0 [dev|release] [--dir DIR] [--keep] [--ccache]" >&2; exit 2 ;;
  esac
  shift
done
[[ -n "$dir" ]] || dir="$(mktemp -d /tmp/zy-build-cost.XXXXXX)"
rm -rf "$dir"
[[ $ccache -eq 1 ]] || export CCACHE_DISABLE=1

case "$kind" in
  dev)
    # as scripts/test configures build/dev
    configure=(-DCMAKE_BUILD_TYPE=Debug -DZY_SANITIZE=ON -DZY_BENCH=OFF -DZY_SHARED_LIBS=ON
               -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15)
    targets=()
    ;;
  release)
    # as scripts/run configures build/release
    configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZY_TESTS=OFF -DZY_BENCH=OFF)
    targets=(--target zyproxy)
    ;;
esac

cmake -S "$root" -B "$dir" -G Ninja "${configure[@]}" >/dev/null
TIMEFORMAT='%R %U %S'
{ time cmake --build "$dir" "${targets[@]}" >"$dir/build-cost.log" 2>&1; } 2>"$dir/build-cost.time"
read -r wall user sys <"$dir/build-cost.time"
size="$(du -sb "$dir" | cut -f1)"
steps="$(awk -F'\t' '!/^#/ { print $4 }' "$dir/.ninja_log" | sort -u | wc -l)"

awk -v wall="$wall" -v user="$user" -v sys="$sys" -v size="$size" -v steps="$steps" \
    -v kind="$kind" -v procs="$(nproc)" 'BEGIN {
  printf "build %s on %d processors: %d steps\n", kind, procs, steps
  printf "  wall %.1f min, CPU %.1f min (user %.1f, system %.1f)\n", wall / 60,
         (user + sys) / 60, user / 60, sys / 60
  printf "  build tree %.2f GB\n", size / 1e9
}'

# Wall time of each step (steps run side by side, so each is its own time, not a share of the
# total). head ends its input early, which a pipeline under pipefail would report as a failure.
set +o pipefail
echo "  heaviest steps (s):"
awk -F'\t' '!/^#/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" |
  sort -rn | head -20
echo "  heaviest targets, compile and link time summed (s):"
awk -F'\t' '!/^#/ {
  t = $4
  if (match(t, /CMakeFiles\/[^\/]+\.dir/)) { t = substr(t, RSTART + 11, RLENGTH - 15) }
  sum[t] += ($2 - $1) / 1000
} END { for (t in sum) printf "%8.1f  %s\n", sum[t], t }' "$dir/.ninja_log" | sort -rn | head -20

[[ $keep -eq 1 ]] || rm -rf "$dir"
