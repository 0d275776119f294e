#!/usr/bin/env bash
# Sends one mail with a 1 GiB attachment to a local sink and prints the sender's peak resident
# size (target: under 64 MiB). The sink is postfix's smtp-sink when installed, otherwise
# aiosmtpd with a handler that discards every message (also with VANDORO_SINK=aiosmtpd).
# Standalone; needs /usr/bin/time. With VANDORO_DKIM=1 the mail is DKIM-signed with an RSA key
# made for the run (needs openssl): the attachment is then read twice.
# Usage: bench/attachment_memory.sh [build folder] [size in MiB, default 1024]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VANDORO_BUILD_DIR:-$root/build}}"
size_mib="${2:-1024}"
target_kib=$((64 * 1024))
bench="$build/bench/attachment_memory_bench"
if [ ! -x "$bench" ]; then
    cmake -S "$root" -B "$build" >/dev/null
    cmake --build "$build" --target attachment_memory_bench
fi
if [ ! -x /usr/bin/time ]; then
    echo "/usr/bin/time is missing (Debian package: time)" >&2
    exit 1
fi

work="$(mktemp -d)"
sink=""
cleanup() {
    if [ -n "$sink" ]; then
        kill "$sink" 2>/dev/null || true
        wait "$sink" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# A sparse file: its size is what counts, not its contents.
truncate -s "${size_mib}M" "$work/attachment.bin"

port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
if [ -x /usr/sbin/smtp-sink ] && [ "${VANDORO_SINK:-}" != aiosmtpd ]; then
    /usr/sbin/smtp-sink $( [ "$(id -u)" -eq 0 ] && echo "-u nobody" ) "127.0.0.1:$port" 10 &
    sink=$!
else
    /usr/bin/python3 - "$port" <<'PY' &
import asyncio, sys, time
from aiosmtpd.controller import Controller
class Discard:
    async def handle_DATA(self, server, session, envelope):
        envelope.content = envelope.original_content = None
        return "250 OK"
controller = Controller(Discard(), hostname="127.0.0.1", port=int(sys.argv[1]), data_size_limit=0)
controller.start()
time.sleep(3600)
PY
    sink=$!
fi
for _ in $(seq 100); do
    /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2).close()" 2>/dev/null && break
    sleep 0.1
done

key=()
if [ "${VANDORO_DKIM:-}" = 1 ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/dkim.pem" 2>/dev/null
    chmod 600 "$work/dkim.pem"
    key=("$work/dkim.pem")
fi
/usr/bin/time -v "$bench" "$port" "$work/attachment.bin" "${key[@]}" 2>"$work/time.txt"
peak_kib="$(awk -F': ' '/Maximum resident set size/{print $2}' "$work/time.txt")"
elapsed="$(awk -F'): ' '/Elapsed \(wall clock\)/{print $2}' "$work/time.txt")"
awk -v size="$size_mib" -v kib="$peak_kib" -v wall="$elapsed" 'BEGIN {
    printf "attachment of %d MiB: peak resident size %.1f MiB (target < 64 MiB), wall time %s\n", size, kib / 1024, wall }'
[ "$peak_kib" -lt "$target_kib" ]
