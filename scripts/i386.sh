#!/usr/bin/env bash
# Makes sure this machine runs 32-bit x86 programs, which the tests of the
# x86 preset are. A kernel built without 32-bit support cannot: there the
# programs run through the user-mode emulator qemu-i386, registered for
# 32-bit x86 executables with the kernel's binfmt_misc (as root).
# It prints which: "native" or "emulated"; anything else goes to stderr, and
# it fails when 32-bit programs cannot be run.
set -euo pipefail
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'int main(void) { return 0; }\n' > "$probe/probe.c"
gcc -m32 "$probe/probe.c" -o "$probe/probe"
binfmt=/proc/sys/fs/binfmt_misc
# The emulator is registered below only where the kernel failed to run the
# probe, and the registration lasts until the kernel restarts.
if [[ ! -e $binfmt/kel-i386 ]] && "$probe/probe" 2>/dev/null; then
  echo native
  exit 0
fi

emulator=$(command -v qemu-i386 || true)
if [[ -z $emulator ]]; then
  echo "32-bit programs do not run here and qemu-i386 is missing (scripts/deps.sh installs it)" >&2
  exit 1
fi
[[ -e $binfmt/register ]] || mount -t binfmt_misc binfmt_misc "$binfmt"
if [[ ! -e $binfmt/kel-i386 ]]; then
  # The ELF header of a 32-bit little-endian x86 executable or PIE; the
  # kernel reads the \x escapes. F: the emulator is opened now, once.
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":kel-i386:M::$magic:$mask:$emulator:F" > "$binfmt/register"
fi
if ! "$probe/probe"; then
  echo "32-bit programs do not run here, not even through $emulator" >&2
  exit 1
fi
echo "32-bit programs run through $emulator on this machine" >&2
echo emulated
