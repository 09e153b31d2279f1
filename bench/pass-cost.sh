#!/usr/bin/env bash
# Counts the instructions of one scheduler pass over the program's idle mix
# against a bare loop over the same records (bench/pass_cost.cpp), with
# callgrind, and prints both and their ratio (the goal: at most 1.10).
#   bench/pass-cost.sh [build/linux-bench/bench/ev_pass_cost] [passes]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-$root/build/linux-bench/bench/ev_pass_cost}"
passes="${2:-1000000}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$program" "$passes" >/dev/null 2>"$out/log" \
  || { cat "$out/log" >&2; exit 1; }
totals() {  # the instruction total of the dump made at the given point
  grep -l "^desc: Trigger: Client Request: $1\$" "$out"/cg.out* | head -n 1 | xargs grep -E '^(totals|summary):' \
    | head -n 1 | awk '{print $2}'
}
kernel="$(totals kernel)"
bare="$(totals bare)"
awk -v k="$kernel" -v b="$bare" -v n="$passes" 'BEGIN {
  printf "kernel pass  %.1f instructions\nbare loop    %.1f instructions\nratio        %.3f (goal: at most 1.10)\n", k / n, b / n, k / b
}'
