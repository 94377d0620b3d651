#!/usr/bin/env bash
# tools/lib.sh's free_port as the test scripts use it: the port it prints
# stays out of everyone else's reach until the script that asked ends, yet
# the server it was picked for binds it and is reached.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/lib.sh"
. "$here/../../tools/checks.sh"
py=/usr/bin/python3

port=$(free_port)
check "a port number" bash -c "[[ '$port' =~ ^[0-9]+\$ ]]"
check "held: a socket that binds it without reusing addresses is refused" "$py" -c '
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)' "$port"
check "held: no bind of port 0 gets it" "$py" -c '
import socket, sys
for _ in range(2000):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        if s.getsockname()[1] == int(sys.argv[1]):
            sys.exit(1)' "$port"
for addr in 127.0.0.1 127.0.0.5; do
  check "a server on $addr binds it, listens and is reached" "$py" -c '
import socket, sys
addr, port = sys.argv[1], int(sys.argv[2])
with socket.create_server((addr, port)) as s, socket.create_connection((addr, port), timeout=5):
    s.accept()[0].close()' "$addr" "$port"
done

# The holder ends with the script that asked for the port.
other=$(bash -c ". '$here/../../tools/lib.sh'; free_port")
check "released once its script has ended" "$py" -c '
import socket, sys, time
deadline = time.monotonic() + 5
while True:
    try:
        socket.socket().bind(("127.0.0.1", int(sys.argv[1])))
        sys.exit(0)
    except OSError:
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.02)' "$other"
checks_done
