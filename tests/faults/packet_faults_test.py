#!/usr/bin/env python3
"""Self-test of the packet-fault program's delays that vary: --jitter (each
packet held a time drawn anew) and --slow-from (every packet held longer
from a given block on), and of the counts its summary gives. It runs in a
network namespace of its own (it enters one with unshare), sends TFTP-shaped
datagrams between two sockets on loopback through the program, and checks
only what load cannot change: a held packet is never early, and the order
in which packets arrive (the program lets each go in order of its release
time; packets it does not hold pass in the order they were sent).

    tests/faults/packet_faults_test.py PACKET_FAULTS

Needs root (unshare --net, iptables).
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netfaults  # noqa: E402

LOOPBACK = "127.0.0.1"
RECEIVE_LIMIT = 10.0  # seconds any one datagram may take to come through


def ack(block):
    return b"\0\4" + block.to_bytes(2, "big")


def data(block):
    return b"\0\3" + block.to_bytes(2, "big") + b"x" * 16


def sockets():
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind((LOOPBACK, 0))
    receiver.bind((LOOPBACK, 0))
    receiver.settimeout(RECEIVE_LIMIT)
    return sender, receiver


def receive(receiver, count):
    """`count` datagrams with the time each came; fails on a missing one."""
    got = []
    for _ in range(count):
        try:
            packet, _ = receiver.recvfrom(2048)
        except socket.timeout:
            raise AssertionError("only %d of %d datagrams came through" %
                                 (len(got), count))
        got.append((packet, time.monotonic()))
    return got


def inversions(order):
    return sum(1 for i in range(len(order)) for j in range(i + 1, len(order))
               if order[i] > order[j])


def check_jitter(program, workdir):
    """200 ACKs sent at once, each held 100 to 150 ms: none early, and they
    arrive shuffled (one fixed delay keeps them in order)."""
    faults = netfaults.Faults(program, {"only": "ack", "jitter": "100:150",
                                        "seed": "7"},
                              os.path.join(workdir, "jitter.json"))
    sender, receiver = sockets()
    sent_at = {}
    try:
        for block in range(200):
            sent_at[block] = time.monotonic()
            sender.sendto(ack(block), receiver.getsockname())
        got = receive(receiver, 200)
    finally:
        counts = faults.stop()
        sender.close()
        receiver.close()
    order = [int.from_bytes(p[2:4], "big") for p, _ in got]
    assert sorted(order) == list(range(200)), order
    early = [b for (p, at), b in zip(got, order) if at - sent_at[b] < 0.100]
    assert not early, "held less than 100 ms: %s" % early
    shuffled = inversions(order)
    assert shuffled > 2000, "only %d pairs out of order" % shuffled
    assert counts.get("chosen") == 200 and counts.get("held") == 200, counts
    return "jitter: 200 of 200 held at least 100 ms, %d pairs out of order" % (
        shuffled)


def check_slow_from(program, workdir):
    """ACKs 1 to 4 pass at once, so each comes before the DATA sent right
    after it; from ACK 5 on every ACK (also a later ACK 3) is held 300 ms,
    and the DATA (not chosen: only ACKs are) overtakes it. The summary
    counts the DATA numbered 5 or more, and the OACK."""
    faults = netfaults.Faults(program, {"only": "ack", "slow_from": "5:300",
                                        "seed": "1"},
                              os.path.join(workdir, "slow.json"))
    sender, receiver = sockets()
    to = receiver.getsockname()
    seen = []
    try:
        sender.sendto(b"\0\6tsize\0005\0", to)
        receive(receiver, 1)
        for block in (1, 2, 3, 4, 5, 3, 6):
            sent = time.monotonic()
            sender.sendto(ack(block), to)
            sender.sendto(data(block), to)
            got = receive(receiver, 2)
            first = got[0][0][:2]
            held = next(at for p, at in got if p[:2] == b"\0\4") - sent
            seen.append((block, first, held))
    finally:
        counts = faults.stop()
        sender.close()
        receiver.close()
    for index, (block, first, held) in enumerate(seen):
        slowed = index >= 4
        assert first == (b"\0\3" if slowed else b"\0\4"), (
            "ACK %d (pair %d): %r came first" % (block, index + 1, first))
        if slowed:
            assert held >= 0.300, "ACK %d held only %.3f s" % (block, held)
    expected = {"oacks": 1, "acks": 7, "data": 7, "data_blocks": 6,
                "data_from": 2, "data_blocks_from": 2}
    wrong = {k: counts.get(k) for k in expected if counts.get(k) != expected[k]}
    assert not wrong, "counts %s, expected %s" % (wrong, expected)
    return "slow-from: ACKs 1-4 passed, 5, 3, 6 held 300 ms, counts right"


def main():
    program = os.path.abspath(sys.argv[1])
    if os.environ.get("PACKET_FAULTS_TEST_INSIDE") != "1":
        env = dict(os.environ, PACKET_FAULTS_TEST_INSIDE="1")
        sys.exit(subprocess.run(["unshare", "--net", sys.executable,
                                 os.path.abspath(__file__), program],
                                env=env, timeout=120).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="packet-faults-test-") as workdir:
        for check in (check_jitter, check_slow_from):
            print(check(program, workdir))
    print("packet_faults self-test passed")


if __name__ == "__main__":
    main()
