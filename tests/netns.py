"""Network namespaces for the tests: the unshare and nsenter commands and
the set-up of lo that every namespace of the tests gets (the scenario
runner, the Wine box, and as a command the unit tests under ctest), so
that their fixed loopback addresses, ports and the recovery group never
meet anything else on the machine.

A normal user gets a user namespace in which it is root (where the system
allows that), so that it may set up lo, bind ports 69 and 80 and mount.
"""
import os
import subprocess
import sys

# lo up and carrying multicast, with the route for the groups, so that
# Recover mode's group datagrams reach a device on lo and come back.
LOOPBACK_COMMANDS = ["ip link set lo up", "ip link set lo multicast on"]
MULTICAST_ROUTE = "ip route add 224.0.0.0/4 dev lo"


def unshare_command(namespaces, kill_child=True):
    """The unshare command for new namespaces (for example ["--net"])."""
    command = ["unshare"] + namespaces + ["--fork"]
    if kill_child:
        command.append("--kill-child")
    if os.geteuid() != 0:
        command.insert(1, "--map-root-user")
    return command


def nsenter_command(pid, namespaces=("--net", "--uts", "--mount")):
    """The nsenter command that joins the namespaces of process pid."""
    command = ["nsenter", "--target", str(pid)]
    if os.geteuid() != 0:
        # The user namespace denies setgroups, which nsenter would call to
        # take the namespace's root identity: keep our own instead (it maps
        # to root inside all the same).
        command += ["--user", "--preserve-credentials"]
    return command + list(namespaces) + ["--"]


def set_up_loopback():
    """Inside a new namespace: lo as every test namespace has it."""
    for command in LOOPBACK_COMMANDS + [MULTICAST_ROUTE]:
        subprocess.run(command.split(), check=True, timeout=30)


def rerun_in_namespace(marker="ORVA_TEST_NETNS"):
    """Runs this script again in a new network namespace with lo set up,
    and ends with its exit code; returns at once in the namespace itself
    (where the environment variable `marker` is 1)."""
    if os.environ.get(marker) == "1":
        set_up_loopback()
        return
    env = dict(os.environ, **{marker: "1"})
    code = subprocess.call(unshare_command(["--net"], kill_child=False)
                           + [sys.executable] + sys.argv, env=env)
    sys.exit(code)


def main(argv):
    """netns.py run -- COMMAND [ARG...]: the command in a network namespace
    of its own (ctest runs the unit tests and the real-client test so)."""
    if len(argv) < 4 or argv[1] != "run" or argv[2] != "--":
        print("usage: netns.py run -- COMMAND [ARG...]", file=sys.stderr)
        return 2
    rerun_in_namespace()
    os.execvp(argv[3], argv[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
