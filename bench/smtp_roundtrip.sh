#!/usr/bin/env bash
# Starts aiosmtpd (tests/support/smtp_peer.py) on a free loopback port and runs the SMTP
# round-trip benchmark against it. Usage: bench/smtp_roundtrip.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VANDORO_BUILD_DIR:-$root/build}}"
bench="$build/bench/smtp_roundtrip_bench"
if [ ! -x "$bench" ]; then
    cmake -S "$root" -B "$build" >/dev/null
    cmake --build "$build" --target smtp_roundtrip_bench
fi

records="$(mktemp -d)"
output="$(mktemp)"
/usr/bin/python3 "$root/tests/support/smtp_peer.py" --port 0 --record "$records" --lifetime 300 >"$output" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$records" "$output"' EXIT

port=""
for _ in $(seq 100); do
    port="$(awk '/^PORT /{print $2}' "$output")"
    [ -n "$port" ] && break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "aiosmtpd did not start" >&2
    exit 1
fi
"$bench" "$port"
