# Starting a private Apache 2.4, lighttpd or nginx on 127.0.0.1 with one CGI
# program, for the end-to-end tests and the demo. Source it after lib.sh.
#
# Each server gets its own folder: the configuration, its logs, the pid file,
# a cgi-bin/ holding a copy of the program, and log/ for the program's own
# request log (CGI_LOG_DIR points there). Apache runs CGI programs as
# www-data, so the folder is made traversable by that user and log/ is given
# to it; log/ is open to nobody else.

# web_prepare DIR PROGRAM: lays out DIR for a server and copies PROGRAM in.
web_prepare() {
  local dir=$1 program=$2
  mkdir -p "$dir/cgi-bin" "$dir/log" "$dir/run"
  cp "$program" "$dir/cgi-bin/"
  chmod 755 "$dir" "$dir/cgi-bin" "$dir/cgi-bin/$(basename "$program")"
  chmod 700 "$dir/log"
  # A temporary folder below one that www-data cannot enter is unreachable.
  local up=$dir
  [ "$(id -u)" = 0 ] || return 0  # not root: the servers run CGI as this user
  while [ "$up" != / ]; do
    up=$(dirname "$up")
    if ! runuser -u www-data -- test -x "$up"; then
      echo "www-data cannot enter $up: choose another TMPDIR" >&2
      return 1
    fi
  done
}

# WEB_OWN_SESSION: the command prefix that runs a server as the leader of a
# new session, so that the signals it sends to its group stay there. It
# execs in place, and must be used as the head of a simple command started
# with "&": then $! is the server's own pid. (Through a shell function, $!
# would be a subshell's pid, and stopping it would leave the server running.)
WEB_OWN_SESSION=(python3 -c 'import os, sys; os.setsid(); os.execvp(sys.argv[1], sys.argv[1:])')

# web_start_apache DIR PORT: starts Apache in the foreground, as a child of
# this shell, on 127.0.0.1:PORT; sets WEB_PID to its pid. Scripts in DIR/cgi-bin are
# served under /cgi-bin/. WEB_APACHE_EXTRA, when set, is appended to the
# configuration (more script folders, their own environment).
web_start_apache() {
  local dir=$1 port=$2 mods=/usr/lib/apache2/modules
  cat >"$dir/apache.conf" <<EOF
ServerRoot "$dir"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$dir/run/apache.pid"
DefaultRuntimeDir "$dir/run"
Mutex file:$dir/run default
ErrorLog "$dir/apache-error.log"
LogLevel warn
LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule alias_module $mods/mod_alias.so
LoadModule env_module $mods/mod_env.so
LoadModule cgi_module $mods/mod_cgi.so
$([ "$(id -u)" = 0 ] && printf 'User www-data\nGroup www-data\n')
StartServers 1
MinSpareServers 1
MaxSpareServers 2
ScriptAlias /cgi-bin/ "$dir/cgi-bin/"
<Directory "$dir/cgi-bin">
  Options +ExecCGI
  Require all granted
</Directory>
SetEnv CGI_LOG_DIR "$dir/log"
${WEB_APACHE_EXTRA:-}
EOF
  # The program's request log belongs to the user Apache runs it as.
  if [ "$(id -u)" = 0 ]; then chown www-data:www-data "$dir/log"; fi
  # Its own session: on shutdown Apache signals its whole process group.
  "${WEB_OWN_SESSION[@]}" /usr/sbin/apache2 -f "$dir/apache.conf" -DFOREGROUND >>"$dir/apache-error.log" 2>&1 &
  WEB_PID=$!
}

# web_nginx_conf DIR PORT WORKERS CONNECTIONS ERRORLOG: prints the
# configuration of a private nginx on 127.0.0.1:PORT, in the foreground,
# with its pid and temporary files under DIR/run and its errors in
# ERRORLOG; the lines read from standard input go into its server block.
web_nginx_conf() {
  local dir=$1 port=$2 workers=$3 connections=$4 errors=$5 server
  server=$(cat)
  cat <<CONF
daemon off;
pid $dir/run/nginx.pid;
error_log $errors;
$([ "$(id -u)" = 0 ] && echo "user www-data;")
worker_processes $workers;
events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path $dir/run/body;
  fastcgi_temp_path $dir/run/fastcgi;
  proxy_temp_path $dir/run/proxy;
  uwsgi_temp_path $dir/run/uwsgi;
  scgi_temp_path $dir/run/scgi;
  server {
    listen 127.0.0.1:$port;
$server
  }
}
CONF
}

# web_start_lighttpd DIR PORT: as web_start_apache, for lighttpd;
# WEB_LIGHTTPD_EXTRA, when set, is appended to its configuration.
web_start_lighttpd() {
  local dir=$1 port=$2
  cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$dir/cgi-bin"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/lighttpd-error.log"
server.modules = ("mod_alias", "mod_setenv", "mod_cgi")
alias.url = ("/cgi-bin/" => "$dir/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
setenv.add-environment = ("CGI_LOG_DIR" => "$dir/log")
${WEB_LIGHTTPD_EXTRA:-}
EOF
  "${WEB_OWN_SESSION[@]}" /usr/sbin/lighttpd -D -f "$dir/lighttpd.conf" >>"$dir/lighttpd-error.log" 2>&1 &
  WEB_PID=$!
}
