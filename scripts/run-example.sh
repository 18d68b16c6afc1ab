#!/usr/bin/env bash
# Builds the library and runs the example application.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qv_ensure_packages "${QV_BASE_PACKAGES[@]}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target qv_example qv_linux_aarch64 qv_linux_aarch64_cdecl
./build/release/qv_example "$@"
