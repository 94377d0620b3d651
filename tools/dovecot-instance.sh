# A private Dovecot POP3 (and, asked for, IMAP) instance for tests and
# benchmarks. Source it after lib.sh:
#   dovecot_start DIR USER:PASSWORD...   starts it in DIR on a free loopback
#       port; sets DOVECOT_PORT, DOVECOT_PID and DOVECOT_MAIL (each user's
#       Maildir is $DOVECOT_MAIL/USER, writable by the mail processes).
#   dovecot_stop                          stops it by its pid.
# With DOVECOT_CERT and DOVECOT_KEY set (PEM files), it speaks TLS: ssl =
# required (no password before STLS), with a second listener for TLS from
# the first byte on DOVECOT_TLS_PORT. DOVECOT_ADDR (default 127.0.0.1) is
# the address it listens on: Dovecot takes a connection whose two ends have
# the same address for a secure one and would then accept a password in the
# clear, so TLS tests listen on another loopback address than the client's.
# DOVECOT_SSL=yes instead lets plain connections log in too (for comparing
# the two on one server). DOVECOT_EXTRA, when set, is added to the
# configuration as it stands (login_trusted_networks, say).
# DOVECOT_IMAP=yes adds IMAP, on DOVECOT_IMAP_PORT and, with a certificate,
# TLS from the first byte on DOVECOT_IMAPS_PORT, under the same ssl rules
# (ssl = required: no LOGIN and no AUTH=PLAIN before STARTTLS). Mailboxes
# are Maildir++ folders: "$DOVECOT_MAIL/USER/.NAME", NAME in modified UTF-7
# with "." between levels.
# Dovecot runs its mail processes as the system user "mail", never as root,
# so DIR must be traversable by that user.

dovecot_start() {
  local dir=$1 entry user pass
  shift
  chmod 755 "$dir"
  mkdir -p "$dir/run" "$dir/state" "$dir/mail" "$dir/home"
  : >"$dir/passwd"
  for entry in "$@"; do
    user=${entry%%:*}
    pass=${entry#*:}
    printf '%s:{PLAIN}%s::::::\n' "$user" "$pass" >>"$dir/passwd"
    mkdir -p "$dir/mail/$user/cur" "$dir/mail/$user/new" "$dir/mail/$user/tmp" "$dir/home/$user"
  done
  chown -R mail:mail "$dir/mail" "$dir/home"
  chmod 644 "$dir/passwd"
  DOVECOT_PORT=$(free_port)
  DOVECOT_MAIL=$dir/mail
  local addr=${DOVECOT_ADDR:-127.0.0.1} ssl="ssl = no
disable_plaintext_auth = no" pop3s=""
  if [ -n "${DOVECOT_CERT:-}" ]; then
    DOVECOT_TLS_PORT=$(free_port)
    local plain=yes
    [ "${DOVECOT_SSL:-required}" = required ] || plain=no
    ssl="ssl = ${DOVECOT_SSL:-required}
ssl_cert = <$DOVECOT_CERT
ssl_key = <$DOVECOT_KEY
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = $plain"
    pop3s="inet_listener pop3s {
    address = $addr
    port = $DOVECOT_TLS_PORT
    ssl = yes
  }"
  fi
  local protocols=pop3 imap=""
  if [ "${DOVECOT_IMAP:-no}" = yes ]; then
    protocols="pop3 imap"
    DOVECOT_IMAP_PORT=$(free_port)
    local imaps=""
    if [ -n "${DOVECOT_CERT:-}" ]; then
      DOVECOT_IMAPS_PORT=$(free_port)
      imaps="inet_listener imaps {
    address = $addr
    port = $DOVECOT_IMAPS_PORT
    ssl = yes
  }"
    fi
    imap="service imap-login {
  inet_listener imap {
    address = $addr
    port = $DOVECOT_IMAP_PORT
  }
  $imaps
}"
  fi
  cat >"$dir/dovecot.conf" <<CONF
instance_name = tarvo-pop3-$DOVECOT_PORT
protocols = $protocols
listen = $addr
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
$ssl
auth_mechanisms = plain login cram-md5 apop
auth_failure_delay = 0
first_valid_uid = 1
mail_location = maildir:$dir/mail/%u
pop3_uidl_format = %08Xu%08Xv
default_login_user = dovenull
default_internal_user = dovecot
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = static
  args = uid=mail gid=mail home=$dir/home/%u
}
service pop3-login {
  inet_listener pop3 {
    address = $addr
    port = $DOVECOT_PORT
  }
  $pop3s
}
$imap
${DOVECOT_EXTRA:-}
service stats {
  unix_listener stats-reader {
    mode = 0666
  }
  unix_listener stats-writer {
    mode = 0666
  }
}
CONF
  dovecot -F -c "$dir/dovecot.conf" >"$dir/dovecot.out" 2>&1 &
  DOVECOT_PID=$!
  if ! wait_port "$DOVECOT_PORT" 20 "$addr" || { [ -n "$imap" ] && ! wait_port "$DOVECOT_IMAP_PORT" 20 "$addr"; }; then
    cat "$dir/dovecot.out" "$dir/dovecot.log" >&2 2>/dev/null
    dovecot_stop
    return 1
  fi
}

dovecot_stop() {
  stop_pid "${DOVECOT_PID:-}"
  DOVECOT_PID=
}
