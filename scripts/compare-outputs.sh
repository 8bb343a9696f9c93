#!/usr/bin/env bash
# Runs two builds of unpix on every JPEG of a folder (default: the shared
# corpus) under every switch set below and reports each case where the
# output files, the messages on standard error (progress frames removed) or
# the exit status differ. Exit status 1 when any case differs.
#   scripts/compare-outputs.sh OLD_UNPIX NEW_UNPIX [folder] [jobs]
# Set COMPARE_SWITCHES to a file of switch sets, one a line, to replace the
# built-in list; COMPARE_KEEP=1 keeps the work folder; COMPARE_DROP_EMPTY=1
# ignores empty output files (older builds left one after a failed decode).
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
folder=$(realpath "${3:-$(dirname "$0")/../../shared/corpus}")
jobs=${4:-$(nproc 2>/dev/null || echo 2)}

switch_sets=(
  "" "-q 64" "-q 64 -1" "-q 64 -1 -D" "-q 200 -D" "-g" "-g -q 16 -1"
  "-T" "-T -q 100" "-T -g" "-P" "-P -q 32" "-P -g" "-P -g -q 8" "-P -b"
  "-b" "-b -q 32 -1 -D" "-q 256 -1" "-1 -D" "-D" "-T -b" "-d" "-d -d -P"
)
if [ -n "${COMPARE_SWITCHES:-}" ]; then
  mapfile -t switch_sets <"$COMPARE_SWITCHES"
fi

work=$(mktemp -d)
[ "${COMPARE_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

# One case: decode one file with one switch set by both builds.
run_case() {
  local file=$1 index=$2 switches=$3 bin side dir
  for side in old new; do
    bin=$old
    [ "$side" = new ] && bin=$new
    dir=$work/$side/$index-$(basename "$file" .jpg)
    mkdir -p "$dir"
    cp "$file" "$dir/in.jpg"
    # shellcheck disable=SC2086
    (cd "$dir" && "$bin" $switches in.jpg </dev/null 2>stderr.raw
     echo $? >status) || true
    # Progress frames are a terminal display, not a message.
    perl -pe 's/\r(Pass \d+\/\d+: )? *\d+% //g; s/\r {16}\r//g' \
      "$dir/stderr.raw" >"$dir/stderr"
    rm -f "$dir/stderr.raw" "$dir/in.jpg"
    if [ "${COMPARE_DROP_EMPTY:-0}" = 1 ]; then
      find "$dir" -type f -empty ! -name stderr -delete
    fi
  done
  if ! diff -r "$work/old/$index-$(basename "$file" .jpg)" \
       "$work/new/$index-$(basename "$file" .jpg)" >/dev/null; then
    echo "DIFFERS: unpix $switches $(basename "$file")"
  fi
  rm -rf "$work/old/$index-$(basename "$file" .jpg)" \
         "$work/new/$index-$(basename "$file" .jpg)"
}
export -f run_case
export old new work

list=$work/cases
: >"$list"
for file in "$folder"/*.jpg; do
  for i in "${!switch_sets[@]}"; do
    printf '%s\t%s\t%s\n' "$file" "$i" "${switch_sets[$i]}" >>"$list"
  done
done
total=$(wc -l <"$list")
report=$work/report
tr '\n' '\0' <"$list" | xargs -0 -P "$jobs" -n 1 bash -c \
  'IFS=$'"'"'\t'"'"' read -r f i s <<<"$1"; run_case "$f" "$i" "$s"' _ \
  | tee "$report"
differing=$(grep -c '^DIFFERS' "$report" || true)
echo "compare-outputs: $total cases, $differing differ"
[ "$differing" -eq 0 ]
