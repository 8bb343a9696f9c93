#!/usr/bin/env bash
# First run on a fresh Debian machine: installs the missing build packages,
# builds the Release program into build/ and decodes the sample image that
# the build produces (build/sample.jpg) with the default settings: a GIF,
# two-pass quantized to 256 colours and dithered (build/sample.GIF).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh cmake make g++ libgtest-dev
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DUNPIX_WERROR=ON
cmake --build build -j "$jobs" --target unpix sample_image

# A previous demo's output is replaced without the overwrite question.
output=sample.GIF
rm -f "build/$output"
if (cd build && ./unpix sample.jpg); then
  echo "Decoded build/sample.jpg; the image is in build/$output"
else
  echo "unpix could not decode build/sample.jpg (see the message above)" >&2
  exit 1
fi
