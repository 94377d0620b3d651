# What the TLS test scripts of both mail clients share. Source it after
# tools/lib.sh and tools/test-ca.sh, with $dir a fresh folder and $here this
# folder:
#   tls_pki                  makes $dir/tls: a good CA (good-ca.pem, also
#                            alone in folder/), a rogue CA, mail.pem for
#                            127.0.0.5 and mail.tarvo.test from the good one,
#                            imposter.pem for the same names from the rogue
#   start_trap PROTO NAME ADDRESS MODE CERT
#                            starts tls_trap.py; exports TRAP_NAME=its port
#   stop_traps               stops them by their pids
tls_pki() {
  mkdir -p "$dir/tls/folder" "$dir/logs"
  test_ca "$dir/tls" good
  test_ca "$dir/tls" rogue
  test_cert "$dir/tls" good mail "IP:127.0.0.5,DNS:mail.tarvo.test"
  test_cert "$dir/tls" rogue imposter "IP:127.0.0.5,DNS:mail.tarvo.test"
  cp "$dir/tls/good-ca.pem" "$dir/tls/folder/"
  chmod -R a+rX "$dir/tls"
}

trap_pids=()
start_trap() {
  local proto=$1 name=$2 addr=$3 mode=$4 cert=$5 port i
  port=$(free_port)
  /usr/bin/python3 "$here/tls_trap.py" "$dir/logs" "$proto" "$addr" "$port" "$mode" \
    "$dir/tls/$cert.pem" "$dir/tls/$cert.key" >>"$dir/traps.out" 2>&1 &
  trap_pids+=($!)
  # The trap says when it listens: a connection made to find out would be
  # the first it records.
  for ((i = 0; i < 200; i++)); do
    [ -e "$dir/logs/$port.ready" ] && break
    sleep 0.1
  done
  [ -e "$dir/logs/$port.ready" ] || { cat "$dir/traps.out" >&2; return 1; }
  export "TRAP_$name=$port"
}

stop_traps() {
  local pid
  for pid in "${trap_pids[@]}"; do stop_pid "$pid"; done
  trap_pids=()
}
