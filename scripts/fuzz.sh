#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and
# runs each for the given number of seconds (default 60): fuzz_header and
# fuzz_decode on a seed corpus written by the test-fixture writer
# (fuzz/make_seeds), fuzz_fixture on the layouts it builds itself. The
# working corpus stays in build-fuzz/corpus-<target> between runs.
# Findings (crashes, timeouts, out-of-memory) are saved in
# fuzz/findings/<target>/ and make the script fail; minimize one with
#   build-fuzz/fuzz/fuzz_<target> -minimize_crash=1 -runs=10000 <file>
# and keep it in fuzz/crashers/<target>/, where ctest replays it through
# that target (doc/HACKING.md).
#   scripts/fuzz.sh [seconds] [workers per target] [target...]
# UNPIX_JOBS sets the build parallelism (default: every processor, at most 8).
# The differential targets (fuzz_huffman_diff and the other *_diff ones; not
# run by default: name them) compare a fast path with its plain twin and
# stop at any difference; a target without seeds of its own starts from the
# header seeds (plain JPEG files).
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
build_jobs=${UNPIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$build_jobs" -gt 8 ] && build_jobs=8
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUNPIX_FUZZ=ON -DUNPIX_SANITIZE=ON -DUNPIX_TESTS=OFF -DUNPIX_BENCH=OFF \
  -DUNPIX_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$build_jobs" >/dev/null

root=$(pwd)
seeds=$root/build-fuzz/seeds
rm -rf "$seeds" && mkdir -p "$seeds/header" "$seeds/decode" "$seeds/fixture"
build-fuzz/fuzz/make_seeds "$seeds/header" "$seeds/decode"
# The shared corpus's small progressive and four-component files (beside
# the tree, when it is there) seed the header and decode targets, and with
# them the differential ones that start from the header seeds; they are
# only read from there, never kept in the tree.
corpus=$root/../shared/corpus
if [ -d "$corpus" ]; then
  for f in "$corpus"/progressive-*.jpg "$corpus"/*cmyk*.jpg; do
    [ -f "$f" ] && [ "$(stat -c %s "$f")" -le 65536 ] || continue
    name=$(basename "$f")
    cp "$f" "$seeds/header/$name"
    # Two switch bytes in front: PPM output, then GIF with -b.
    { printf '\001\000'; cat "$f"; } >"$seeds/decode/ppm-$name"
    { printf '\100\000'; cat "$f"; } >"$seeds/decode/gif-b-$name"
  done
fi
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
  seed_dir=$seeds/$t
  # fuzz_decode_diff reads the input of fuzz_decode.
  [ "$t" = decode_diff ] && seed_dir=$seeds/decode
  [ -d "$seed_dir" ] || seed_dir=$seeds/header
  mkdir -p "$findings/$t"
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
      -artifact_prefix="$findings/$t/" -print_final_stats=1 \
      >"$logs/main.log" 2>&1) || true
  grep -h -E '^#[0-9]+.*(cov|DONE)' "$logs/main.log" | tail -n 1 || true
  if [ "$(count_findings)" -gt "$before" ]; then
    echo "fuzz: $t found a problem; see $logs/ and fuzz/findings/$t/"
    grep -h -B 2 -A 30 -E '^==[0-9]+==ERROR|runtime error|ALARM|out-of-memory' \
      "$logs/main.log" | head -n 60 || true
    status=1
  fi
done
exit $status
