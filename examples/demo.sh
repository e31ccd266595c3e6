#!/usr/bin/env bash
# Starts the example echo server, talks to it with the echo client, stops it.
# Usage: examples/demo.sh BUILD_DIR
set -euo pipefail
bin=${1:?usage: $0 BUILD_DIR}/examples
log=$(mktemp)
trap 'rm -f "$log"' EXIT

"$bin/echo_server" 0 >"$log" &
server=$!
for _ in $(seq 100); do grep -q "on port" "$log" && break; sleep 0.05; done
port=$(sed -n 's/^echo server on port //p' "$log")
echo "server: echo server on port $port"
"$bin/echo_client" 127.0.0.1 "$port" "hello" "from the echo client" | sed 's/^/client got: /'
kill -INT "$server"
wait "$server"
sed -n 's/^stopped/server: stopped/p' "$log"
