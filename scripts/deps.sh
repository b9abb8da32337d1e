#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (Debian 12, root).
# g++-multilib and googletest's sources: the 32-bit build (preset x86);
# qemu-user: its tests where the kernel runs no 32-bit programs
# (scripts/i386.sh); pkgconf: the check of the installed tree.
set -euo pipefail
packages=(cmake ninja-build g++ binutils libgtest-dev libgmock-dev libbenchmark-dev
          qt6-base-dev qt6-qpa-plugins libjpeg-dev fonts-dejavu-core
          g++-multilib googletest qemu-user pkgconf)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
