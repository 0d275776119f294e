#!/usr/bin/env bash
# One whole vandoro-send run under valgrind's memcheck: 30 addresses, 10 to a mail, an HTML
# message with two attachments, against the recording aiosmtpd peer on a loopback port.
# Usage: bench/valgrind_run.sh [build folder]. Not part of CI: it takes a few minutes.
# Exits non-zero when memcheck reports an error or a definite or indirect leak; blocks still
# reachable at exit (Qt's and OpenSSL's own, held for the process's life) are counted, not
# reported, so the run needs no suppressions.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${VANDORO_BUILD_DIR:-$root/build}}"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" python3 python3-aiosmtpd valgrind
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target vandoro-send -j "$(nproc)"

work="$(mktemp -d)"
mkdir -p "$work/records" "$work/config" "$work/log"
. "$root/bench/smtp_peer.sh"
start_smtp_peer "$work/records" 900
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

for i in $(seq 1 30); do printf 'lettore%d@esempio.it;' "$i"; done >"$work/lista.txt"
printf '<html><body><p>Notizie del mese</p><img src="logo.png"></body></html>\n' >"$work/mail.html"
head -c 200000 /dev/urandom >"$work/logo.png"
printf 'Listino prezzi\nvoce;prezzo\n' >"$work/listino.csv"

set +e
XDG_CONFIG_HOME="$work/config" VANDORO_SENDLOG_DIR="$work/log" \
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect --track-origins=yes --num-callers=30 \
    --error-exitcode=99 --log-file="$work/memcheck.log" \
    "$build/vandoro-send" --server 127.0.0.1 --port "$port" --from redazione@esempio.it \
    --from-name Redazione --list "$work/lista.txt" --subject "Notizie #" --message "$work/mail.html" \
    --attach "$work/logo.png;$work/listino.csv" --per-mail 10 --connect-timeout 20 --message-timeout 60 \
    >"$work/run.out" 2>&1
status=$?
set -e
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|suppressed:" "$work/memcheck.log" | sed 's/^==[0-9]*== *//'
mails=$(ls "$work/records" | grep -c '\.eml$' || true)
echo "vandoro-send exit code $status, \"$(tail -1 "$work/run.out")\"; mails received by the peer: $mails"
if [ "$status" -ne 0 ]; then
    cp "$work/memcheck.log" "$build/memcheck.log"
    echo "memcheck log kept in $build/memcheck.log" >&2
    exit 1
fi
