#!/usr/bin/env bash
# Compares the engine's base64 encoder with coreutils "base64 -w 76" on 200 MB of random bytes.
# Both runs read the same file and write their output to /dev/null; the whole run of each
# command is timed. Usage: bench/base64.sh [path of base64_bench] (default: build/bench/base64_bench)
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench="${1:-${VANDORO_BUILD_DIR:-$here/../build}/bench/base64_bench}"
[ -x "$bench" ] || { echo "base64_bench not found at $bench" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
file="$work/random.bin"
head -c $((200 * 1024 * 1024)) /dev/urandom > "$file"

# The same text apart from the line ends, on a sample that exercises the padding.
head -c 1000001 "$file" > "$work/sample.bin"
if ! cmp -s <("$bench" --encode-file "$work/sample.bin" 2>/dev/null | tr -d '\r') <(base64 -w 76 "$work/sample.bin"); then
    echo "output differs from base64 -w 76" >&2
    exit 1
fi

seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null 2>"$work/stderr"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# A first read puts the file in the page cache for both runs.
cat "$file" > /dev/null
best_coreutils=""
best_ours=""
for _ in 1 2 3; do
    c=$(seconds base64 -w 76 "$file")
    o=$(seconds "$bench" --encode-file "$file")
    best_coreutils=$(awk -v a="$c" -v b="${best_coreutils:-$c}" 'BEGIN { print (a < b ? a : b) }')
    best_ours=$(awk -v a="$o" -v b="${best_ours:-$o}" 'BEGIN { print (a < b ? a : b) }')
done
encode_only=$(cat "$work/stderr")

printf 'coreutils base64 -w 76: %.3f s\n' "$best_coreutils"
printf 'EncodeBase64Bytes:      %.3f s (file read, 11400-byte pieces, output to /dev/null)\n' "$best_ours"
printf '  last run: %s\n' "$encode_only"
awk -v c="$best_coreutils" -v o="$best_ours" 'BEGIN { printf "ratio coreutils/ours:   %.2f\n", c / o }'
