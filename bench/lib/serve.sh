# Sourced by the benchmark scripts: a work folder that goes away at the end, and a loopback
# server from one of the bench tools, started in the background.
#   bench_serve <port file> <command...>   starts the command and waits until it has written
#                                          the port file; the server is stopped at the end
work=$(mktemp -d)
server=""
bench_cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

bench_serve() {
  local port_file=$1
  shift
  "$@" &
  server=$!
  for _ in $(seq 200); do [[ -s "$port_file" ]] && break; sleep 0.05; done
  [[ -s "$port_file" ]] || { echo "server did not start" >&2; exit 1; }
}
