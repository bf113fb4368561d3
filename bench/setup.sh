#!/usr/bin/env bash
# Installs the Debian packages the benchmark needs (the peers' libraries on
# top of the build tools), when missing.
set -euo pipefail
bash "$(dirname "$0")/../scripts/setup.sh" liblmdb-dev libsqlite3-dev "$@"
