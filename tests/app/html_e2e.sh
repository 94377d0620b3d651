#!/usr/bin/env bash
# The pages in XHTML-MP and HTML5 end to end: Tarvo under a private Apache
# with Dovecot and aiosmtpd behind it (tools/gateway-stack.sh) and
# PaginasHtml on; html_walk.py asks for the pages with the Accept headers
# of real browsers, sends mail in Greek and Czech, walks the pages in a
# headless Chromium at 240x320 and reads the view with lynx, and every page
# it got goes through the Nu HTML Checker (HTML5) or xmllint against the
# XHTML Basic 1.1 DTD (XHTML-MP). Everything runs on loopback in a
# temporary folder and is stopped by its pid; the pages and the screenshots
# stay in ARTEFACTS.
# Usage: html_e2e.sh TARVO_PROGRAM ARTEFACTS VNU_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
. "$root/tools/gateway-stack.sh"
program=$1 artefacts=$2 vnu_dir=$3

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-html.XXXXXX")
cleanup() {
  stack_stop
  rm -rf "$dir"
}
trap cleanup EXIT

stack_start "$dir" "$program"
mkdir -p "$dir/work" "$dir/key"
chmod 755 "$dir/work"
# The sealed sessions' key folder is the CGI user's, who makes the key.
[ "$(id -u)" = 0 ] && chown www-data:www-data "$dir/key"
rm -rf "$artefacts"
mkdir -p "$artefacts"

status=0
TARVO_URL=$STACK_URL TARVO_CFG=$STACK_CFG TARVO_CFG_BASE=$STACK_CFG_BASE MAILDIR=$DOVECOT_MAIL \
  SPOOL=$STACK_SPOOL WORK=$dir/work KEY_DIR=$dir/key ARTEFACTS=$artefacts \
  VNU="$here/vnu.sh $vnu_dir" /usr/bin/python3 "$here/html_walk.py" || status=$?
if [ $status -ne 0 ]; then
  echo "--- apache"; tail -20 "$dir/web/apache-error.log"
  echo "--- request log"; tail -20 "$dir/web/log/"*.Log 2>/dev/null || true
  echo "--- smtp"; tail -20 "$dir/smtp.log"
fi
exit $status
