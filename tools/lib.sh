# Shell helpers for the scripts that start real peers for tests and demos.
# Source it: . "$(dirname "$0")/lib.sh"

# free_port: prints a TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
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
