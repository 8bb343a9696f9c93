#!/usr/bin/env bash
# Checks the formatting of the change against main (scripts/check-format.sh;
# skipped without clang-format or a base), then builds and tests unpix
# three times: Release in build/; Debug with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/; Release with every vector
# kernel turned off (UNPIX_PLAIN_KERNELS, plain twins only) in build-plain/.
# Then a fuzz run (scripts/fuzz.sh) of each default target, 60 s, and of
# each differential target (fuzz/fuzz_*_diff.cpp), UNPIX_DIFF_FUZZ_SECONDS
# (default 15) each, unless UNPIX_SKIP_FUZZ=1. UNPIX_JOBS sets the build and
# test parallelism (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${UNPIX_JOBS:-$(nproc 2>/dev/null || echo 2)}

bash scripts/check-format.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DUNPIX_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DUNPIX_SANITIZE=ON \
  -DUNPIX_WERROR=ON -DUNPIX_BENCH=OFF
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs")

cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=Release -DUNPIX_WERROR=ON \
  -DUNPIX_PLAIN_KERNELS=ON -DUNPIX_BENCH=OFF
cmake --build build-plain -j "$jobs"
(cd build-plain && ctest --output-on-failure -j "$jobs")

if [ "${UNPIX_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh 60
  diff_targets=()
  for f in fuzz/fuzz_*_diff.cpp; do
    name=${f#fuzz/fuzz_}
    diff_targets+=("${name%.cpp}")
  done
  bash scripts/fuzz.sh "${UNPIX_DIFF_FUZZ_SECONDS:-15}" 1 "${diff_targets[@]}"
fi
