# The whole gateway on loopback, for the end-to-end tests and the demo: a
# private Dovecot with the seeded mailboxes of tools/seed_mailbox.py (users
# joao/senha1 and ana with a password full of characters links must carry),
# aiosmtpd taking joao's mail, and Apache running the program as its CGI with
# a Tarvo.Cfg beside it. Source it after lib.sh, dovecot-instance.sh and
# webserver.sh.
#
#   stack_start DIR PROGRAM  starts everything in DIR; sets STACK_URL,
#       STACK_CFG (the Tarvo.Cfg the program reads), STACK_CFG_BASE (its
#       lines naming the servers), STACK_SPOOL (one .eml file per delivered
#       message), SMTP_PORT, WEB_PORT and the pids.
#   stack_stop               stops them by their pids.

STACK_ANA_PASSWORD='p+&<"$%# x'

stack_start() {
  local dir=$1 program=$2 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  mkdir -p "$dir/dovecot" "$dir/spool"
  chmod 755 "$dir"
  dovecot_start "$dir/dovecot" joao:senha1 "ana:$STACK_ANA_PASSWORD"
  /usr/bin/python3 "$here/seed_mailbox.py" "$DOVECOT_MAIL"
  chown -R mail:mail "$DOVECOT_MAIL"

  SMTP_PORT=$(free_port)
  STACK_SPOOL=$dir/spool
  /usr/bin/python3 "$here/../tests/mail/smtp_server.py" "$SMTP_PORT" "$STACK_SPOOL" joao senha1 \
    >"$dir/smtp.log" 2>&1 &
  SMTP_PID=$!

  web_prepare "$dir/web" "$program"
  WEB_PORT=$(free_port)
  web_start_apache "$dir/web" "$WEB_PORT"
  wait_port "$SMTP_PORT" 20 || { cat "$dir/smtp.log" >&2; return 1; }
  wait_port "$WEB_PORT" 20 || { cat "$dir/web/apache-error.log" >&2; return 1; }

  STACK_URL=http://127.0.0.1:$WEB_PORT
  STACK_CFG=$dir/web/cgi-bin/Tarvo.Cfg
  STACK_CFG_BASE="ServidorPop=127.0.0.1:$DOVECOT_PORT
ServidorSMTP=127.0.0.1:$SMTP_PORT
Dominio=example.org
Retorno=http://portal.example/wap
Titulo=Tarvo Mail
MensagensPorPagina=2
"
  printf '%s' "$STACK_CFG_BASE" >"$STACK_CFG"
  chmod 644 "$STACK_CFG"
}

stack_stop() {
  stop_pid "${WEB_PID:-}"
  stop_pid "${SMTP_PID:-}"
  dovecot_stop
  WEB_PID= SMTP_PID=
}
