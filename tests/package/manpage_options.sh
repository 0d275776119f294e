#!/usr/bin/env bash
# Checks that the manual page source names every long option that `vandoro-send --help` lists,
# and that every option the page describes is one that --help lists, so the two cannot drift.
# Usage: manpage_options.sh VANDORO_SEND PAGE_SOURCE
set -euo pipefail
program="$1"
page="$2"

# --help lines such as "  -h, --help   ..." and "  --server <HOST>   ...".
help_options="$("$program" --help | sed -n 's/^  \(-[a-zA-Z], \)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p' | sort -u)"
# The page describes an option as a bold term: *--server* _HOST_.
page_options="$(grep -o '\*--[a-z][a-z-]*\*' "$page" | tr -d '*' | sort -u)"

[ -n "$help_options" ] || { echo "no option found in $program --help" >&2; exit 1; }
missing="$(comm -23 <(echo "$help_options") <(echo "$page_options"))"
unknown="$(comm -13 <(echo "$help_options") <(echo "$page_options"))"
[ -z "$missing" ] || echo "options of --help missing from $page:" $missing >&2
[ -z "$unknown" ] || echo "options in $page that --help does not list:" $unknown >&2
[ -z "$missing$unknown" ] || exit 1
echo "$(echo "$help_options" | wc -l) options, the same in --help and $page."
