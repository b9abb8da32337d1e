#!/usr/bin/env bash
# Builds the libraries and installs them under /usr/local.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default -DBUILD_TESTING=OFF
cmake --build --preset default
cmake --install build/default
ldconfig
