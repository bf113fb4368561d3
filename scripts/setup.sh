#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
# clang and libc++ build the container consumers of tests/consumers; acl's
# setfacl sets the ACLs that a save must carry over. The Python module needs
# the interpreter's development files and pybind11, its tests NumPy and
# pytest, its benchmark the lmdb binding. libmosquitto builds kelvo mqtt,
# whose tests start mosquitto brokers, subscribe with the mosquitto clients,
# make TLS certificates with openssl and enter other machines' namespaces
# with util-linux's unshare and nsenter.
packages=(cmake g++ ninja-build libgtest-dev libgmock-dev pkg-config libcli11-dev nlohmann-json3-dev
          clang libc++-14-dev acl python3-dev python3-pybind11 python3-numpy python3-pytest
          python3-lmdb libmosquitto-dev mosquitto mosquitto-clients openssl util-linux "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
# kelvo opcua runs on Node.js (the machine's node, else Debian's nodejs and
# npm) with the npm packages opcua/package-lock.json pins; node's headers
# build its addon (Debian's libnode-dev where node came from Debian).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nodejs npm libnode-dev
fi
opcua="$(dirname "$0")/../opcua"
if ! cmp -s "$opcua/package-lock.json" "$opcua/node_modules/.kelvo-installed-lock" 2>/dev/null; then
  (cd "$opcua" && flock /tmp/kelvo-npm.lock npm ci --no-audit --no-fund --loglevel=error &&
   cp package-lock.json node_modules/.kelvo-installed-lock)
fi
