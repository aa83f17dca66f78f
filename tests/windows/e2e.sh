#!/usr/bin/env bash
# The Windows program end to end: corvane-tunnels.exe and the devstack agent (Windows
# builds, over a real named pipe) under Wine, the devstack jump proxy on Linux; curl on
# Linux fetches a page through the program's TCP session and the devstack file client
# downloads a file through its file service; then the program stops cleanly with code 0.
#
# Usage: tests/windows/e2e.sh LINUX_BUILD WINDOWS_BUILD
# LINUX_BUILD holds devstack-jump-proxy and devstack-files; WINDOWS_BUILD holds
# corvane-tunnels.exe, devstack-agent.exe, devstack-trust-root.exe and the development CA
# compiled into the first. The program checks each session with the devstack's appliance
# API, which it trusts as a Windows host does: through the system store, where
# devstack-trust-root.exe puts the development CA.
set -euo pipefail
linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
export WINEPREFIX="$win/wine-prefix-e2e" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
[ -d "$WINEPREFIX/drive_c/windows" ] || "$wine" cmd /c exit >/dev/null 2>&1 || true

work=$(mktemp -d /tmp/corvane-windows-e2e.XXXXXX)
windows_path() { echo "Z:${1//\//\\}"; }
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  for log in "$work"/*.out; do
    echo "== $log" >&2
    tail -n 40 "$log" >&2
  done
  exit 1
}
# Waits up to $3 seconds (default 60) for a line matching $2 in file $1 and prints its
# first match group.
wait_for_line() {
  local tries=$((${3:-60} * 10))
  for _ in $(seq "$tries"); do
    if line=$(grep -m1 -oE "$2" "$1" 2>/dev/null); then
      echo "$line" | sed -E "s/$2/\1/"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

echo "== the version line"
version=$(timeout 120 "$wine" "$win/corvane-tunnels.exe" -version | tr -d '\r')
[[ $version =~ ^Corvane\ Tunnels\ v[0-9.]+\ \(build:\ [0-9a-f]+\)$ ]] || fail "unexpected version line: $version"
echo "$version"

echo "== the development CA into the machine's ROOT store"
timeout 120 "$wine" "$win/devstack-trust-root.exe" "$(windows_path "$win/devstack-ca/ca.pem")" ||
  fail "the development CA was not added to the ROOT store"

jwt="e2e-session-jwt"
agent_key="e2e-agent-key-$$-$RANDOM"
agent_uuid="6f1d1c0e-5a7b-4c4e-9d2a-0b1c2d3e4f50"
"$linux/devstack-jump-proxy" --ca-cert "$win/devstack-ca/ca.pem" --ca-key "$win/devstack-ca/ca.key" --jwt "$jwt" \
  --appliance-key "$agent_key" >"$work/jump-proxy.out" 2>&1 &
pids+=($!)
api_port=$(wait_for_line "$work/jump-proxy.out" 'listening api=([0-9]+)') || fail "the jump proxy did not start"

mkdir -p "$work/www"
echo "page served behind the Windows program" >"$work/www/index.html"
web_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$work/www" >"$work/web.out" 2>&1 &
pids+=($!)

pipe="\\\\.\\pipe\\corvane-e2e-$$"
cat >"$work/agent.script" <<SCRIPT
wait-register 180
send prepare_session {"session_id":"e2e-session","protocol":"tcp","jump_proxy_url":"https://127.0.0.1:$api_port","jwt_token":"$jwt","ttl":600,"created_at":"\${now}","user_email":"operator@example.com","target":{"target_id":"$agent_uuid","port":$web_port}}
expect tunnel_status 120
SCRIPT
"$wine" "$win/devstack-agent.exe" "$pipe" "$(windows_path "$work/agent.script")" >"$work/agent.out" 2>&1 &
pids+=($!)
wait_for_line "$work/agent.out" '(listening) on' 120 >/dev/null || fail "the agent did not listen on $pipe"

files="$WINEPREFIX/drive_c/corvane-e2e"
mkdir -p "$files"
head -c 300000 /dev/urandom >"$files/payload.bin"
CORVANE_IPC_SOCKET="$pipe" CORVANE_DATA_DIR="$(windows_path "$work/data")" CORVANE_AGENT_UUID="$agent_uuid" \
  CORVANE_APPLIANCE_URL="https://127.0.0.1:$api_port" CORVANE_AGENT_KEY="$agent_key" \
  "$wine" "$win/corvane-tunnels.exe" >"$work/tunnels.out" 2>&1 &
tunnels=$!
pids+=($tunnels)

operator_port=$(wait_for_line "$work/jump-proxy.out" 'session e2e-session operator=([0-9]+)' 180) ||
  fail "no session reached the jump proxy"
echo "== curl through the session (operator port $operator_port)"
page=$(curl -sS --max-time 60 "http://127.0.0.1:$operator_port/") || fail "curl through the session failed"
[ "$page" = "page served behind the Windows program" ] || fail "unexpected page: $page"

echo "== a download through the file service"
"$linux/devstack-files" --port "$operator_port" download C:/corvane-e2e/payload.bin "$work/payload.copy" >"$work/files.out" 2>&1 ||
  fail "the download failed"
cmp "$files/payload.bin" "$work/payload.copy" || fail "the downloaded file differs"

echo "== a clean stop"
kill -INT "$tunnels"
for _ in $(seq 300); do kill -0 "$tunnels" 2>/dev/null || break; sleep 0.1; done
kill -0 "$tunnels" 2>/dev/null && fail "corvane-tunnels.exe did not stop within 30 s of the interrupt"
status=0
wait "$tunnels" || status=$?
[ "$status" -eq 0 ] || fail "corvane-tunnels.exe exited with code $status"
echo "passed"
