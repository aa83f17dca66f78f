#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent: it
# asks apt only for what is missing, so a second run costs a dpkg query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libboost-system1.81-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev libfmt-dev
  libre2-dev libc-ares-dev libssh-dev openssh-client openssh-server sshpass tmux python3-paramiko
  googletest libgtest-dev libgmock-dev libbenchmark-dev linux-perf
  python3 python3-websockets curl openssl ca-certificates tinyproxy dante-server microsocks
  golang-go golang-github-hashicorp-yamux-dev clang-14 libclang-rt-14-dev
  krb5-kdc krb5-admin-server krb5-user krb5-k5tls
  clang-format clang-tidy
  g++-mingw-w64-x86-64-posix wine64 python3-six
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
