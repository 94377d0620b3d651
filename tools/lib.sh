# Shell helpers for the scripts that start real peers for tests and demos.
# Source it: . "$(dirname "$0")/lib.sh"

# free_port: prints a TCP port that nothing on this machine uses, and keeps
# it from being handed out again until the script that asked has ended: a
# port closed before its server binds it could meanwhile be taken, as the
# local end of a connection or by another test's free_port, when tests run
# side by side. The port is held bound, not listening, with SO_REUSEADDR:
# the kernel then gives it to no bind of port 0 and to no outgoing
# connection, while a server that sets SO_REUSEADDR as well (Apache,
# lighttpd, Dovecot, asyncio and Python's socket.create_server do) binds it
# and listens as if it were free. The holder goes when the script does.
free_port() {
  # The system's Python: it starts in a tenth of the time a shim's takes.
  local python=/usr/bin/python3
  [ -x "$python" ] || python=python3
  "$python" -c '
import os, select, socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1], flush=True)
os.close(1)
owner = int(sys.argv[1])
try:
    select.select([os.pidfd_open(owner)], [], [])
except (AttributeError, OSError):
    try:
        while True:
            os.kill(owner, 0)
            time.sleep(0.2)
    except OSError:
        pass
' "$$" </dev/null 2>/dev/null &
}

# wait_port PORT [SECONDS] [ADDRESS]: waits until something accepts on
# ADDRESS:PORT (127.0.0.1 by default).
wait_port() {
  local port=$1 limit=${2:-20} addr=${3:-127.0.0.1} i
  for ((i = 0; i < limit * 10; i++)); do
    if (exec 3<>"/dev/tcp/$addr/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on $addr:$port after ${limit}s" >&2
  return 1
}

# stop_pid PID: ends a process this script started, and waits for it.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}
