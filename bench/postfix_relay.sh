#!/usr/bin/env bash
# A private Postfix instance that takes mail on a loopback port and relays all of it to one
# loopback SMTP server, as an organisation's relay would hand it on. Everything it has lives in
# one folder: its main.cf and master.cf, its queue on disk, its data and its log. It never reads
# or writes /etc/postfix (apart from the package's own read-only postfix-files list) and listens
# on 127.0.0.1 only, so it runs beside the system's Postfix, configured or not.
#
#   postfix_relay.sh start DIR PORT RELAY_PORT   make DIR (must not exist) and start the instance:
#                                                SMTP on 127.0.0.1:PORT, everything relayed to
#                                                127.0.0.1:RELAY_PORT
#   postfix_relay.sh queued DIR                  print how many mails are in its queue
#   postfix_relay.sh stop DIR                    stop it and remove DIR
#
# Must run as root (Postfix's master starts as root and its daemons run as the postfix user).
set -euo pipefail
export LC_ALL=C

usage() {
    sed -n '8,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# The queue's subfolders that hold mail not yet delivered; a file that goes while it is counted
# (delivered) is not an error.
queued() {
    local queue="$1/queue" d
    for d in maildrop incoming active deferred hold; do
        [ ! -d "$queue/$d" ] || find "$queue/$d" -type f 2>/dev/null || true
    done | wc -l
}

start() {
    local dir="$1" port="$2" relay_port="$3"
    [ "$(id -u)" -eq 0 ] || { echo "postfix_relay.sh: must run as root" >&2; exit 1; }
    [ ! -e "$dir" ] || { echo "postfix_relay.sh: $dir exists already" >&2; exit 1; }
    # The daemons run as the postfix user and must reach the queue: the folders are root's and
    # readable by all, as Postfix's own check wants them.
    mkdir -m 755 "$dir" "$dir/etc" "$dir/queue" "$dir/data"
    chown postfix "$dir/data"
    dir="$(cd "$dir" && pwd)"
    cat > "$dir/etc/main.cf" <<EOF
# A private relay for the bench: every mail goes on to 127.0.0.1:$relay_port.
compatibility_level = 3.6
queue_directory = $dir/queue
data_directory = $dir/data
myhostname = relay.bench.invalid
mydomain = bench.invalid
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
# Nothing is delivered here: no local domains, no aliases, no local transport.
mydestination =
relay_domains =
local_recipient_maps =
alias_maps =
alias_database =
local_transport = error:5.1.1 no local delivery
# Everything goes to the sink, by address: no DNS at all.
relayhost = [127.0.0.1]:$relay_port
smtp_dns_support_level = disabled
smtpd_peername_lookup = no
smtp_tls_security_level = none
smtpd_tls_security_level = none
# Limits: 100 blind copies in one transaction, mails of any size, enough processes, 20
# connections to the sink and a mail of 100 recipients delivered in one transaction.
smtpd_recipient_limit = 1000
message_size_limit = 0
mailbox_size_limit = 0
default_process_limit = 100
smtp_destination_concurrency_limit = 20
smtp_destination_recipient_limit = 1000
smtp_extra_recipient_limit = 10000
qmgr_message_recipient_limit = 200000
queue_minfree = 0
# The sender's hand-over is timed on its own: smtpd does not slow down when the queue grows.
in_flow_delay = 0
# The log goes to a file of the instance, not to syslog.
maillog_file = $dir/maillog
maillog_file_prefixes = $dir
EOF
    # The package's list of services, every one outside a chroot, without the public SMTP port,
    # local delivery and the pipes to other programs; SMTP on the loopback port instead.
    {
        echo "127.0.0.1:$port inet n - n - - smtpd"
        awk '/^[a-z]/ && $2 != "inet" && $8 != "pipe" && $8 != "local" && $8 != "virtual" {
                 $5 = "n"; print }' /etc/postfix/master.cf.proto
    } > "$dir/etc/master.cf"
    postfix -c "$dir/etc" check
    postfix -c "$dir/etc" start
    # Ready when the port answers.
    local _
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "postfix_relay.sh: the instance does not answer on port $port" >&2
    tail -n 20 "$dir/maillog" >&2 2>/dev/null || true
    return 1
}

stop() {
    local dir="$1"
    [ -f "$dir/etc/main.cf" ] || { echo "postfix_relay.sh: $dir is not an instance" >&2; exit 1; }
    dir="$(cd "$dir" && pwd)"
    if [ -f "$dir/queue/pid/master.pid" ]; then
        postfix -c "$dir/etc" stop >/dev/null 2>&1 || postfix -c "$dir/etc" abort >/dev/null 2>&1 || true
        # The master is gone when its pid file's lock is free; its children follow it.
        local pid _
        pid="$(tr -dc 0-9 < "$dir/queue/pid/master.pid" 2>/dev/null || true)"
        for _ in $(seq 100); do
            [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    # A daemon that was still ending may have left a file behind while the folder went.
    rm -rf "$dir" 2>/dev/null || { sleep 1; rm -rf "$dir"; }
}

case "${1:-}" in
start) [ $# -eq 4 ] || usage; start "$2" "$3" "$4" ;;
queued) [ $# -eq 2 ] || usage; queued "$2" ;;
stop) [ $# -eq 2 ] || usage; stop "$2" ;;
*) usage ;;
esac
