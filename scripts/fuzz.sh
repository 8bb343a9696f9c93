#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and
# runs each for the given number of seconds (default 60) on a seed corpus
# written by the test-fixture writer (fuzz/make_seeds). The working corpus
# stays in build-fuzz/corpus-<target> between runs. Findings (crashes,
# timeouts, out-of-memory) are saved in fuzz/findings/ and make the script
# fail; minimize one with
#   build-fuzz/fuzz/fuzz_<target> -minimize_crash=1 -runs=10000 <file>
#   scripts/fuzz.sh [seconds] [workers per target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
workers=${2:-1}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(header decode)

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not installed; skipped"
  exit 0
fi
build_jobs=$(nproc 2>/dev/null || echo 2)
[ "$build_jobs" -gt 8 ] && build_jobs=8
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUNPIX_FUZZ=ON -DUNPIX_SANITIZE=ON -DUNPIX_TESTS=OFF -DUNPIX_BENCH=OFF \
  -DUNPIX_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$build_jobs" \
  --target fuzz_header fuzz_decode make_seeds >/dev/null

root=$(pwd)
seeds=$root/build-fuzz/seeds
rm -rf "$seeds" && mkdir -p "$seeds/header" "$seeds/decode"
build-fuzz/fuzz/make_seeds "$seeds/header" "$seeds/decode"
findings=$root/fuzz/findings
mkdir -p "$findings"

parallel=()
[ "$workers" -gt 1 ] && parallel=(-jobs="$workers" -workers="$workers")
status=0
for t in "${targets[@]}"; do
  work=$root/build-fuzz/corpus-$t
  logs=$root/build-fuzz/logs-$t
  rm -rf "$logs"
  mkdir -p "$work" "$logs"
  echo "fuzz: $t for ${seconds}s with $workers worker(s)"
  # With several workers libFuzzer writes fuzz-<n>.log into the current
  # folder: run inside the log folder.
  if ! (cd "$logs" &&
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
      UBSAN_OPTIONS=print_stacktrace=1 \
      "$root/build-fuzz/fuzz/fuzz_$t" "$work" "$seeds/$t" \
      -dict="$root/fuzz/jpeg.dict" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      ${parallel[@]+"${parallel[@]}"} \
      -artifact_prefix="$findings/$t-" -print_final_stats=1 \
      >"$logs/main.log" 2>&1); then
    echo "fuzz: $t found a problem; see $logs/ and fuzz/findings/"
    tail -n 40 "$logs/main.log"
    for f in "$logs"/fuzz-*.log; do
      [ -f "$f" ] && grep -h -A 30 -E 'ERROR|SUMMARY|timeout' "$f" | head -n 60
    done
    status=1
  fi
  cat "$logs"/*.log | grep -h 'stat::number_of_executed_units' |
    awk '{n += $2} END {print "fuzz: '"$t"' executed " n+0 " inputs"}' || true
done
exit $status
