# Shared by the bench scripts: . bench/smtp_peer.sh; start_smtp_peer RECORD_FOLDER LIFETIME
# Starts the recording aiosmtpd peer (tests/support/smtp_peer.py) on a free loopback port and
# waits until it listens; then `server` holds its process and `port` its port. A peer that does
# not come up is stopped again and the call fails.
start_smtp_peer() {
    local output
    output="$(mktemp)"
    /usr/bin/python3 "$root/tests/support/smtp_peer.py" --port 0 --record "$1" --lifetime "$2" >"$output" &
    server=$!
    port=""
    for _ in $(seq 100); do
        port="$(awk '/^PORT /{print $2}' "$output")"
        [ -n "$port" ] && break
        sleep 0.1
    done
    rm -f "$output"
    if [ -z "$port" ]; then
        kill "$server" 2>/dev/null || true
        echo "aiosmtpd did not start" >&2
        return 1
    fi
}
