#!/usr/bin/env bash
# The Debian package as an administrator meets it: built from a clean clone
# by tools/package (which runs lintian), installed with apt-get, its Apache
# snippet enabled on the system Apache, a phone walking a session against a
# private Dovecot, every name but the program refused with CGI on and off,
# then purged, leaving nothing behind. The machine is put back as it was:
# Apache's modules, and Apache stopped again when the test started it.
#
# Needs root and a system Apache that is not running (the test starts it on
# its own configuration's port 80); exits 77 (skipped) otherwise.
#
# Usage: package.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
. "$src/tools/lib.sh"
. "$src/tools/checks.sh"
. "$src/tools/dovecot-instance.sh"

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "installing a package needs root"
command -v apache2ctl >/dev/null || skip "no system Apache"
if dpkg-query -W -f='${Status}' tarvo 2>/dev/null | grep -q 'installed'; then
  skip "a tarvo package is installed on this machine already; this test would replace it"
fi
if [ -s /run/apache2/apache2.pid ] && kill -0 "$(cat /run/apache2/apache2.pid)" 2>/dev/null; then
  skip "the system Apache runs already"
fi
if (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; then skip "something listens on port 80"; fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-package.XXXXXX")
chmod 755 "$dir"
modules_before=$(ls /etc/apache2/mods-enabled)
started_apache=
DOVECOT_PID=
restore() {
  set +e
  [ -z "$started_apache" ] || apache2ctl stop >/dev/null 2>&1
  # Wait for the old Apache to be gone, so that no later test meets it.
  for ((i = 0; i < 50; i++)); do [ -s /run/apache2/apache2.pid ] || break; sleep 0.1; done
  dovecot_stop
  if dpkg-query -W -f='${Status}' tarvo 2>/dev/null | grep -q 'installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tarvo >/dev/null 2>&1
  fi
  for module in cgi cgid; do
    if ! grep -qx "$module.load" <<<"$modules_before" && [ -e "/etc/apache2/mods-enabled/$module.load" ]; then
      a2dismod -q -f "$module" >/dev/null
    fi
  done
  rm -rf "$dir"
}
trap restore EXIT

# Built and checked: lintian says nothing above an informational note.
"$src/tools/package" "$dir/debs" >"$dir/package.log" 2>&1 || { cat "$dir/package.log"; exit 1; }
deb=$(ls "$dir"/debs/tarvo_*_amd64.deb)
check "package: lintian passed" grep -qx "$deb" "$dir/package.log"
check "package: the debug symbols are split off" bash -c "ls '$dir'/debs/tarvo-dbgsym_*_amd64.*deb >/dev/null"

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log"; exit 1; }
dpkg -L tarvo | sort >"$dir/files"

check "installed: the CGI program alone in its folder" is "$(ls -A /usr/lib/cgi-bin/tarvo)" "Tarvo"
check "installed: the other forms beside it, not served" is "$(ls /usr/lib/tarvo | tr '\n' ' ')" "Tarvo-console Tarvo-fcgi libTarvo.so "
check "installed: Tarvo.Cfg root:www-data 0640" is "$(stat -c '%U:%G %a' /etc/tarvo/Tarvo.Cfg)" "root:www-data 640"
check "installed: Tarvo.Cfg is a conffile" bash -c "dpkg-query -W -f='\${Conffiles}' tarvo | grep -q ' /etc/tarvo/Tarvo.Cfg '"
check "installed: the log folder www-data 0750" is "$(stat -c '%U:%G %a' /var/log/tarvo)" "www-data:www-data 750"
for f in /etc/apache2/conf-available/tarvo.conf /etc/lighttpd/conf-available/50-tarvo.conf \
  /etc/nginx/snippets/tarvo.conf /etc/nginx/snippets/tarvo-fastcgi.conf /lib/systemd/system/tarvo-fcgi.socket \
  /lib/systemd/system/tarvo-fcgi.service /etc/logrotate.d/tarvo /usr/share/man/man1/Tarvo.1.gz \
  /usr/share/man/man5/Tarvo.Cfg.5.gz /usr/share/doc/tarvo/OPERATING.md.gz /usr/share/doc/tarvo/changelog.gz \
  /usr/share/doc/tarvo/copyright; do
  check "installed: $f" test -s "$f"
done
check "installed: the logrotate rules parse" bash -c "logrotate -d /etc/logrotate.d/tarvo >'$dir/logrotate' 2>&1"
check "installed: Tarvo is hardened and stripped" bash -c \
  "readelf -dW /usr/lib/cgi-bin/tarvo/Tarvo | grep -q BIND_NOW && ! readelf -SW /usr/lib/cgi-bin/tarvo/Tarvo | grep -q '\\.symtab'"

# A phone walks a session against Dovecot, through the system Apache with
# the package's snippet enabled as the walk-through says.
mkdir "$dir/dovecot"
dovecot_start "$dir/dovecot" joao:segredo
wait_port "$DOVECOT_PORT" 20
/usr/bin/python3 "$src/tools/seed_mailbox.py" "$DOVECOT_MAIL"
chown -R mail:mail "$DOVECOT_MAIL"
# The shipped settings, sealed sessions on, with only the server named.
sed -i -e "s/^ServidorPop=.*/ServidorPop=127.0.0.1:$DOVECOT_PORT/" -e "s/^MensagensPorPagina=.*/MensagensPorPagina=2/" \
  /etc/tarvo/Tarvo.Cfg
check "the package made the sessions' key, owner-only" \
  bash -c "[ \"\$(stat -c '%U %a %s' /etc/tarvo/sessao.key)\" = 'www-data 600 32' ]"
a2enmod -q cgid >/dev/null
a2enconf -q tarvo >/dev/null
apache2ctl start
started_apache=1
wait_port 80 20
/usr/bin/python3 - "$src/tools" "$dir" <<'PY'
import os, re, sys, urllib.parse
sys.path.insert(0, sys.argv[1])
from phone import Phone, Deck, wml_errors
phone = Phone("http://127.0.0.1", sys.argv[2])
r, card = phone.open_deck("/wap/Tarvo")
# The shipped Tarvo.Cfg seals the session: the login card posts.
go = [g for g in card.root.iter("go") if g.get("method") == "post"][0]
typed = {"usuario": "joao", "Senha": "segredo"}
fields = [(pf.get("name"), re.sub(r"\$\((\w+)\)", lambda m: typed[m.group(1)], pf.get("value")))
          for pf in go.iter("postfield")]
r = phone.get(go.get("href"), method="POST", data=urllib.parse.urlencode(fields).encode("ascii"))
assert not wml_errors(r.body, os.path.join(sys.argv[2], "login.wml")), r.body
assert b"5 Mensagens" in r.body and b"segredo" not in r.body, r.body
page = Deck(r.body)
phone.variables.update(page.setvars)
assert phone.variables["s"].startswith("~"), phone.variables
r, view = phone.follow(page, "1)")
assert b"Bom dia" in r.body, r.body
r, back = phone.follow(view, "Retornar")
r, out = phone.follow(back, "Sair")
print("phone walk: %d decks, each compiled" % phone.decks)
PY
check "the phone walk through the system Apache" test $? = 0

# Every name in the folder but the program is refused, by /wap/ and by
# Debian's own /cgi-bin/, with CGI on and with it off.
for name in Tarvo.Cfg Tarvo.Cfg.dpkg-dist Tarvo.Cfg~ .htaccess; do
  printf 'ServidorPop=segredo.example.org\r\n' >"/usr/lib/cgi-bin/tarvo/$name"
done
refused() { # refused LABEL PATH...: each answer is 4xx and holds nothing of the folder
  local label=$1 path status
  shift
  for path in "$@"; do
    status=$(curl -sS --noproxy '*' -o "$dir/body" -w '%{http_code}' "http://127.0.0.1$path")
    check "$label: $path refused ($status)" bash -c "[[ '$status' =~ ^4 ]] && ! grep -aq -e segredo -e ELF '$dir/body'"
  done
}
names=(/wap/Tarvo.Cfg /wap/tarvo.cfg /wap/%54arvo.Cfg /wap/Tarvo.Cfg.dpkg-dist "/wap/Tarvo.Cfg~" /wap/.htaccess
  /wap/ /cgi-bin/tarvo/Tarvo.Cfg /cgi-bin/tarvo/.htaccess)
refused "CGI on" "${names[@]}"
a2dismod -q -f cgid >/dev/null
apache2ctl graceful
sleep 1
refused "CGI off" /wap/Tarvo /cgi-bin/tarvo/Tarvo "${names[@]}"
rm -f /usr/lib/cgi-bin/tarvo/Tarvo.Cfg /usr/lib/cgi-bin/tarvo/Tarvo.Cfg.dpkg-dist "/usr/lib/cgi-bin/tarvo/Tarvo.Cfg~" \
  /usr/lib/cgi-bin/tarvo/.htaccess
apache2ctl stop
for ((i = 0; i < 50; i++)); do [ -s /run/apache2/apache2.pid ] || break; sleep 0.1; done
started_apache=

# Purged, nothing of it is left: no file, no folder of its own, no enabled
# snippet, no statoverride.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tarvo >"$dir/purge.log" 2>&1 || { cat "$dir/purge.log"; exit 1; }
# A folder another package owns (/etc/lighttpd on a machine with lighttpd)
# stays, as it should.
left=$(while read -r path; do
  [ "$path" != /. ] && [ -e "$path" ] || continue
  [ -d "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1 && continue
  echo "$path"
done <"$dir/files")
check "purged: none of its files or folders" is "$left" ""
for path in /var/log/tarvo /etc/tarvo /etc/apache2/conf-enabled/tarvo.conf /etc/lighttpd/conf-enabled/50-tarvo.conf; do
  check "purged: $path gone" test ! -e "$path"
done
check "purged: no statoverride" bash -c "! dpkg-statoverride --list | grep -q -e /etc/tarvo -e /var/log/tarvo"
checks_done
