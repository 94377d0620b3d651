#!/usr/bin/env bash
# The pages in HTML5 against the same pages in WML: the program Tarvo
# started as a CGI process for each request, as a web server runs it,
# against one private Dovecot on loopback, the HTML5 page asked with a
# desktop browser's Accept from a folder whose Tarvo.Cfg has PaginasHtml=Sim,
# the WML deck with a WAP phone's from one without it. Two pages:
#   list  5 messages of a mailbox of 20 (USER, PASS, STAT, LIST n and TOP n 0
#         for n = 1..5, QUIT);
#   view  the first window of message 1, in UTF-8 with Greek and Czech text
#         (USER, PASS, STAT, LIST 1, TOP 1 9999, QUIT).
# Runs alternate (WML, HTML5) after one untimed, checked warm-up of each;
# prints each round, the medians and the ratios (HTML5 / WML), the goal
# being at most 1.05, and the sizes of the pages. A round's times vary by
# a tenth from one round to the next (the POP3 login dominates them), so a
# run takes 41 rounds by default: 11 gave medians 0.9 to 1.06 apart.
#
#   html_bench.sh PATH/TO/Tarvo [ROUNDS]      (default 41 rounds)
#   cmake --build build --target bench_html
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/lib.sh"
. "$here/../tools/dovecot-instance.sh"
program=$(realpath "$1")
rounds=${2:-41}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number, not '$rounds'" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-html-bench.XXXXXX")
chmod 755 "$dir"
cleanup() {
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/dovecot"
dovecot_start "$dir/dovecot" lista:segredo
/usr/bin/python3 - "$DOVECOT_MAIL" <<'PY'
import base64, os, sys
root = sys.argv[1]
text = "".join("Linha %d: \u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1, P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd"
               " k\u016f\u0148, a\u00e7\u00e3o.\r\n" % i for i in range(60))
for n in range(1, 21):
    head = ("From: Remetente %d <remetente%d@example.org>\r\n"
            "To: lista@example.org\r\n"
            "Subject: =?UTF-8?B?%s?=\r\n"
            "Date: Tue, 22 Dec 2026 07:%02d:00 +0000\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n") % (
        n, n, base64.b64encode(("Mensagem %d \u2014 \u0391\u03b8\u03ae\u03bd\u03b1" % n).encode()).decode(), n)
    body = base64.encodebytes(text.encode()).decode().replace("\n", "\r\n")
    with open(os.path.join(root, "lista", "new", "17000000%02d.M%dP1.bench" % (n, n)), "wb") as f:
        f.write((head + body).encode("ascii"))
PY
chown -R mail:mail "$DOVECOT_MAIL"

setup() {
  mkdir -p "$dir/$1/log"
  cp "$program" "$dir/$1/Tarvo"
  printf 'ServidorPop=127.0.0.1:%s\nDominio=example.org\nMensagensPorPagina=5\n%s' "$DOVECOT_PORT" "$2" \
    >"$dir/$1/Tarvo.Cfg"
}
setup wml ""
setup html "PaginasHtml=Sim
"
declare -A accept=([wml]="text/vnd.wap.wml, image/vnd.wap.wbmp, application/vnd.wap.wmlc, */*"
  [html]="text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")

# ask FORM QUERY OUT: one request to the gateway of FORM, its whole answer
# into OUT; MS its wall time in milliseconds.
ask() {
  local t0 t1
  t0=${EPOCHREALTIME//[!0-9]/}
  (cd "$dir/$1" && env -i "SERVER_SOFTWARE=Apache/2.4.72 (Debian)" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET \
    SCRIPT_NAME=/cgi-bin/Tarvo "HTTP_ACCEPT=${accept[$1]}" REMOTE_ADDR=127.0.0.1 "CGI_LOG_DIR=$dir/$1/log" \
    "QUERY_STRING=parametros=$2" ./Tarvo </dev/null >"$3")
  t1=${EPOCHREALTIME//[!0-9]/}
  MS=$(((t1 - t0) / 1000)).$(((t1 - t0) % 1000 / 100))
}
fail() {
  echo "$*" >&2
  exit 1
}
has() { grep -q -- "$2" "$dir/$1.out" || fail "$1 lacks $2: $(head -c 800 "$dir/$1.out")"; }

echo "mailbox: 20 messages, 5 a page; Dovecot on 127.0.0.1:$DOVECOT_PORT"
declare -A query=([list]="lista;segredo" [view]="lista;segredo;2;1;0")
for page in list view; do
  for form in wml html; do
    ask $form "${query[$page]}" "$dir/$form-$page.out"
  done
done
has wml-list "content-type: text/vnd.wap.wml"
has wml-list '<b>20 Mensagens</b>'
has html-list "content-type: text/html; charset=utf-8"
has html-list '<h1>20 Mensagens</h1>'
[ "$(grep -o '[0-9]) Mensagem [0-9]* ' "$dir/html-list.out" | wc -l)" -eq 5 ] || fail "the HTML list has not 5 entries"
has wml-view '<p>Linha 0: Kalimera,'
has html-view '<p class="m">Linha 0: Καλημέρα, Příliš'
echo "warm-up: the list (5 entries) and the view (the message's first window) in both forms"

declare -A times
for ((i = 1; i <= rounds; i++)); do
  line="round $i:"
  for page in list view; do
    for form in wml html; do
      ask $form "${query[$page]}" /dev/null
      times[$page-$form]+="$MS "
      line+=" $page $form $MS ms,"
    done
  done
  echo "${line%,}"
done
. "$here/measure.sh"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
for page in list view; do
  w=$(median ${times[$page-wml]}) h=$(median ${times[$page-html]})
  r=$(ratio "$h" "$w")
  echo "median $page page: WML $w ms, HTML5 $h ms, ratio $r" \
    "($(awk -v r="$r" 'BEGIN {print (r <= 1.05 ? "within" : "OVER")}') the goal of 1.05);" \
    "sizes WML $(stat -c %s "$dir/wml-$page.out") bytes, HTML5 $(stat -c %s "$dir/html-$page.out") bytes"
done
