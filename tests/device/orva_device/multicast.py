"""What the device's group sockets share: a device hears its own wire only."""

import socket

# Linux's IP_MULTICAST_ALL (49), which older socket modules do not name.
IP_MULTICAST_ALL = getattr(socket, "IP_MULTICAST_ALL", 49)


def hear_own_interface_only(sock):
    """A socket bound to a group hears, by Linux's default, that group's
    datagrams on every interface where any socket of the machine joined it.
    A device hears only its own wire: with this, only the datagrams that
    arrive on the interface this socket itself joined on."""
    sock.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
