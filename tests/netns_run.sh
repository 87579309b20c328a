#!/bin/sh
# Runs a test command in a network namespace of its own with only lo, up and
# carrying multicast, so that the unit tests' fixed loopback addresses and
# ports never meet another test run on the same machine. A normal user gets
# a user namespace in which it is root, where the system allows that.
set -e
if [ "${ORVA_TEST_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec env ORVA_TEST_NETNS=1 unshare --net --fork -- "$0" "$@"
  fi
  exec env ORVA_TEST_NETNS=1 unshare --map-root-user --net --fork -- "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
exec "$@"
