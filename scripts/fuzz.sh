#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and
# runs each for the given number of seconds (default 60): fuzz_header and
# fuzz_decode on a seed corpus written by the test-fixture writer
# (fuzz/make_seeds), fuzz_fixture on the layouts it builds itself. The
# working corpus stays in build-fuzz/corpus-<target> between runs.
# Findings (crashes, timeouts, out-of-memory) are saved in fuzz/findings/
# and make the script fail; minimize one with
#   build-fuzz/fuzz/fuzz_<target> -minimize_crash=1 -runs=10000 <file>
#   scripts/fuzz.sh [seconds] [workers per target] [target...]
# fuzz_huffman_diff (not run by default: name it) decodes the first scans of
# the header seeds with the window-table and the bit-at-a-time Huffman decoders
# and stops at any difference. fuzz_lzw_diff (built by CMake beside the other
# targets; run it directly, e.g. build-fuzz/fuzz/fuzz_lzw_diff -max_len=4096)
# compresses fuzzer-chosen index streams with the fast and the plain
# GIF LZW compressors and stops at any difference.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
workers=${2:-1}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(header decode fixture)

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
  --target fuzz_header fuzz_decode fuzz_fixture fuzz_huffman_diff make_seeds \
  >/dev/null

root=$(pwd)
seeds=$root/build-fuzz/seeds
rm -rf "$seeds" && mkdir -p "$seeds/header" "$seeds/decode" "$seeds/fixture"
build-fuzz/fuzz/make_seeds "$seeds/header" "$seeds/decode"
findings=$root/fuzz/findings
mkdir -p "$findings"

# Several workers run in fork mode, which goes on after a finding (each is
# still saved); the run fails when fuzz/findings/ gained a file.
parallel=()
[ "$workers" -gt 1 ] &&
  parallel=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
count_findings() { find "$findings" -type f | wc -l; }
status=0
for t in "${targets[@]}"; do
  work=$root/build-fuzz/corpus-$t
  logs=$root/build-fuzz/logs-$t
  rm -rf "$logs"
  mkdir -p "$work" "$logs"
  # fuzz_fixture reads a few dozen bytes of layout and picture.
  max_len=65536
  [ "$t" = fixture ] && max_len=512
  before=$(count_findings)
  # The Huffman comparison reads plain JPEG files, like the header target.
  seed_dir=$seeds/$t
  [ "$t" = huffman_diff ] && seed_dir=$seeds/header
  echo "fuzz: $t for ${seconds}s with $workers worker(s)"
  # Fork mode keeps its workers' logs in the current folder: run inside the
  # log folder.
  (cd "$logs" &&
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
      UBSAN_OPTIONS=print_stacktrace=1 \
      "$root/build-fuzz/fuzz/fuzz_$t" "$work" "$seed_dir" \
      -dict="$root/fuzz/jpeg.dict" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
      ${parallel[@]+"${parallel[@]}"} \
      -artifact_prefix="$findings/$t-" -print_final_stats=1 \
      >"$logs/main.log" 2>&1) || true
  grep -h -E '^#[0-9]+.*(cov|DONE)' "$logs/main.log" | tail -n 1 || true
  if [ "$(count_findings)" -gt "$before" ]; then
    echo "fuzz: $t found a problem; see $logs/ and fuzz/findings/"
    grep -h -B 2 -A 30 -E '^==[0-9]+==ERROR|runtime error|ALARM|out-of-memory' \
      "$logs/main.log" | head -n 60 || true
    status=1
  fi
done
exit $status
