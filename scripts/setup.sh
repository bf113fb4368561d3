#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
# clang and libc++ build the container consumers of tests/consumers; acl's
# setfacl sets the ACLs that a save must carry over. The Python module needs
# the interpreter's development files and pybind11, its tests NumPy and
# pytest, its benchmark the lmdb binding. libmosquitto builds kelvo mqtt,
# whose tests start mosquitto brokers, subscribe with the mosquitto clients,
# make TLS certificates with openssl and enter other machines' namespaces
# with util-linux's unshare and nsenter; nats-server is their broker that
# speaks MQTT 3.1.1 only, paho-mqtt and MQTT.js (npm, tests/mqtt/js) their
# clients nobody here wrote.
packages=(cmake g++ ninja-build libgtest-dev libgmock-dev pkg-config libcli11-dev nlohmann-json3-dev
          clang libc++-14-dev acl python3-dev python3-pybind11 python3-numpy python3-pytest
          python3-lmdb libmosquitto-dev mosquitto mosquitto-clients openssl util-linux
          nats-server python3-paho-mqtt "$@")
# Node.js and npm from Debian, unless another install of them is there.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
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

# MQTT.js for the bridge's tests, as its lock file pins it.
js="$(cd "$(dirname "$0")/.." && pwd)/tests/mqtt/js"
if [ ! -f "$js/node_modules/.package-lock.json" ] ||
   [ "$js/package-lock.json" -nt "$js/node_modules/.package-lock.json" ]; then
  (cd "$js" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
