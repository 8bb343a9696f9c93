#!/usr/bin/env bash
# The folder rule of doc/HACKING.md, checked: decoder/ includes only
# decoder/; each stage folder includes decoder/ and itself only; frontend/
# includes decoder/ and frontend/. And every source file name (.cpp, .h)
# is unique across the tree's folders. Prints each breach; the status is 1
# when there is one. Run by ctest (layout_rule) and from the tree's root.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

status=0

# allowed <folder>: the folders its files may include from.
allowed() {
  case "$1" in
    decoder) echo "decoder" ;;
    frontend) echo "decoder frontend" ;;
    *) echo "decoder $1" ;;
  esac
}

for dir in decoder input transform pipeline quantize writers memory frontend; do
  [ -d "$dir" ] || continue
  ok=" $(allowed "$dir") "
  while IFS= read -r line; do
    file=${line%%:*}
    rest=${line#*:}
    rest=${rest#*:}
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]*)\/.*/\1/' <<<"$rest")
    case "$ok" in
      *" $target "*) ;;
      *)
        echo "folder rule: $file includes $target/: $(sed -E 's/^[[:space:]]*//' <<<"$rest")"
        status=1
        ;;
    esac
  done < <(grep -EHn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' \
             --include='*.cpp' --include='*.h' -r "$dir" || true)
done

duplicates=$(find decoder input transform pipeline quantize writers memory \
               frontend tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) \
               2>/dev/null | awk -F/ '{print $NF}' | sort | uniq -d)
for name in $duplicates; do
  echo "unique names: $name is in" \
    $(find decoder input transform pipeline quantize writers memory frontend \
        tests bench fuzz -type f -name "$name" 2>/dev/null | sort)
  status=1
done

[ "$status" -eq 0 ] && echo "layout: folder rule and unique names hold"
exit "$status"
