#!/usr/bin/env bash
# Whole-process speed of two builds of unpix on the same files: for each
# mode and file, hyperfine runs the old and the new build in alternating
# rounds (the order swapped every round), and the script prints one table
# per mode with the median time of each build, the new/old ratio per file
# and the total. With -M it also measures the peak resident memory of one
# run per build, file and mode (GNU time, %M).
#   bench/compare.sh [options] OLD_UNPIX NEW_UNPIX [file.jpg...]
# Options:
#   -r ROUNDS   alternating rounds per file and mode (default 5)
#   -n RUNS     timed runs per build in each round (default 3)
#   -w WARMUP   untimed runs per build before each round (default 1)
#   -m MODES    modes, comma-separated, from: P T gif q256 Pb (default these
#               five): -P, -T, the default GIF, -q 256 -1, -P -b; also
#               q256D (-q 256 -1 -D) and q16 (-q 16 -1)
#   -c DIR      corpus folder (default: ../shared/corpus beside the tree)
#   -M          report peak resident memory too
# Without files: the corpus photos of 8 megapixels or more that MANIFEST.tsv
# lists as SOF0 or SOF1 and that are not damaged-* files. Every build reads
# its own copy of each file in a temporary folder; the output beside it is
# removed before every run (unpix asks before overwriting), and standard
# input is /dev/null. A build of main for OLD: git worktree add ../main-wt
# main, then build it Release as usual.
set -euo pipefail

rounds=5
runs=3
warmup=1
modes=P,T,gif,q256,Pb
corpus=$(dirname "$0")/../../shared/corpus
memory=0
while getopts "r:n:w:m:c:M" opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    n) runs=$OPTARG ;;
    w) warmup=$OPTARG ;;
    m) modes=$OPTARG ;;
    c) corpus=$OPTARG ;;
    M) memory=1 ;;
    *) sed -n '2,23p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 2 ]; then
  sed -n '2,23p' "$0" >&2
  exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
for tool in hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "compare: $tool not installed" >&2; exit 2; }
done
[ "$memory" = 1 ] && [ ! -x /usr/bin/time ] &&
  { echo "compare: -M needs GNU time (/usr/bin/time)" >&2; exit 2; }

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  manifest=$corpus/MANIFEST.tsv
  [ -r "$manifest" ] || { echo "compare: no $manifest" >&2; exit 2; }
  # Columns: 1 file, 5 frame type, 6 width, 7 height.
  mapfile -t files < <(awk -F'\t' 'NR > 1 && ($5 == "SOF0" || $5 == "SOF1") &&
      $6 * $7 >= 8000000 && $1 !~ /^damaged-/ { print dir "/" $1 }' \
      dir="$corpus" "$manifest")
fi
[ ${#files[@]} -gt 0 ] || { echo "compare: no files" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old" "$work/new" "$work/times"
for f in "${files[@]}"; do
  cp "$f" "$work/old/"
  cp "$f" "$work/new/"
done
# Removes everything but the inputs from both folders.
cat >"$work/clean.sh" <<EOF
find "$work/old" "$work/new" -type f ! -name '*.jpg' -delete
EOF

switches_of() {
  case $1 in
    P) echo "-P" ;;
    T) echo "-T" ;;
    gif) echo "" ;;
    q256) echo "-q 256 -1" ;;
    Pb) echo "-P -b" ;;
    q256D) echo "-q 256 -1 -D" ;;
    q16) echo "-q 16 -1" ;;
    *) echo "compare: unknown mode $1" >&2; exit 2 ;;
  esac
}

echo "old: $old"
echo "new: $new"
echo "files: ${#files[@]}; rounds: $rounds x $runs runs per build, warmup $warmup"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

IFS=, read -r -a mode_list <<<"$modes"
for mode in "${mode_list[@]}"; do
  switches=$(switches_of "$mode")
  for f in "${files[@]}"; do
    name=$(basename "$f")
    for ((r = 1; r <= rounds; r++)); do
      cmd_old="$old $switches $work/old/$name"
      cmd_new="$new $switches $work/new/$name"
      order=(-n old "$cmd_old" -n new "$cmd_new")
      ((r % 2 == 0)) && order=(-n new "$cmd_new" -n old "$cmd_old")
      hyperfine -N --style none --warmup "$warmup" --runs "$runs" \
        --prepare "sh $work/clean.sh" \
        --export-json "$work/times/$mode@$name@$r.json" "${order[@]}" \
        >/dev/null 2>"$work/hyperfine.log" || {
        cat "$work/hyperfine.log" >&2
        exit 1
      }
    done
    if [ "$memory" = 1 ]; then
      for side in old new; do
        bin=$old
        [ "$side" = new ] && bin=$new
        sh "$work/clean.sh"
        # shellcheck disable=SC2086
        /usr/bin/time -f %M -o "$work/times/$mode@$name@$side.rss" \
          "$bin" $switches "$work/$side/$name" </dev/null >/dev/null 2>&1 || true
      done
    fi
  done
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/times" "$modes" "$memory" "${files[@]}" <<'EOF'
import json, os, statistics, sys

folder, modes, memory, files = sys.argv[1], sys.argv[2].split(','), sys.argv[3] == '1', sys.argv[4:]
labels = {'P': '-P', 'T': '-T', 'gif': 'default GIF', 'q256': '-q 256 -1', 'Pb': '-P -b',
          'q256D': '-q 256 -1 -D', 'q16': '-q 16 -1'}
names = [os.path.basename(f) for f in files]
width = max(len(n) for n in names + ['total'])
for mode in modes:
    print()
    print(f"mode {labels[mode]}")
    head = f"{'file':<{width}}  {'old ms':>9}  {'new ms':>9}  {'ratio':>6}"
    if memory:
        head += f"  {'old MB':>7}  {'new MB':>7}"
    print(head)
    total_old = total_new = 0.0
    peak_old = peak_new = 0
    for name in names:
        times = {'old': [], 'new': []}
        r = 1
        while os.path.exists(path := f"{folder}/{mode}@{name}@{r}.json"):
            for result in json.load(open(path))['results']:
                times[result['command']] += result['times']
            r += 1
        old_ms = statistics.median(times['old']) * 1000
        new_ms = statistics.median(times['new']) * 1000
        total_old += old_ms
        total_new += new_ms
        line = f"{name:<{width}}  {old_ms:9.1f}  {new_ms:9.1f}  {new_ms / old_ms:6.3f}"
        if memory:
            rss = {}
            for side in ('old', 'new'):
                text = open(f"{folder}/{mode}@{name}@{side}.rss").read().split()
                rss[side] = int(text[-1]) if text else 0
            peak_old = max(peak_old, rss['old'])
            peak_new = max(peak_new, rss['new'])
            line += f"  {rss['old'] / 1024:7.1f}  {rss['new'] / 1024:7.1f}"
        print(line)
    line = f"{'total':<{width}}  {total_old:9.1f}  {total_new:9.1f}  {total_new / total_old:6.3f}"
    if memory:
        line += f"  {peak_old / 1024:7.1f}  {peak_new / 1024:7.1f}"
    print(line)
if memory:
    print()
    print("MB: peak resident memory of one run; the total row gives the largest.")
EOF
