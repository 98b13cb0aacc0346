# Sourced by the benchmark scripts: a work folder that goes away at the end, and loopback servers
# from the bench tools, started in the background.
#   bench_serve <port file> <command...>   starts the command and waits until it has written
#                                          the port file; every server is stopped at the end
#   bench_image_list <base> <count>        prints the addresses <base>/img/0.jpg ... one a line
work=$(mktemp -d)
servers=()
bench_cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap bench_cleanup EXIT

bench_serve() {
  local port_file=$1
  shift
  "$@" &
  servers+=($!)
  for _ in $(seq 200); do [[ -s "$port_file" ]] && break; sleep 0.05; done
  [[ -s "$port_file" ]] || { echo "server did not start" >&2; exit 1; }
}

bench_image_list() {
  local i
  for ((i = 0; i < $2; i++)); do printf '%s/img/%d.jpg\n' "$1" "$i"; done
}
