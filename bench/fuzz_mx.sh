#!/usr/bin/env bash
# Fuzzes the reading of MX replies for a bounded time: bench/fuzz_mx.sh [SECONDS] (default 30).
# Builds the target with clang's libFuzzer and AddressSanitizer straight from the sources it
# needs. Inputs that crash are left in the corpus folder's "crashes" next to it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
work="${VANDORO_BUILD_DIR:-$root/build}/fuzz_mx"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev
mkdir -p "$work/corpus" "$work/crashes"

clang++ -std=c++20 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" $(pkg-config --cflags Qt6Core) \
    "$root/bench/fuzz/mx_reply_fuzz.cpp" "$root/netutil/MXReply.cpp" "$root/platform/Ansi.cpp" \
    $(pkg-config --libs Qt6Core) -o "$work/mx_reply_fuzz"

# Seeds: compressed and uncompressed MX answers.
printf '\x12\x34\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00\x07example\x02it\x00\x00\x0f\x00\x01\xc0\x0c\x00\x0f\x00\x01\x00\x00\x00\x00\x00\x07\x00\x14\x02mx\xc0\x0c\xc0\x0c\x00\x0f\x00\x01\x00\x00\x00\x00\x00\x0e\x00\x0a\x02mx\x07example\x02it\x00' \
    > "$work/corpus/seed-mx"

set +e
"$work/mx_reply_fuzz" -max_total_time="$seconds" -max_len=2048 -artifact_prefix="$work/crashes/" \
    -print_final_stats=1 "$work/corpus" 2>"$work/fuzz.log"
status=$?
set -e
grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)|^#[0-9]+ +DONE" "$work/fuzz.log" || true
if [ "$status" -ne 0 ]; then
    echo "fuzz_mx: finding, see $work/fuzz.log and $work/crashes/" >&2
    exit "$status"
fi
echo "fuzz_mx: no finding in $seconds s"
