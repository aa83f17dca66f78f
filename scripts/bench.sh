#!/usr/bin/env bash
# Runs every benchmark binary of the bench build. The yamux benchmarks measure
# HashiCorp's Go implementation next to ours when its peer can be built offline.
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
