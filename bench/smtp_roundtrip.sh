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
. "$root/bench/smtp_peer.sh"
start_smtp_peer "$records" 300
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$records"' EXIT
"$bench" "$port"
