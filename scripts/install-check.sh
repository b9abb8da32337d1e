#!/usr/bin/env bash
# Installs a build into an empty folder and builds a small C program against
# each library there, once through pkg-config and once through its CMake
# package, and runs it; then runs a Kelbus program built against the
# installed tree on the simulated machine, which the installed platform
# loads from its own folder. Fails on any missing installed file.
# Usage: scripts/install-check.sh [build folder, default build/default]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig

mapfile -t libraries < "$build/kel_libraries.txt"
for lib in "${libraries[@]}"; do
  package=${lib^}
  header=$prefix/include/$lib.h
  [[ -f $header ]] || { echo "$lib: $header was not installed" >&2; exit 1; }
  # The first function the header declares: the program takes its address,
  # so the installed library is linked and loaded with it.
  entry=$(sed -n -E 's/^[A-Z]+_API [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p' "$header" | head -n 1)
  [[ -n $entry ]] || { echo "$lib: no function found in $header" >&2; exit 1; }
  dir=$work/$lib
  mkdir -p "$dir"
  cat > "$dir/check.c" <<C
#include <stdint.h>
#include <stdio.h>

#include <$lib.h>

uint32_t GetLastError(void); /* libkelplatform.so */

int main(void) {
  void (*volatile entry)(void) = (void (*)(void))$entry;
  printf("$lib $entry %d %u\n", entry != NULL, (unsigned)GetLastError());
  return entry == NULL;
}
C
  cat > "$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(check_$lib LANGUAGES C)
find_package($package 1.0 REQUIRED)
add_executable(check check.c)
target_link_libraries(check PRIVATE $package::$lib)
CMAKE
  flags=(-std=c11 -Wall -Wextra -Wpedantic -Werror)
  # shellcheck disable=SC2046
  cc "${flags[@]}" "$dir/check.c" -o "$dir/check_pc" $(pkg-config --cflags --libs "$lib") \
     -Wl,-rpath,"$(pkg-config --variable=libdir "$lib")"
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_FLAGS="${flags[*]}" > "$dir/cmake.log"
  cmake --build "$dir/build" > "$dir/build.log"
  for program in "$dir/check_pc" "$dir/build/check"; do
    out=$("$program")
    [[ $out =~ ^"$lib $entry 1 "[0-9]+$ ]] || { echo "$program printed: $out" >&2; exit 1; }
  done
  echo "$lib: pkg-config and find_package($package) build and run against the installed tree"
done

# A Kelbus program on the simulated machine: the platform finds the simulator
# and the WinUSB stand-in beside it in the installed folder.
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror kelbus/tests/kelsim_probe.c -o "$work/kelsim_probe" \
   $(pkg-config --cflags --libs kelbus) -Wl,-rpath,"$prefix/lib"
out=$(KELSIM='usb pid=0x8040; usb pid=0x8045 transport=winusb' "$work/kelsim_probe")
expected=$'load: 0 0 2 2\nmask: 0x00000003\npids: 8040 8045'
[[ $out == "$expected" ]] || { echo "installed kelsim_probe printed:"$'\n'"$out" >&2; exit 1; }
echo "kelbus: a program built against the installed tree runs on the simulated machine"
