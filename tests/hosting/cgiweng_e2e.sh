#!/usr/bin/env bash
# The gateway started as a Windows web server starts it: CGI_VERSION names
# Windows CGI and the first argument is the request's profile, whose
# sections the server wrote; the response goes into the output file the
# profile names. Hostile profiles must cost neither memory nor time: a form
# field in an external file is request input under the gateway's 1 MiB
# read limit, and a line longer than any server writes refuses the profile.
# Each run's peak resident memory is measured.
#
# Usage: cgiweng_e2e.sh TARVO SANITIZED(0|1)
set -euo pipefail
tarvo=$1 sanitized=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/checks.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-wincgi.XXXXXX")
trap 'rm -rf "$dir"' EXIT
log="$dir/$(basename "$tarvo").Log"
wap_profile_head() {
  printf '[CGI]\r\nRequest Method=POST\r\nServer Software=WebSite/3.5\r\nRemote Address=10.9.8.7\r\n'
  printf 'Content Type=application/x-www-form-urlencoded\r\n[Accept]\r\ntext/vnd.wap.wml=Yes\r\n'
  printf '[System]\r\nOutput File=%s\r\n' "$dir/out"
}

# run PROFILE: runs the gateway on it with the environment a Windows web
# server gives (none of standard CGI's); sets rc, peak_kb and seconds.
# Output file, standard output and standard error stay in $dir. The peak
# is GNU time's (the kernel's count for the child it reaps); a measuring
# process forked from a large one would count that one's pages as well.
run() {
  rm -f "$dir/out"
  local start=$EPOCHREALTIME
  rc=0
  # 60 s: a bound for a program that hangs, not a measurement.
  timeout 60 /usr/bin/time -o "$dir/peak" -f %M env -i CGI_VERSION='CGI/1.3a (Win)' CGI_LOG_DIR="$dir" \
    "$tarvo" "$1" </dev/null >"$dir/stdout" 2>"$dir/stderr" || rc=$?
  peak_kb=$(tail -n 1 "$dir/peak")
  seconds=$(python3 -c "print('%.2f' % ($EPOCHREALTIME - $start))")
  echo "   exit $rc, peak $peak_kb kB, ${seconds}s"
}
# The deck in the output file, behind its header block, into $dir/deck.
deck() {
  python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
head, sep, body = open(d + "/out", "rb").read().partition(b"\r\n\r\n")
open(d + "/deck", "wb").write(body)
PY
}
compiles() { /usr/lib/kannel/test/wml_tester -c ISO-8859-1 "$dir/deck" 2>/dev/null | grep -q 'wml_compile returned: 0'; }

# The bound that shows the fault: the release build serves the gateway's
# pages in a few MB, and a field read into memory costs several times its
# length. Under the sanitizers every process starts larger, so the bound
# counts from that build's own peak for a request without fields.
bound_kb=$((16 * 1024))
if [ "$sanitized" = 1 ]; then
  wap_profile_head >"$dir/plain.ini"
  run "$dir/plain.ini"
  bound_kb=$((peak_kb + 16 * 1024))
fi
echo "== peak memory bound: $bound_kb kB"

echo "== a 400 MB field from /dev/zero"
{
  wap_profile_head
  printf '[Form External]\r\nparametros=/dev/zero 400000000\r\n'
} >"$dir/zero.ini"
run "$dir/zero.ini"
check "400 MB field: the program ends normally" is "$rc" 0
check "400 MB field: never read (peak under the bound)" test "$peak_kb" -lt "$bound_kb"
deck
sed 's/\r$//; s/^/   | /' "$dir/deck"
check "400 MB field: refused as a body over the limit" \
  grep -q 'Error: Content length exceeds allowed limit' "$dir/deck"
check "400 MB field: the refusal compiles for a phone" compiles
check "400 MB field: the refusal is logged" grep -q 'Unhandled Exception: Content length exceeds allowed limit' "$log"

# 349,000 zero bytes encode to 1,047,000 ("%00" each): with the field's
# name, the body stays just under 1 MiB and is served.
echo "== a field just under the limit"
{
  wap_profile_head
  printf '[Form External]\r\nf=/dev/zero 349000\r\n'
} >"$dir/under.ini"
run "$dir/under.ini"
check "field under the limit: the program ends normally" is "$rc" 0
check "field under the limit: read once (peak under the bound)" test "$peak_kb" -lt "$bound_kb"
deck
check "field under the limit: served, not refused" bash -c "! grep -q 'Server error' '$dir/deck' && grep -q '<card' '$dir/deck'"
check "field under the limit: the deck compiles for a phone" compiles

echo "== a 64 MB line without a line end"
{
  wap_profile_head
  printf '[Extra Headers]\r\nX='
  head -c $((64 * 1024 * 1024)) /dev/zero | tr '\0' 'x'
} >"$dir/long.ini"
run "$dir/long.ini"
check "long line: the profile is refused (exit 1)" is "$rc" 1
check "long line: read no further than its bound (peak under the bound)" test "$peak_kb" -lt "$bound_kb"
check "long line: refused at once, not read through" python3 -c "import sys; sys.exit(float('$seconds') >= 5)"
check "long line: no response written" test ! -e "$dir/out"
check "long line: the refusal is logged" grep -q 'Windows CGI profile refused, a line is longer than 65536 bytes' "$log"
sed 's/^/   log: /' "$log" | tail -n 1

checks_done
