#!/usr/bin/env bash
# The demo: a local dev agent and corvane-tunnels connected to it over the agent pipe.
# Ctrl+C stops both; corvane-tunnels logs its shutdown and exits with code 0.
# DEMO_SECONDS=N stops it by itself after N seconds (for unattended runs).
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${DEMO_BIN:-build/release}
work=$(mktemp -d /tmp/corvane-demo.XXXXXX)
socket="$work/agent.sock"

cleanup() {
  [ -n "${tunnels_pid:-}" ] && kill -TERM "$tunnels_pid" 2>/dev/null || true
  [ -n "${tunnels_pid:-}" ] && wait "$tunnels_pid" 2>/dev/null || true
  [ -n "${agent_pid:-}" ] && kill -TERM "$agent_pid" 2>/dev/null || true
  [ -n "${agent_pid:-}" ] && wait "$agent_pid" 2>/dev/null || true
  echo
  echo "== log files in $work/data/logs"
  ls -l "$work/data/logs" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

echo "== starting the dev agent on $socket"
"$bin/devstack-agent" "$socket" tools/devstack/demo.script &
agent_pid=$!
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done

echo "== starting corvane-tunnels (Ctrl+C to stop)"
CORVANE_IPC_SOCKET="$socket" \
CORVANE_DATA_DIR="$work/data" \
CORVANE_AGENT_UUID="${CORVANE_AGENT_UUID:-6f1d1c0e-5a7b-4c4e-9d2a-0b1c2d3e4f50}" \
CORVANE_DEBUG="${CORVANE_DEBUG:-true}" \
  "$bin/corvane-tunnels" &
tunnels_pid=$!

if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
  kill -TERM "$tunnels_pid"
fi
wait "$tunnels_pid" && status=0 || status=$?
echo "== corvane-tunnels exited with code $status"
unset tunnels_pid
