#!/usr/bin/env bash
# Builds everything with one preset (default, asan, tsan or x86) and runs all
# tests.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/deps.sh
cmake --preset "$preset" -DBUILD_TESTING=ON
cmake --build --preset "$preset"
skip=()
if [[ $preset == x86 ]] && [[ $(bash scripts/i386.sh) == emulated ]]; then
  # These tell a sleeping thread by the system call it is in, read from
  # /proc, where the emulator's threads show the host's call numbers.
  skip=(-E '^(kelplatform\.SyncEvent\.AutoResetReleasesExactlyOneSleeperPerSet|kelplatform\.SyncEvent\.ManualResetReleasesEverySleeperAndStaysSet|kelplatform\.SyncSemaphore\.ReleaseOfKWakesKSleepers|kelplatform\.SyncTimeouts\.ATimedWaitIsEndedBySignalNotByItsTimeout|kelnet\.KelnetConnect\.InterruptedConnectIsAwaitedNotStartedAgain)$')
fi
ctest --preset "$preset" "${skip[@]}"
