#!/usr/bin/env bash
# Installs a build into an empty folder and uses it as README.md tells a user
# to: for each library a small C program built with the README's pkg-config
# line and with its CMake lines (taken from the README as they stand), and
# run; the libraries' files and the names programs record; the platform
# loading libraries by their Windows names from the installed folder; a
# Kelbus program on the simulated machine; the README's program that uses
# Kelbus and Kelguard at once; last, the README's removal of the tree. Fails
# on any missing installed file. The build's list of installed files, which
# the install rewrites, is put back as it was.
# Usage: scripts/install-check.sh [build folder, default build/default]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
work=$(mktemp -d)
manifest=$build/install_manifest.txt
[[ -f $manifest ]] && cp -p "$manifest" "$work/manifest.kept"
restore() {
  if [[ -f $work/manifest.kept ]]; then cp -p "$work/manifest.kept" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig

# The README's line that matches $1.
readme_line() {
  grep -m 1 -E "$1" README.md || { echo "README.md has no line matching $1" >&2; return 1; }
}
pc_line=$(readme_line '^cc my_program\.c .*pkg-config')
find_line=$(readme_line '^find_package\(Kelbus REQUIRED\)')
link_line=$(readme_line '^target_link_libraries\(my_program PRIVATE Kelbus::kelbus\)')
remove_line=$(readme_line '^xargs .*build/default/install_manifest\.txt')

# A library's file, its SONAME link and its link for linking.
check_files() {
  local lib=$1 dir=$prefix/lib
  [[ -f $dir/lib$lib.so.1.0.0 && ! -L $dir/lib$lib.so.1.0.0 && -L $dir/lib$lib.so.1 &&
     -L $dir/lib$lib.so ]] || { echo "lib$lib: files missing in $dir" >&2; ls -l "$dir" >&2; exit 1; }
  local soname
  soname=$(readelf -d "$dir/lib$lib.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == lib$lib.so.1 ]] || { echo "lib$lib: SONAME '$soname'" >&2; exit 1; }
}
check_files kelplatform
[[ -f $prefix/include/kelplatform.h ]] || { echo "kelplatform.h was not installed" >&2; exit 1; }

mapfile -t libraries < "$build/kel_libraries.txt"
for lib in "${libraries[@]}"; do
  package=${lib^}
  header=$prefix/include/$lib.h
  [[ -f $header ]] || { echo "$lib: $header was not installed" >&2; exit 1; }
  check_files "$lib"
  # The first function the header declares: the program takes its address,
  # so the installed library is linked and loaded with it.
  entry=$(sed -n -E 's/^[A-Z]+_API [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p' "$header" | head -n 1)
  [[ -n $entry ]] || { echo "$lib: no function found in $header" >&2; exit 1; }
  dir=$work/$lib
  mkdir -p "$dir/cmake"
  cat > "$dir/my_program.c" <<C
#include <stdint.h>
#include <stdio.h>

#include <$lib.h>
#include <kelplatform.h>

int main(void) {
  void (*volatile entry)(void) = (void (*)(void))$entry;
  printf("$lib $entry %d %u\n", entry != NULL, (unsigned)GetLastError());
  return entry == NULL;
}
C
  # The headers hold to the C standard without a warning.
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include" "$dir/my_program.c"
  # The README's lines, for this library.
  (cd "$dir" && eval "${pc_line//kelbus/$lib}")
  cp "$dir/my_program.c" "$dir/cmake/"
  cat > "$dir/cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(check_$lib LANGUAGES C)
add_executable(my_program my_program.c)
${find_line//Kelbus/$package}
${link_line//Kelbus::kelbus/$package::$lib}
CMAKE
  cmake -S "$dir/cmake" -B "$dir/cmake/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > "$dir/cmake.log"
  cmake --build "$dir/cmake/build" > "$dir/build.log"
  for program in "$dir/my_program" "$dir/cmake/build/my_program"; do
    readelf -d "$program" | grep -q "NEEDED.*\[lib$lib\.so\.1\]" ||
      { echo "$program does not name lib$lib.so.1" >&2; exit 1; }
    out=$("$program")
    [[ $out =~ ^"$lib $entry 1 "[0-9]+$ ]] || { echo "$program printed: $out" >&2; exit 1; }
  done
  echo "$lib: the README's pkg-config and CMake lines build programs that run against the installed tree"
done

# The platform loads libraries by their Windows names from its own folder:
# Romwipe binds Kelbus's close by name, Settings loads Kelport, the
# libraries load the WinUSB stand-in, Uninstall the SetupAPI stand-in.
cat > "$work/by_name.cpp" <<'CPP'
#include <cstdio>

#include "win/module.h"

int main() {
  int missing = 0;
  for (const char* name : {"Kelbus.dll", "Kelguard.dll", "Kelport.dll", "Kelnet.dll", "WinUSB.dll",
                           "SetupAPI.dll"})
    if (LoadLibraryA(name) == nullptr) std::printf("%s: not loaded\n", name), ++missing;
  HMODULE kelbus = LoadLibraryA("Kelbus.dll");
  if (kelbus == nullptr || GetProcAddress(kelbus, "Kelbus_CloseDevice") == nullptr) ++missing;
  std::printf("%s\n", missing == 0 ? "all loaded" : "missing");
  return missing != 0;
}
CPP
c++ -std=c++20 -Iplatform/include "$work/by_name.cpp" -o "$work/by_name" -L"$prefix/lib" \
    -lkelplatform -Wl,-rpath,"$prefix/lib"
out=$("$work/by_name") || { echo "$out" >&2; exit 1; }
echo "kelplatform: libraries load by their Windows names from the installed folder"

# A Kelbus program on the simulated machine: the platform finds the simulator
# and the WinUSB stand-in beside it in the installed folder.
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror kelbus/tests/kelsim_probe.c -o "$work/kelsim_probe" \
   $(pkg-config --cflags --libs kelbus) -Wl,-rpath,"$prefix/lib"
out=$(KELSIM='usb pid=0x8040; usb pid=0x8045 transport=winusb' "$work/kelsim_probe")
expected=$'load: 0 0 2 2\nmask: 0x00000003\npids: 8040 8045'
[[ $out == "$expected" ]] || { echo "installed kelsim_probe printed:"$'\n'"$out" >&2; exit 1; }
echo "kelbus: a program built against the installed tree runs on the simulated machine"

# Kelbus and Kelguard in one program, each loaded by its name and bound by dlsym.
cc -std=c11 -Wall -Werror kelcommon/tests/two_libraries.c -o "$work/two_libraries" \
   -ldl -Wl,-rpath,"$prefix/lib"
KELSIM='usb pid=0x8040 serial=0x40; usb pid=0x8080 serial=0x80' "$work/two_libraries" > "$work/two.log" ||
  { cat "$work/two.log" >&2; exit 1; }
echo "kelbus and kelguard: one program uses both, each loaded with dlopen"

# The README's removal leaves no installed file.
eval "${remove_line//build\/default\/install_manifest.txt/$manifest}"
left=$(find "$prefix" \( -type f -o -type l \) -print)
[[ -z $left ]] || { echo "left after the removal:"$'\n'"$left" >&2; exit 1; }
echo "the README's removal took every installed file away"
