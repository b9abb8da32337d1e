#!/usr/bin/env bash
# Builds Pollview and starts it against a simulated 16-channel board whose
# inputs move (KELSIM). With a display it opens the window: press Go to poll.
# Without one it runs Pollview offscreen for a few seconds, polling, writes a
# PNG of its window and prints where.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target pollview pollview_offscreen kelsim
export KELSIM='usb pid=0x8040 rate=clock name=Simulated_16-channel_board
  ch0=sine:4:25:5 ch1=sine:2:40:5 ch2=ramp:0:10:15 ch3=sine:4.5:10:5
  ch4=2.5 ch5=7.5 ch6=sine:1:60:3 ch7=ramp:2:8:30
  ch8=sine:3:5:5 ch9=sine:4.9:31:5 ch10=ramp:0:10:7 ch11=9.9
  ch12=sine:0.5:100:1 ch13=ramp:5:10:20 ch14=sine:2.5:17:7.5 ch15=0.25'
bin=build/default/bin
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$bin/pollview"
fi
echo "No display: Pollview runs offscreen for 5 seconds."
QT_QPA_PLATFORM=offscreen "$bin/pollview_offscreen" 5 "$PWD/build/default/pollview.png"
