#!/usr/bin/env bash
# Runs the several-addresses socket tests in a private mount namespace whose
# /etc/hosts gives "localhost" the addresses ::1 and 127.0.0.1, in that
# order (the system's own file is not touched).
set -euo pipefail
tests=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-hosts.XXXXXX")
trap 'rm -rf "$dir"' EXIT
printf '::1 localhost\n127.0.0.1 localhost\n' >"$dir/hosts"
exec unshare --mount sh -c 'mount --bind "$1" /etc/hosts && exec "$2"' sh "$dir/hosts" "$tests"
