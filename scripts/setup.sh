#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
# clang and libc++ build the container consumers of tests/consumers; acl's
# setfacl sets the ACLs that a save must carry over. The Python module needs
# the interpreter's development files and pybind11, its tests NumPy and
# pytest (and pandas, which the module takes when it is there), its
# benchmark the lmdb binding. libmosquitto builds kelvo mqtt,
# whose tests start mosquitto brokers, subscribe with the mosquitto clients,
# make TLS certificates with openssl and enter other machines' namespaces
# with util-linux's unshare and nsenter. kelvo serve is built on Debian's
# cpp-httplib (with OpenSSL's headers for its TLS server); its tests talk to
# it with curl, prometheus (and promtool) and chromium, driven by
# puppeteer-core from npm (tests/serve/browser, pinned in its lock file).
# nats-server is the bridge tests' broker that speaks MQTT 3.1.1 only,
# paho-mqtt and MQTT.js (npm, tests/mqtt/js) their clients nobody here wrote.
packages=(cmake g++ ninja-build libgtest-dev libgmock-dev pkg-config libcli11-dev nlohmann-json3-dev
          clang libc++-14-dev acl python3-dev python3-pybind11 python3-numpy python3-pytest
          python3-lmdb python3-pandas libmosquitto-dev mosquitto mosquitto-clients openssl util-linux
          libcpp-httplib-dev libssl-dev curl prometheus chromium nodejs nats-server
          python3-paho-mqtt "$@")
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
# Node.js runs kelvo opcua and the browser test: the machine's node, else
# Debian's nodejs and npm (npm comes with some builds of nodejs and apart
# with Debian's); node's headers build the OPC UA addon (Debian's
# libnode-dev where node came from Debian).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nodejs npm libnode-dev
fi
# The npm packages each folder's lock file pins, installed again whenever
# the lock file changed.
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in "$root/opcua" "$root/tests/serve/browser" "$root/tests/mqtt/js"; do
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.kelvo-installed-lock" 2>/dev/null; then
    (cd "$dir" && flock /tmp/kelvo-npm.lock npm ci --no-audit --no-fund --loglevel=error &&
     cp package-lock.json node_modules/.kelvo-installed-lock)
  fi
done
