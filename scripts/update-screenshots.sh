#!/usr/bin/env bash
# Regenerates the README's screenshots (docs/screens/) from the real exe
# under Wine: the standard Upgrade journey and the recovery dialog, played
# by the robot against the simulated device. The pictures are the same on
# every run: the exe embeds the sample image, the device holds its
# acknowledgement of block 64 while the robot photographs the uploading
# dialog, and the connecting dialog (105), whose bar moves with the clock,
# is not published.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh
# The test command's exe, on the sample image whatever build/win32 holds.
. scripts/lib/test-builds.sh
build_test_win32
out=$root/build/screenshots
rm -rf "$out"
for journey in upgrade_with_password recovery_serial_upper; do
  python3 tests/run_scenario.py --player wine --exe "$test_win32/orva_upgrade.exe" \
    --out "$out/$journey" "tests/scenarios/$journey.scn"
done
mkdir -p docs/screens
rm -f docs/screens/*.png
# One picture per dialog, named by its template id.
for shot in "$out"/upgrade_with_password/screens/*.png "$out"/recovery_serial_upper/screens/*.png; do
  name=$(basename "$shot" .png)
  id=${name#*-}
  [ "$id" = 105 ] && continue
  [ -f "docs/screens/$id.png" ] || cp "$shot" "docs/screens/$id.png"
done
ls docs/screens
