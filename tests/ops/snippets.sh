#!/usr/bin/env bash
# The web server snippets the package ships, under private instances of
# Apache and lighttpd with their paths moved into a temporary folder: with
# CGI on, the phone gets the gateway and every other name in the folder is
# refused; with CGI off, nothing of the folder is sent at all, neither the
# settings nor the program's bytes.
#
# nginx runs no CGI itself: its snippet hands the program to fcgiwrap, and
# "CGI off" there is fcgiwrap not running.
#
# Usage: snippets.sh TARVO
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/checks.sh"
. "$root/tools/webserver.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-snippets.XXXXXX")
pid=
wrap=
cleanup() {
  stop_pid "$pid"
  stop_pid "$wrap"
  rm -rf "$dir"
}
trap cleanup EXIT
web_prepare "$dir" "$program" || exit 1
served=$dir/served
mkdir -p "$served" "$dir/etc"
cp "$program" "$served/Tarvo"
# Names an operator may leave in the folder by mistake.
secret='ServidorPop=segredo.example.org'
for name in Tarvo.Cfg Tarvo.Cfg.sample Tarvo.Cfg~ Tarvo-console libTarvo.so .htaccess; do
  printf '%s\r\n' "$secret" >"$served/$name"
done
printf 'Titulo=Trecho\r\n' >"$dir/etc/Tarvo.Cfg"  # named by TARVO_CFG in the snippets
chmod -R a+rX "$served" "$dir/etc"
mkdir "$dir/wrap" # fcgiwrap's socket, made by the user it runs as
if [ "$(id -u)" = 0 ]; then chown www-data "$dir/log" "$dir/wrap"; fi

# The shipped snippet with its folders moved here.
moved() {
  sed -e "s|/usr/lib/cgi-bin/tarvo|$served|g" -e "s|/etc/tarvo/Tarvo.Cfg|$dir/etc/Tarvo.Cfg|g" \
    -e "s|/var/log/tarvo|$dir/log|g" -e "s|/var/log/lighttpd/breakage.log|$dir/breakage.log|g" \
    -e "s|unix:/run/fcgiwrap.socket|unix:$dir/wrap/fcgiwrap.socket|" "$root/debian/$1"
}

apache_conf() { # apache_conf PORT CGI(on|off)
  local mods=/usr/lib/apache2/modules
  cat <<CONF
ServerRoot "$dir"
ServerName 127.0.0.1
Listen 127.0.0.1:$1
PidFile "$dir/run/apache.pid"
DefaultRuntimeDir "$dir/run"
Mutex file:$dir/run default
ErrorLog "$dir/server-error.log"
TypesConfig /etc/mime.types
LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule alias_module $mods/mod_alias.so
LoadModule env_module $mods/mod_env.so
LoadModule mime_module $mods/mod_mime.so
LoadModule dir_module $mods/mod_dir.so
LoadModule autoindex_module $mods/mod_autoindex.so
$([ "$2" = on ] && echo "LoadModule cgi_module $mods/mod_cgi.so")
$([ "$(id -u)" = 0 ] && printf 'User www-data\nGroup www-data\n')
$(moved tarvo-apache.conf)
CONF
}

lighttpd_conf() { # lighttpd_conf PORT CGI(on|off)
  cat <<CONF
server.document-root = "$dir/run"
server.bind = "127.0.0.1"
server.port = $1
server.errorlog = "$dir/server-error.log"
server.modules = ("mod_dirlisting")
dir-listing.activate = "enable"
$(if [ "$2" = on ]; then moved tarvo-lighttpd.conf; else moved tarvo-lighttpd.conf | sed 's/"mod_cgi", //'; fi)
CONF
}

nginx_conf() { # nginx_conf PORT CGI: CGI off is fcgiwrap not running
  web_nginx_conf "$dir" "$1" 1 64 "$dir/server-error.log" <<CONF
    root $dir/run;
    autoindex on;
$(moved tarvo-nginx.conf | sed 's|include fastcgi_params;|include /etc/nginx/fastcgi_params;|')
CONF
}

start() { # start apache|lighttpd|nginx PORT CGI
  "${1}_conf" "$2" "$3" >"$dir/$1.conf"
  if [ "$1" = nginx ] && [ "$3" = on ]; then
    rm -f "$dir/wrap/fcgiwrap.socket"
    if [ "$(id -u)" = 0 ]; then
      runuser -u www-data -- /usr/sbin/fcgiwrap -s "unix:$dir/wrap/fcgiwrap.socket" &
    else
      /usr/sbin/fcgiwrap -s "unix:$dir/wrap/fcgiwrap.socket" &
    fi
    wrap=$!
    for ((i = 0; i < 50; i++)); do [ -S "$dir/wrap/fcgiwrap.socket" ] && break; sleep 0.1; done
  fi
  if [ "$1" = apache ]; then
    "${WEB_OWN_SESSION[@]}" /usr/sbin/apache2 -f "$dir/apache.conf" -DFOREGROUND >>"$dir/server-error.log" 2>&1 &
  elif [ "$1" = nginx ]; then
    "${WEB_OWN_SESSION[@]}" /usr/sbin/nginx -c "$dir/nginx.conf" >>"$dir/server-error.log" 2>&1 &
  else
    "${WEB_OWN_SESSION[@]}" /usr/sbin/lighttpd -D -f "$dir/lighttpd.conf" >>"$dir/server-error.log" 2>&1 &
  fi
  pid=$!
  wait_port "$2" 20 || { cat "$dir/server-error.log" >&2; exit 1; }
}

# get PATH: the status into $status, the body into $dir/body.
get() {
  status=$(curl -sS --noproxy '*' --max-time 20 -o "$dir/body" -w '%{http_code}' \
    -H 'Accept: text/vnd.wap.wml' "http://127.0.0.1:$port$1")
}
# Nothing of the folder in the answer: neither a setting nor the program.
leaks() { grep -aq -e segredo -e ELF -e 'Tarvo\.Cfg' -e 'libTarvo' "$dir/body"; }

others=(/wap/Tarvo.Cfg /wap/tarvo.cfg /wap/TARVO.CFG /wap/%54arvo.Cfg /wap/Tarvo%2ECfg /wap/./Tarvo.Cfg
  /wap//Tarvo.Cfg /wap/Tarvo.Cfg. /wap/Tarvo.Cfg.sample "/wap/Tarvo.Cfg~" /wap/Tarvo-console /wap/libTarvo.so
  /wap/.htaccess /wap/ /wap)
for server in apache lighttpd nginx; do
  for cgi in on off; do
    port=$(free_port)
    start "$server" "$port" "$cgi"
    get /wap/Tarvo
    if [ "$cgi" = on ]; then
      check "$server, CGI on: the gateway answers" is "$status" 200
      check "$server, CGI on: the login card" grep -q '<input name="usuario"/>' "$dir/body"
      check "$server, CGI on: the deck compiles for a phone" \
        bash -c "/usr/lib/kannel/test/wml_tester -c ISO-8859-1 '$dir/body' 2>/dev/null | grep -q 'wml_compile returned: 0'"
    else
      check "$server, CGI off: the program is refused" bash -c "[ '$status' -ge 400 ]"
      check "$server, CGI off: none of its bytes are sent" bash -c "! grep -aq ELF '$dir/body'"
    fi
    for path in "${others[@]}"; do
      get "$path"
      case $path in /wap | /wap/) ok='^(30[1-8]|40[0-9])$' ;; *) ok='^40[0-9]$' ;; esac
      check "$server, CGI $cgi: $path refused ($status)" bash -c "[[ '$status' =~ $ok ]]"
      check "$server, CGI $cgi: $path sends nothing of the folder" bash -c "! { $(declare -f leaks); dir='$dir' leaks; }"
    done
    stop_pid "$pid"
    stop_pid "$wrap"
    pid= wrap=
  done
done
checks_done
