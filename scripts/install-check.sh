#!/usr/bin/env bash
# Installs a build into an empty folder and uses it as README.md tells a user
# to: for each library a small C program built with the README's pkg-config
# line and with its CMake lines (taken from the README as they stand), and
# run; the libraries' files and the names programs record; the platform
# loading libraries by their Windows names from the installed folder; a
# Kelbus program on the simulated machine; the README's program that uses
# Kelbus and Kelguard at once. Then the same tree as a runtime package holds
# it, without the development links (lib*.so), headers, pkg-config and CMake
# files: the programs built before still start and the libraries still load
# by name. Then the README's removal of the tree, and the README's lines that
# start the window programs: each runs offscreen to its end or says that it
# needs a display. Last, a second build of the libraries and programs that
# installs them into lib64: the programs find their libraries there, and the
# build's uninstall target removes the tree. Fails on any missing installed
# file. The build's list of installed files, which the install rewrites, is
# put back as it was.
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

# The README's line that matches $1.
readme_line() {
  grep -m 1 -E "$1" README.md || { echo "README.md has no line matching $1" >&2; return 1; }
}
pc_line=$(readme_line '^cc my_program\.c .*pkg-config')
find_line=$(readme_line '^find_package\(Kelbus REQUIRED\)')
link_line=$(readme_line '^target_link_libraries\(my_program PRIVATE Kelbus::kelbus\)')
remove_line=$(readme_line '^xargs .*build/default/install_manifest\.txt')

# The library folder a build installs into (lib, lib64, ...).
libdir_of() { sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$1/CMakeCache.txt"; }

# Every program and library of the tree $1 finds the libraries it needs.
check_loads() {
  local file out
  for file in "$1"/bin/* "$1/$2"/lib*.so*; do
    [[ -L $file ]] && continue
    out=$(ldd "$file" 2>&1) || { echo "ldd $file: $out" >&2; exit 1; }
    if grep -q 'not found' <<< "$out"; then
      echo "$file does not find its libraries:"$'\n'"$out" >&2
      exit 1
    fi
  done
}

# A library's file, its SONAME link and its link for linking, in $dir.
check_files() {
  local lib=$1
  [[ -f $dir/lib$lib.so.1.0.0 && ! -L $dir/lib$lib.so.1.0.0 && -L $dir/lib$lib.so.1 &&
     -L $dir/lib$lib.so ]] || { echo "lib$lib: files missing in $dir" >&2; ls -l "$dir" >&2; exit 1; }
  local soname
  soname=$(readelf -d "$dir/lib$lib.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == lib$lib.so.1 ]] || { echo "lib$lib: SONAME '$soname'" >&2; exit 1; }
}

# The README's pkg-config line for library $1, run in folder $2: the program
# records the library folder itself, so it starts while the tree lasts.
build_with_pkg_config() {
  (cd "$2" && eval "${pc_line//kelbus/$1}")
  local runpath
  runpath=$(readelf -d "$2/my_program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [[ $runpath == "$(realpath "$dir")" ]] ||
    { echo "$2/my_program records '$runpath', not the library folder $dir" >&2; exit 1; }
}

prefix=$work/prefix
libdir=$(libdir_of "$build")
dir=$prefix/$libdir
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
export PKG_CONFIG_PATH=$dir/pkgconfig

check_files kelplatform
[[ -f $prefix/include/kelplatform.h ]] || { echo "kelplatform.h was not installed" >&2; exit 1; }

mapfile -t libraries < "$build/kel_libraries.txt"
programs=()
for lib in "${libraries[@]}"; do
  package=${lib^}
  header=$prefix/include/$lib.h
  [[ -f $header ]] || { echo "$lib: $header was not installed" >&2; exit 1; }
  check_files "$lib"
  # The first function the header declares: the program takes its address,
  # so the installed library is linked and loaded with it.
  entry=$(sed -n -E 's/^[A-Z]+_API [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p' "$header" | head -n 1)
  [[ -n $entry ]] || { echo "$lib: no function found in $header" >&2; exit 1; }
  out_dir=$work/$lib
  mkdir -p "$out_dir/cmake"
  cat > "$out_dir/my_program.c" <<C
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
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include" "$out_dir/my_program.c"
  # The README's lines, for this library.
  build_with_pkg_config "$lib" "$out_dir"
  cp "$out_dir/my_program.c" "$out_dir/cmake/"
  cat > "$out_dir/cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(check_$lib LANGUAGES C)
add_executable(my_program my_program.c)
${find_line//Kelbus/$package}
${link_line//Kelbus::kelbus/$package::$lib}
CMAKE
  cmake -S "$out_dir/cmake" -B "$out_dir/cmake/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > "$out_dir/cmake.log"
  cmake --build "$out_dir/cmake/build" > "$out_dir/build.log"
  for program in "$out_dir/my_program" "$out_dir/cmake/build/my_program"; do
    readelf -d "$program" | grep -q "NEEDED.*\[lib$lib\.so\.1\]" ||
      { echo "$program does not name lib$lib.so.1" >&2; exit 1; }
    programs+=("$lib $entry:$program")
  done
done

# Runs each program built above: it prints its library's first function.
run_programs() {
  local item program out
  for item in "${programs[@]}"; do
    program=${item#*:}
    out=$("$program")
    [[ $out =~ ^"${item%%:*} 1 "[0-9]+$ ]] || { echo "$program printed: $out" >&2; exit 1; }
  done
}
run_programs
echo "the README's pkg-config and CMake lines build programs that run against the installed tree"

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
c++ -std=c++20 -Iplatform/include "$work/by_name.cpp" -o "$work/by_name" -L"$dir" \
    -lkelplatform -Wl,-rpath,"$dir"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror kelbus/tests/kelsim_probe.c -o "$work/kelsim_probe" \
   $(pkg-config --cflags --libs kelbus) -Wl,-rpath,"$dir"
cc -std=c11 -Wall -Werror kelcommon/tests/two_libraries.c -o "$work/two_libraries" \
   -ldl -Wl,-rpath,"$dir"

by_name() {
  local out
  out=$("$work/by_name") || { echo "$out" >&2; exit 1; }
}
# A Kelbus program on the simulated machine: the platform finds the simulator
# and the WinUSB stand-in beside it in the installed folder.
kelsim_probe() {
  local out expected=$'load: 0 0 2 2\nmask: 0x00000003\npids: 8040 8045'
  out=$(KELSIM='usb pid=0x8040; usb pid=0x8045 transport=winusb' "$work/kelsim_probe")
  [[ $out == "$expected" ]] || { echo "installed kelsim_probe printed:"$'\n'"$out" >&2; exit 1; }
}
# Kelbus and Kelguard in one program, each loaded by its name and bound by dlsym.
two_libraries() {
  KELSIM='usb pid=0x8040 serial=0x40; usb pid=0x8080 serial=0x80' "$work/two_libraries" > "$work/two.log" ||
    { cat "$work/two.log" >&2; exit 1; }
}
by_name
echo "kelplatform: libraries load by their Windows names from the installed folder"
kelsim_probe
echo "kelbus: a program built against the installed tree runs on the simulated machine"
two_libraries
echo "kelbus and kelguard: one program uses both, each loaded with dlopen"

# What a runtime package holds: no link for linking, no header, no pkg-config
# or CMake file.
find "$dir" -maxdepth 1 -name 'lib*.so' -type l -delete
rm -rf "$prefix/include" "$dir/pkgconfig" "$dir/cmake"
check_loads "$prefix" "$libdir"
run_programs
by_name
kelsim_probe
two_libraries
echo "without the development files the programs start and the libraries load by name"

# The README's removal leaves no installed file.
eval "${remove_line//build\/default\/install_manifest.txt/$manifest}"
left=$(find "$prefix" \( -type f -o -type l \) -print)
[[ -z $left ]] || { echo "left after the removal:"$'\n'"$left" >&2; exit 1; }
echo "the README's removal took every installed file away"

# The README's lines that start a window program, in its sh blocks: each
# runs offscreen to its end, from the top of the repository (with this build
# for build/default), or says that it needs a display.
readme_programs() {
  local in_sh=0 line cmd assign re seen=()
  assign="[A-Za-z_][A-Za-z0-9_]*=('[^']*'|\"[^\"]*\"|[^[:space:]'\"]*)"
  re="^(${assign}[[:space:]]+)*([^[:space:]]+)"
  local rel
  rel=$(realpath --relative-to=. "$build")
  while IFS= read -r line; do
    line=${line#"${line%%[![:space:]]*}"}
    if [[ $line == '```'* ]]; then
      [[ $line == '```sh' ]] && in_sh=1 || in_sh=0
      continue
    fi
    (( in_sh )) && [[ $line =~ $re ]] || continue
    cmd=${BASH_REMATCH[3]##*/}
    [[ $cmd =~ ^(pollview|streamview|trimset|romwipe|settings)(_offscreen)?$|uninstall$ ]] || continue
    seen+=("${cmd%_offscreen}")
    if [[ $line == *'# needs a display' ]]; then
      continue
    fi
    if [[ $line != *QT_QPA_PLATFORM=offscreen* ]]; then
      echo "README.md starts $cmd without a display and does not say it needs one: $line" >&2
      exit 1
    fi
    echo "running: $line"
    timeout 600 bash -c "${line//build\/default/$rel}" > "$work/line.log" 2>&1 ||
      { echo "README.md's line failed ($?): $line" >&2; cat "$work/line.log" >&2; exit 1; }
  done < README.md
  for cmd in pollview streamview trimset romwipe settings uninstall; do
    [[ " ${seen[*]} " == *"$cmd "* ]] ||
      { echo "README.md has no line that starts $cmd" >&2; exit 1; }
  done
}
readme_programs
echo "the README's program lines run offscreen to their end or say that they need a display"

# Another library folder: a build of the libraries and programs alone (no
# tests, no benchmarks, no optimisation, to keep it short) that installs
# into lib64. Its programs find the libraries there, the README's pkg-config
# line builds a program that runs on the simulated machine, and the build's
# uninstall target removes the tree.
lib64_build=$work/lib64-build
cmake -S . -B "$lib64_build" -G Ninja -DCMAKE_BUILD_TYPE= -DBUILD_TESTING=OFF -DKEL_BENCH=OFF \
      -DCMAKE_INSTALL_LIBDIR=lib64 > "$work/lib64.log"
cmake --build "$lib64_build" >> "$work/lib64.log" || { tail -n 50 "$work/lib64.log" >&2; exit 1; }
prefix=$work/prefix64
dir=$prefix/lib64
cmake --install "$lib64_build" --prefix "$prefix" > "$work/install64.log"
[[ ! -e $prefix/lib ]] || { echo "the lib64 build installed into $prefix/lib" >&2; exit 1; }
check_loads "$prefix" lib64
export PKG_CONFIG_PATH=$dir/pkgconfig
mkdir -p "$work/lib64-program"
cp kelbus/tests/kelsim_probe.c "$work/lib64-program/my_program.c"
build_with_pkg_config kelbus "$work/lib64-program"
out=$(KELSIM='usb pid=0x8040; usb pid=0x8045 transport=winusb' "$work/lib64-program/my_program")
[[ $out == $'load: 0 0 2 2\nmask: 0x00000003\npids: 8040 8045' ]] ||
  { echo "a program built against the lib64 tree printed:"$'\n'"$out" >&2; exit 1; }
echo "lib64: the installed programs find their libraries, and so does the README's pkg-config line"
cmake --build "$lib64_build" --target uninstall > "$work/uninstall.log"
left=$(find "$prefix" \( -type f -o -type l \) -print)
[[ -z $left ]] || { echo "left after the uninstall target:"$'\n'"$left" >&2; exit 1; }
grep -q 'installed files removed' "$work/uninstall.log" ||
  { echo "the uninstall target said:" >&2; cat "$work/uninstall.log" >&2; exit 1; }
echo "the uninstall target removed every installed file"
