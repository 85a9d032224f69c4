#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds Q9 in build/ and runs it once.
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build zlib1g-dev libgtest-dev libgmock-dev
          clang libclang-rt-14-dev
          zip unzip 7zip libarchive-tools lhasa jlha-utils arj arc nomarch unar unrar-free gzip xz-utils time tar python3
          dpkg-dev lintian bash-completion man-db groff-base pkg-config ccache)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${missing[@]}" </dev/null
fi

. ./ccache.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j"$(nproc)"
if [ "${1:-}" != "--no-run" ]; then
  ./build/q9 h || true
fi
