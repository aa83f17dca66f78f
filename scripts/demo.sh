#!/usr/bin/env bash
# The demo: the devstack jump proxy and appliance, a local dev agent, a small local web
# server, and corvane-tunnels. The agent hands corvane-tunnels a session; corvane-tunnels
# opens the session's own mutual-TLS tunnel to the jump proxy; an operator's curl to the
# jump proxy's operator port then reaches the web server through that tunnel, and the
# devstack file browser lists and downloads files through the same session. Then the
# agent opens a "web" session, whose operator port is a filtered SOCKS5 proxy: curl
# --socks5-hostname fetches the page through it, and is refused a port the session's
# allowlist does not name. Then a "web-proxy" session publishes the web server itself: its
# operator port speaks HTTP (and WebSocket), served by the agent's HTTP forwarder. Then the agent asks for the persistent tunnel: a second session rides on it, and the jump
# proxy's web-proxy endpoint fetches the page through it too. Last, a permanent tunnel: a
# second corvane-tunnels (the destination agent, with its own dev agent) joins through its
# persistent tunnel, and curl --socks5-hostname on the first one's loopback listener (the
# source) reaches the web server through the jump proxy and the destination.
# Ctrl+C stops everything. DEMO_SECONDS=N stops it by itself after N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${DEMO_BIN:-build/release}
ca_dir="$bin/devstack-ca"
work=$(mktemp -d /tmp/corvane-demo.XXXXXX)
socket="$work/agent.sock"
agent_uuid="${CORVANE_AGENT_UUID:-6f1d1c0e-5a7b-4c4e-9d2a-0b1c2d3e4f50}"
# Demo credentials only: the devstack accepts exactly these.
jwt="demo-session-jwt"
# The one-shot password of the demo's shell-mode session, as the agent would hand it over.
shell_password="demo-one-shot-$RANDOM$RANDOM"
agent_key="demo-agent-key"
# The permanent tunnel's destination agent and tunnel.
dest_uuid="0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"
ptunnel_uuid="demo-permanent-tunnel"

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  echo
  echo "== log files in $work/data/logs"
  ls -l "$work/data/logs" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Waits up to 20 s for a line matching $2 in file $1 and prints its first match group.
wait_for_line() {
  for _ in $(seq 200); do
    if line=$(grep -m1 -oE "$2" "$1" 2>/dev/null); then
      echo "$line" | sed -E "s/$2/\1/"
      return 0
    fi
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# One request as a user makes it: says who makes it and why, then runs curl with the
# given arguments.
request() {
  local who=$1 why=$2
  shift 2
  echo "== $who: curl $* ($why)"
  curl -sS --max-time 20 "$@"
}
# A request the system must refuse.
refused_request() {
  echo "== operator: $1"
  shift
  curl -sS --max-time 20 "$@" || echo "(refused, as it should be)"
}
web_port=$(free_port)
ptunnel_port=$(free_port)
# The permanent tunnel as the management API assigns it (and the jump proxy routes it).
ptunnel="{\"tunnel_uuid\":\"$ptunnel_uuid\",\"name\":\"demo\",\"org_id\":\"demo-org\",\"source_agent_uuid\":\"$agent_uuid\",\"destination_agent_uuid\":\"$dest_uuid\",\"local_port\":$ptunnel_port,\"bind_address\":\"127.0.0.1\",\"allowed_targets\":[{\"host\":\"127.0.0.1\",\"port\":\"$web_port\"}],\"jump_proxy_uuid\":\"demo-jp\",\"jump_proxy_url\":\"API_URL\",\"jump_proxy_tunnel_url\":\"\",\"jwt_token\":\"$jwt\",\"status\":\"active\"}"

echo "== starting the devstack jump proxy and appliance"
echo "[]" >"$work/permanent-tunnels.json"
"$bin/devstack-jump-proxy" --ca-cert "$ca_dir/ca.pem" --ca-key "$ca_dir/ca.key" --jwt "$jwt" \
  --appliance-key "$agent_key" --connect-404s 1 --permanent-tunnels "$work/permanent-tunnels.json" \
  >"$work/jump-proxy.out" 2>&1 &
pids+=($!)
api_port=$(wait_for_line "$work/jump-proxy.out" 'listening api=([0-9]+)')
api="https://127.0.0.1:$api_port"
ptunnel=${ptunnel/API_URL/$api}
echo "[$ptunnel]" >"$work/permanent-tunnels.json"

echo "== starting a local web server (the session's target)"
mkdir -p "$work/www"
echo "Hello from the target service behind corvane-tunnels" >"$work/www/index.html"
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$work/www" >"$work/web.out" 2>&1 &
pids+=($!)

cat >"$work/agent.script" <<SCRIPT
wait-register 60
send ipc_health_check
expect ipc_health_response
send prepare_session {"session_id":"demo-session","protocol":"tcp","jump_proxy_url":"$api","jwt_token":"$jwt","ttl":600,"created_at":"\${now}","user_email":"operator@example.com","target":{"target_id":"$agent_uuid","port":$web_port}}
expect tunnel_status 60
send prepare_session {"session_id":"demo-socks5-session","protocol":"web","jump_proxy_url":"$api","jwt_token":"$jwt","ttl":600,"created_at":"\${now}","user_email":"operator@example.com","target":{"target_id":"$agent_uuid","port":80,"target_config":{"allowed_hosts":"[\\"0.0.0.0/0:$web_port\\"]"}}}
expect tunnel_status 60
send prepare_session {"session_id":"demo-web-proxy-session","protocol":"web","jump_proxy_url":"$api","jwt_token":"$jwt","ttl":600,"created_at":"\${now}","user_email":"operator@example.com","target":{"target_id":"$agent_uuid","port":$web_port,"target_config":{"target_type":"web-proxy","target_host":"127.0.0.1","target_port":$web_port}}}
send prepare_session {"session_id":"demo-shell-session","protocol":"shell","shell_mode":true,"shell_credentials":{"username":"demo-operator","password":"$shell_password","client_ip":"127.0.0.1","email":"operator@example.com"},"jump_proxy_url":"$api","jwt_token":"$jwt","ttl":600,"created_at":"\${now}","user_email":"operator@example.com","target":{"target_id":"$agent_uuid","port":22}}
expect tunnel_status 60
send establish_persistent_tunnel {"agent_uuid":"$agent_uuid","jump_proxy_url":"$api","jump_proxy_tunnel_url":"","jwt_token":"$jwt"}
expect persistent_tunnel_status 60
send prepare_session {"session_id":"demo-persistent-session","protocol":"tcp","jump_proxy_url":"$api","jwt_token":"$jwt","ttl":600,"created_at":"\${now}","user_email":"operator@example.com","target":{"target_id":"$agent_uuid","port":$web_port}}
expect tunnel_status 60
send permanent_tunnel_setup $ptunnel
expect tunnel_status 60
send ipc_status {"include_details":true}
expect ipc_status_response
SCRIPT

echo "== starting the dev agent on $socket"
"$bin/devstack-agent" "$socket" "$work/agent.script" &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done

echo "== starting corvane-tunnels (Ctrl+C to stop)"
mkdir -p "$work/files/notes"
echo "Hello from the agent's drive C" >"$work/files/notes/hello.txt"
CORVANE_IPC_SOCKET="$socket" \
CORVANE_DATA_DIR="$work/data" \
CORVANE_AGENT_UUID="$agent_uuid" \
CORVANE_APPLIANCE_URL="$api" \
CORVANE_AGENT_KEY="$agent_key" \
SSL_CERT_FILE="$ca_dir/ca.pem" \
CORVANE_DEBUG="${CORVANE_DEBUG:-true}" \
CORVANE_FILE_DRIVES="C=$work/files" \
  "$bin/corvane-tunnels" &
tunnels_pid=$!
pids+=($tunnels_pid)

operator_port=$(wait_for_line "$work/jump-proxy.out" 'session demo-session operator=([0-9]+)')
request operator "through the jump proxy and the session's tunnel" "http://127.0.0.1:$operator_port/"

echo "== operator: the session's file browser (drive C is $work/files)"
"$bin/devstack-files" --port "$operator_port" list-drives
"$bin/devstack-files" --port "$operator_port" list C:/notes
"$bin/devstack-files" --port "$operator_port" download C:/notes/hello.txt "$work/hello-copy.txt"
cat "$work/hello-copy.txt"
"$bin/devstack-files" --port "$operator_port" list 'C:/../etc' || echo "(refused, as it should be)"

socks_port=$(wait_for_line "$work/jump-proxy.out" 'session demo-socks5-session operator=([0-9]+)')
request operator "a web session's SOCKS5 proxy" --socks5-hostname "127.0.0.1:$socks_port" "http://localhost:$web_port/"
refused_request "the same proxy refuses a port its allowlist does not name" \
  --socks5-hostname "127.0.0.1:$socks_port" "http://localhost:$api_port/"

webproxy_session_port=$(wait_for_line "$work/jump-proxy.out" 'session demo-web-proxy-session operator=([0-9]+)')
request operator "a web-proxy session: the agent's HTTP forwarder" "http://127.0.0.1:$webproxy_session_port/"
shell_port=$(wait_for_line "$work/jump-proxy.out" 'session demo-shell-session operator=([0-9]+)')
echo "== operator: ssh -p $shell_port demo-operator@127.0.0.1 (a shell-mode session: the agent's built-in SSH server, one-shot password)"
sshpass -p "$shell_password" ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  -o PreferredAuthentications=password -o PubkeyAuthentication=no -o LogLevel=ERROR \
  -p "$shell_port" demo-operator@127.0.0.1 'echo "hello from $(uname -s) through session $TAV_SESSION"; exit 3' ||
  echo "(the remote command exited with code $?)"

persistent_port=$(wait_for_line "$work/jump-proxy.out" 'session demo-persistent-session operator=([0-9]+)')
request operator "a session riding the persistent tunnel" "http://127.0.0.1:$persistent_port/"

webproxy_port=$(wait_for_line "$work/jump-proxy.out" "persistent agent:$agent_uuid streams=[0-9]+ webproxy=([0-9]+)")
request browser "the persistent tunnel's web proxy" -p -x "http://127.0.0.1:$webproxy_port" "http://127.0.0.1:$web_port/"

echo "== starting the permanent tunnel's destination: a second corvane-tunnels with its own dev agent"
dest_socket="$work/dest-agent.sock"
cat >"$work/dest-agent.script" <<SCRIPT
wait-register 60
send establish_persistent_tunnel {"agent_uuid":"$dest_uuid","jump_proxy_url":"$api","jump_proxy_tunnel_url":"","jwt_token":"$jwt"}
expect persistent_tunnel_status 60
send permanent_tunnel_setup $ptunnel
expect tunnel_status 60
SCRIPT
"$bin/devstack-agent" "$dest_socket" "$work/dest-agent.script" >"$work/dest-agent.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$dest_socket" ] && break; sleep 0.1; done
CORVANE_IPC_SOCKET="$dest_socket" \
CORVANE_DATA_DIR="$work/dest-data" \
CORVANE_AGENT_UUID="$dest_uuid" \
CORVANE_APPLIANCE_URL="$api" \
CORVANE_AGENT_KEY="$agent_key" \
SSL_CERT_FILE="$ca_dir/ca.pem" \
CORVANE_DEBUG="${CORVANE_DEBUG:-true}" \
  "$bin/corvane-tunnels" >"$work/dest-tunnels.out" 2>&1 &
pids+=($!)
wait_for_line "$work/dest-agent.out" '("status":"connected")' >/dev/null
echo "== operator: curl --socks5-hostname 127.0.0.1:$ptunnel_port http://127.0.0.1:$web_port/ (the source's permanent tunnel listener)"
for _ in $(seq 60); do
  curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$ptunnel_port" "http://127.0.0.1:$web_port/" 2>/dev/null && break
  sleep 0.5
done
refused_request "the tunnel refuses a target it does not allow" \
  --socks5-hostname "127.0.0.1:$ptunnel_port" "http://127.0.0.1:$api_port/"

if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
  kill -TERM "$tunnels_pid"
fi
wait "$tunnels_pid" && status=0 || status=$?
echo "== corvane-tunnels exited with code $status"
