#!/usr/bin/env bash
# The wizard in one command: installs what is missing, builds the win32 exe
# (build/win32) and runs it under Wine against the simulated device, in a
# network namespace of its own. With DISPLAY set the dialogs appear on that
# display for you to click through (device 127.0.0.30, password printed
# below; PC addresses 127.0.0.10 and 127.0.0.20); without it the robot plays
# the standard Upgrade journey on a virtual screen. Either way it ends by
# printing the dialogs, messages, exit code, the image the device received
# and where the screenshots are, and exits with the wizard's exit code.
#
#   scripts/run-demo.sh [--recover]
#
# --recover: the device waits in its recovery loader and the journey is
# Recover (serial number printed below) instead of Upgrade.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=()
for arg in "$@"; do
  case "$arg" in
    --recover) mode=(--recover) ;;
    *) echo "usage: scripts/run-demo.sh [--recover]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh

mkdir -p build
if [ ! -f build/win32/build.ninja ]; then
  cmake -G Ninja -S "$root" -B build/win32 \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release > build/win32.configure.log 2>&1 \
    || { cat build/win32.configure.log; exit 1; }
fi
ninja -C build/win32 orva_upgrade.exe orva_robot.exe

# A normal user needs unprivileged user namespaces for the box.
if [ "$(id -u)" -ne 0 ] && ! unshare --user --map-root-user --net true 2>/dev/null; then
  echo "run-demo: this system does not allow unprivileged user namespaces; run as root" >&2
  exit 1
fi

# Each run leaves its transcript, screenshots and log in a folder of its
# own; the newest few are kept.
keep_runs=5
mkdir -p build/demo
old_runs=$(find build/demo -mindepth 1 -maxdepth 1 -type d \
             -regextype posix-extended -regex '.*/[0-9]{8}-[0-9]{6}' | sort)
excess=$(( $(printf '%s\n' "$old_runs" | grep -c . || true) - (keep_runs - 1) ))
if [ "$excess" -gt 0 ]; then
  printf '%s\n' "$old_runs" | head -n "$excess" | xargs -r rm -rf --
fi
out="$root/build/demo/$(date +%Y%m%d-%H%M%S)"
export ORVA_WINE_CACHE="${ORVA_WINE_CACHE:-$root/build/wine-cache}"
args=(--exe build/win32/orva_upgrade.exe --out "$out" "${mode[@]}")
if [ -n "${DISPLAY:-}" ]; then
  case "$DISPLAY" in
    :*|unix:*) ;;
    *) echo "run-demo: DISPLAY=$DISPLAY is not a local display; the box has only lo" \
            "(use a local X server, or unset DISPLAY for the robot)" >&2; exit 1 ;;
  esac
  args+=(--display "$DISPLAY")
fi
exec python3 tests/wine/demo.py "${args[@]}"
