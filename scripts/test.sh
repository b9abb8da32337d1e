#!/usr/bin/env bash
# Builds everything with one preset (default, asan, tsan or x86) and runs all
# tests.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/deps.sh
skip=()
# The 32-bit build runs its test programs (GoogleTest's test discovery), so
# this machine must run 32-bit programs before the build starts.
if [[ $preset == x86 ]] && [[ $(bash scripts/i386.sh) == emulated ]]; then
  # These tell a sleeping thread by the system call it is in, read from
  # /proc, where the emulator's threads show the host's call numbers.
  skip=(-E '^(kelplatform\.SyncEvent\.AutoResetReleasesExactlyOneSleeperPerSet|kelplatform\.SyncEvent\.ManualResetReleasesEverySleeperAndStaysSet|kelplatform\.SyncSemaphore\.ReleaseOfKWakesKSleepers|kelplatform\.SyncTimeouts\.ATimedWaitIsEndedBySignalNotByItsTimeout|kelplatform\.SyncTimeouts\.AWakeWithoutTheObjectDoesNotEndTheWait|kelplatform\.SyncTimeouts\.AWaiterWokenPastItsTimeOutTakesTheObjectThatCame|kelnet\.KelnetConnect\.InterruptedConnectIsAwaitedNotStartedAgain)$')
fi
cmake --preset "$preset" -DBUILD_TESTING=ON
cmake --build --preset "$preset"
ctest --preset "$preset" "${skip[@]}"
