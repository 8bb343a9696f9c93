#!/usr/bin/env bash
# Builds and tests unpix twice: Release in build/, and Debug with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DUNPIX_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DUNPIX_SANITIZE=ON \
  -DUNPIX_WERROR=ON -DUNPIX_BENCH=OFF
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs")

if [ -x scripts/fuzz.sh ] && [ "${UNPIX_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh 60
fi
