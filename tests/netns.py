"""Network namespaces for the tests: the unshare and nsenter commands and
the set-up of lo that every namespace of the tests gets (the scenario
runner, the Wine box, and as a command the unit tests under ctest), so
that their fixed loopback addresses, ports and the recovery group never
meet anything else on the machine.

A normal user gets a user namespace in which it is root (where the system
allows that), so that it may set up lo, bind ports 69 and 80 and mount.
"""
import ipaddress
import os
import subprocess
import sys

# lo up and carrying multicast, with the route for the groups, so that
# Recover mode's group datagrams reach a device on lo and come back.
LOOPBACK_COMMANDS = ["ip link set lo up", "ip link set lo multicast on"]
MULTICAST_ROUTE = "ip route add 224.0.0.0/4 dev lo"


def card_names(number):
    """The two ends of network card `number` (from 1): the PC's side, which
    carries the PC's address, and the far end of its wire."""
    return "card%d" % number, "far%d" % number


def _network(address, bits):
    return ipaddress.IPv4Network("%s/%d" % (address, bits), strict=False)


def device_card(cards, device_address):
    """The card (its number, from 1) at whose far end the device stands:
    the one whose network holds the device's address (the longest mask
    first, then the first listed); else the first card, as when a router on
    its network reaches the device's. None without cards, without a device
    address, or for a device on lo (127.0.0.0/8)."""
    if not cards or not device_address:
        return None
    device = ipaddress.IPv4Address(device_address)
    if device.is_loopback:
        return None
    best = None
    for number, (address, bits) in enumerate(cards, 1):
        if device in _network(address, bits) and (best is None or bits > best[1]):
            best = (number, bits)
    return best[0] if best else 1


def card_commands(cards, device_address=None):
    """The commands that give a namespace the PC's network cards: for each
    (address, bits), in order, a veth pair whose PC side carries the
    address; the default route through the first card (Wine lists that
    card's address first); and the device's address, when given, on the
    far end of its card (device_card), with accept_local on both ends of
    that card only. A datagram the PC sends out of that card then reaches
    the device (the namespace accepts its own addresses as sources there),
    while one sent out of any other card is dropped at that card's far end,
    as on a LAN that does not reach the device. What the device sends to
    the PC is local to the namespace and arrives whatever the card."""
    commands = []
    for number, (address, bits) in enumerate(cards, 1):
        card, far = card_names(number)
        commands += ["ip link add %s type veth peer name %s" % (card, far),
                     "ip addr add %s/%d dev %s" % (address, bits, card),
                     "ip link set %s up" % far,
                     "ip link set %s up" % card]
    if cards:
        commands.append("ip route add default dev %s" % card_names(1)[0])
    number = device_card(cards, device_address)
    if number is not None:
        card, far = card_names(number)
        commands += ["ip addr add %s/32 dev %s" % (device_address, far)]
        commands += ["sysctl -q -w net.ipv4.conf.%s.accept_local=1" % end
                     for end in (card, far)]
    return commands


def set_up_cards(cards, device_address=None):
    """Inside a namespace: the PC's network cards (card_commands)."""
    for command in card_commands(cards, device_address):
        subprocess.run(command.split(), check=True, timeout=30)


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
