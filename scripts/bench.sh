#!/usr/bin/env bash
# Runs every benchmark binary of the bench build, then the devstack benchmarks: whole
# corvane-tunnels processes behind the devstack jump proxy on loopback. The yamux and
# relay benchmarks measure HashiCorp's Go implementation next to ours when its peer can be
# built offline. BENCH_BIN names another build folder for the devstack benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
if command -v go >/dev/null && [ -d /usr/share/gocode/src/github.com/hashicorp/yamux ]; then
  mkdir -p build/bench/go
  GO111MODULE=off GOPATH=/usr/share/gocode:"$PWD/build/bench/go/gopath" GOCACHE="$PWD/build/bench/go/cache" \
    GOFLAGS= CGO_ENABLED=0 go build -o build/bench/go/yamux_peer tests/yamux/interop/peer.go
  export YAMUX_GO_PEER="$PWD/build/bench/go/yamux_peer"
fi
for b in build/bench/bench/*_bench; do
  echo "== $b"
  "$b" --benchmark_min_time=0.5
done
bin=${BENCH_BIN:-build/bench}
echo "== devstack downloads and idle connections ($bin)"
python3 bench/devstack/throughput_bench.py "$bin"
echo "== SSH: OpenSSH's sshd against a shell-mode session ($bin)"
python3 bench/devstack/ssh_bench.py "$bin"
