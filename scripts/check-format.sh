#!/usr/bin/env bash
# Formatting check of a change: the lines of .cpp and .h files that differ
# from a base (committed on the branch or not yet committed) must be as
# clang-format (.clang-format) writes them. Lines the change does not touch
# are not checked. Prints the reformatting it wants; status 1 when there is
# any.
#
# The base: UNPIX_FORMAT_BASE when set, else where HEAD left main (the local
# branch, or origin/main when there is none). At main's own tip, as in a
# fresh clone, there is no change to check and the check passes; it also
# passes, saying why, without clang-format, without git, or without a base.
set -euo pipefail
cd "$(dirname "$0")/.."

skip() {
  echo "format check skipped: $*"
  exit 0
}

command -v clang-format >/dev/null 2>&1 || skip "no clang-format"
command -v git >/dev/null 2>&1 || skip "no git"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "not a git tree"
git clang-format -h >/dev/null 2>&1 || skip "no git clang-format"

base=${UNPIX_FORMAT_BASE:-}
if [ -z "$base" ]; then
  for ref in main origin/main; do
    if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
      base=$(git merge-base HEAD "$ref") || skip "no common base with $ref"
      break
    fi
  done
  [ -n "$base" ] || skip "no main branch to compare with"
fi
git rev-parse -q --verify "$base^{commit}" >/dev/null || skip "no commit $base"

if [ "$(git rev-parse HEAD)" = "$(git rev-parse "$base^{commit}")" ] &&
   git diff --quiet HEAD -- '*.cpp' '*.h'; then
  echo "format check: no change against $base"
  exit 0
fi

out=$(git clang-format --diff --extensions cpp,h "$base" 2>&1) || {
  echo "$out"
  exit 1
}
case "$out" in
  diff*)
    echo "$out"
    echo "format check: the changed lines above are not as clang-format writes them" \
      "(git clang-format $(git rev-parse --short "$base^{commit}") fixes them)"
    exit 1
    ;;
esac
echo "format check: changed lines against $(git rev-parse --short "$base^{commit}") are formatted"
