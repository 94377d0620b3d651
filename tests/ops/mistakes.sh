#!/usr/bin/env bash
# An operator's mistakes, met as they are met: the gateway under a private
# Apache, asked by curl as a phone. Each mistake must leave one line that
# says what to fix in the program's request log and the same line in
# Apache's error log (the program's standard error), and the phone still
# gets a deck the WML compiler takes.
#
# Usage: mistakes.sh TARVO
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/checks.sh"
. "$root/tools/webserver.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-mistakes.XXXXXX")
WEB_PID=
cleanup() {
  stop_pid "$WEB_PID"
  rm -rf "$dir"
}
trap cleanup EXIT

web_prepare "$dir" "$program" || exit 1
name=$(basename "$program")
cgi=$dir/cgi-bin
# A second folder with the same program, whose settings TARVO_CFG names and
# whose log folder cannot be made.
mkdir -p "$dir/named" "$dir/etc"
cp "$program" "$dir/named/"
chmod 755 "$dir/named" "$dir/etc"
: >"$dir/readonly" # a file: no folder can be made below it
WEB_APACHE_EXTRA="ScriptAlias /named/ \"$dir/named/\"
<Directory \"$dir/named\">
  Require all granted
  SetEnv TARVO_CFG \"$dir/etc/Tarvo.Cfg\"
</Directory>
<Location /named/>
  SetEnv CGI_LOG_DIR \"$dir/readonly/log\"
</Location>"
port=$(free_port)
web_start_apache "$dir" "$port"
if ! wait_port "$port" 20; then
  cat "$dir"/*error.log >&2
  exit 1
fi
wap='text/vnd.wap.wml, */*'
log=$dir/log/$(basename "$name").Log
weblog=$dir/apache-error.log
pop_port=$(free_port) # nothing listens there

# ask PATH: a phone's request; the status into $status, the body into
# $dir/body, and the new lines of both logs into $dir/logged and $dir/stderr.
ask() {
  # Emptied in place: the file stays the web server user's.
  if [ -f "$log" ]; then : >"$log"; fi
  local before
  before=$(wc -l <"$weblog")
  status=$(curl -sS --noproxy '*' --max-time 20 -o "$dir/body" -w '%{http_code}' -H "Accept: $wap" \
    "http://127.0.0.1:$port$1")
  # Apache writes a CGI program's standard error when the request ends.
  sleep 0.2
  sed 's/\r$//' "$log" 2>/dev/null | sed 's/^[^:]*:[^:]*:[^:]* : //' >"$dir/logged" || : >"$dir/logged"
  tail -n +"$((before + 1))" "$weblog" >"$dir/stderr"
}
compiles() { /usr/lib/kannel/test/wml_tester -c ISO-8859-1 "$dir/body" 2>/dev/null | grep -q 'wml_compile returned: 0'; }
# said TEXT: the request log holds TEXT as its one line, and Apache's log
# holds it as the program's standard error.
said() {
  is "$(cat "$dir/logged")" "$1" && grep -qF "Tarvo: $1" "$dir/stderr"
}
reset() { rm -rf "$cgi/Tarvo.Cfg" "$dir/etc/Tarvo.Cfg"; }

# The mistakes that leave the settings unread or misread, a table: what is
# wrong, how it is made, and the line it must give.
cases=(
  "no Tarvo.Cfg anywhere|true|no Tarvo.Cfg beside the program ($cgi/Tarvo.Cfg) nor at @SYSCFG@, and TARVO_CFG names none: the defaults apply"
  "a folder in its place|mkdir $cgi/Tarvo.Cfg|$cgi/Tarvo.Cfg is a folder, not a file: the defaults apply"
  "a broken link|ln -s $dir/gone.Cfg $cgi/Tarvo.Cfg|$cgi/Tarvo.Cfg is a broken symbolic link: the defaults apply"
  "a misspelt key|printf 'ServidorPOP3=mail.example.org\r\nDominio=example.org\r\n' >$cgi/Tarvo.Cfg|$cgi/Tarvo.Cfg: unknown key \"ServidorPOP3\" is ignored (the nearest known key is ServidorPop)"
  "blanks around the equals sign|printf 'Titulo = Correio\r\n' >$cgi/Tarvo.Cfg|$cgi/Tarvo.Cfg: unknown key \"Titulo \" is ignored (the nearest known key is Titulo)"
  "a Seguranca word misspelt|printf 'SegurancaPop=Nenuma\r\n' >$cgi/Tarvo.Cfg|$cgi/Tarvo.Cfg: SegurancaPop=Nenuma is none of Nenhuma, TLS, STARTTLS: taken as TLS"
)
syscfg=$("$program" --help | sed -n 's/.*else from \(.*Tarvo\.Cfg\)\.$/\1/p')
for row in "${cases[@]}"; do
  IFS='|' read -r what make want <<<"$row"
  want=${want//@SYSCFG@/$syscfg}
  reset
  bash -c "$make"
  ask "/cgi-bin/$name"
  check "$what: the login card still" is "$status" 200
  check "$what: the deck compiles for a phone" compiles
  check "$what: one line in both logs saying what to fix" said "$want"
done

# A key written twice is reported once; user lines and comments are not keys.
reset
printf 'Servidorpop3=a\r\nServidorpop3=b\r\nUsuario_ana=\r\n# a comment\r\nLimitarUsuarios=Sim\r\n' >"$cgi/Tarvo.Cfg"
ask "/cgi-bin/$name"
check "a key twice: reported once" is "$(grep -c 'unknown key' "$dir/logged")" 1

# A Tarvo.Cfg the web server's user cannot read: the request fails (the
# settings would otherwise be silently replaced by the defaults) and both
# logs name the file and the reason.
reset
printf 'ServidorPop=localhost\r\n' >"$cgi/Tarvo.Cfg"
chmod 000 "$cgi/Tarvo.Cfg"
if [ "$(id -u)" = 0 ] || ! [ -r "$cgi/Tarvo.Cfg" ]; then
  ask "/cgi-bin/$name"
  check "unreadable: the request fails" is "$status" 500
  check "unreadable: the request log names the file and why" \
    is "$(cat "$dir/logged")" "Cannot open file \"$cgi/Tarvo.Cfg\". Permission denied"
  check "unreadable: so does Apache's log" grep -qF "Cannot open file \"$cgi/Tarvo.Cfg\". Permission denied" "$dir/stderr"
fi

# Where the settings come from: beside the program first, then the file
# TARVO_CFG names (here from Apache's SetEnv).
reset
printf 'Titulo=Nomeado\r\n' >"$dir/etc/Tarvo.Cfg"
ask "/named/$name"
check "TARVO_CFG: its settings count" grep -q 'title="Nomeado"' "$dir/body"
check "TARVO_CFG: the deck compiles for a phone" compiles
printf 'Titulo=Vizinho\r\n' >"$dir/named/Tarvo.Cfg"
ask "/named/$name"
check "beside the program wins over TARVO_CFG" grep -q 'title="Vizinho"' "$dir/body"
rm -f "$dir/named/Tarvo.Cfg"

# A log that cannot be opened: the line goes to standard error, with why.
printf 'Titulo=Nomeado\r\nServidorPop=127.0.0.1:%s\r\n' "$pop_port" >"$dir/etc/Tarvo.Cfg"
ask "/named/$name?parametros=ana;segredo"
check "log unwritable: the phone gets the connection card" grep -q 'conex' "$dir/body"
check "log unwritable: the deck compiles for a phone" compiles
check "log unwritable: the line is in Apache's log, with why" grep -qF \
  "Tarvo: cannot write the log $dir/named/$name.Log (Permission denied): " "$dir/stderr"

# A mail server that cannot be reached reads as the system says it.
reset
printf 'ServidorPop=127.0.0.1:%s\r\n' "$pop_port" >"$cgi/Tarvo.Cfg"
ask "/cgi-bin/$name?parametros=ana;segredo"
check "POP3 refused: the system's words and the code" is "$(cat "$dir/logged")" \
  "POP3 login of ana at 127.0.0.1:$pop_port: Connection refused (Winsock error #10061)"
check "POP3 refused: the deck compiles for a phone" compiles
check "POP3 refused: no password in the log" bash -c "! grep -q segredo '$log'"
# Started by hand, --version and --help answer and exit 0; through the web
# server the same words are only an index query (Apache passes it as the
# argument), and the phone gets its card.
rc=0
out=$(env -i "$program" --version) || rc=$?
check "--version by hand: exits 0" is "$rc" 0
check "--version by hand: the version" bash -c "[[ '$out' =~ ^Tarvo\ [0-9]+\.[0-9]+\.[0-9]+$ ]]"
rc=0
env -i "$program" --help >"$dir/help" || rc=$?
check "--help by hand: exits 0" is "$rc" 0
check "--help by hand: says where the settings are read" grep -qF "$syscfg" "$dir/help"
reset
ask "/cgi-bin/$name?--help"
check "?--help through Apache: the login card" is "$status" 200
check "?--help through Apache: the deck compiles for a phone" compiles
checks_done
