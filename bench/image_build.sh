#!/usr/bin/env bash
# Host time of `make image` when the default build exists: each run links into a new output folder, as a user
# building images for several boards would. Reports figures; asserts nothing.
#   bench/image_build.sh [RUNS] [MANIFEST]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
manifest=${2:-firmware/images/sample.manifest}
make -s build > /dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
times=()
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  make -s image MANIFEST="$manifest" OUT="$out/$i" > /dev/null
  end=$(date +%s%N)
  times+=("$(( (end - start) / 1000000 ))")
done
printf '%s\n' "${times[@]}" | sort -n | awk -v m="$manifest" -v n="$runs" '
  { t[NR] = $1 / 1000; s += $1 / 1000 }
  END { printf "make image %s, %d runs into new folders: min %.2f s, median %.2f s, max %.2f s, mean %.2f s\n",
        m, n, t[1], t[int((NR + 1) / 2)], t[NR], s / NR }'
