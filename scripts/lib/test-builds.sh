# Sourced by the scripts that test: the build directories they test, all
# under build/test/ and always on the sample image that the tests expect.
# They never touch build/win32 (the demo's, and the one the README tells a
# person to configure, perhaps with a vendor's image) nor any other
# directory a person configured.
test_builds="$root/build/test"
test_win32="$test_builds/win32"
test_host="$test_builds/host"

# configure_and_build DIR [cmake options...]: configures DIR on the sample
# image and builds it; the configure output goes to DIR.configure.log and
# is shown only when it fails.
configure_and_build() {
  local dir=$1; shift
  mkdir -p "$(dirname "$dir")"
  cmake -G Ninja -S "$root" -B "$dir" -DORVA_FIRMWARE_IMAGE= "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
  ninja -C "$dir"
}

# The exe and the host build whose ctest plays the journeys on both players.
build_test_win32() {
  configure_and_build "$test_win32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release
}
build_test_host() {
  # The Wine tests share the demo's template prefix (about 590 MB).
  configure_and_build "$test_host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WIN32_DIR="$test_win32" \
    -DORVA_WINE_CACHE="$root/build/wine-cache"
}
