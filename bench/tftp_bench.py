#!/usr/bin/env python3
"""Benchmark, not a test: how long a real TFTP client takes to fetch the
embedded firmware image (735,023 bytes in 512-byte blocks) from our serving
stage (tftp_serve, the host build of tftp/*.cpp) and from dnsmasq's TFTP
server, both on loopback inside a network namespace of the benchmark's own.
(tftpd-hpa cannot run there: with only lo configured, its address lookup
with AI_ADDRCONFIG fails.) Runs alternate between the servers; each pair of
runs gives one ratio ours / dnsmasq. Printed: the client wall time of each
server and, as the last line, the ratio's median with min-max:

    ratio R (MIN-MAX)

    sudo bench/tftp_bench.py --serve BUILD/tftp_serve \\
        --image BUILD/sample_image.bin [--runs 15] [--client curl|atftp] \\
        [--one-cpu N]

--one-cpu N runs servers and client all on CPU N (taskset), where a server
that spins for its client's answer takes the client's time.

Needs root (unshare --net), curl or atftp, dnsmasq-base.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

NAME = "orva5eed.bin"
OURS, DNSMASQ = "127.0.0.2", "127.0.0.3"
DEVICE = "127.0.0.1"
IN_NAMESPACE = "ORVA_TFTP_BENCH_NETNS"


def enter_namespace(one_cpu):
    """Re-runs this script in a new network namespace with lo up (and on
    one CPU when asked; every process started from it inherits that)."""
    if os.environ.get(IN_NAMESPACE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    pin = [] if one_cpu is None else ["taskset", "-c", str(one_cpu)]
    result = subprocess.run(pin + ["unshare", "--net", sys.executable] +
                            sys.argv, env=env)
    sys.exit(result.returncode)


def client_command(client, address, port, out):
    if client == "curl":
        return ["curl", "-s", "-S", "--max-time", "30", "-o", out,
                "tftp://%s:%d//%s" % (address, port, NAME)]
    return ["atftp", "-g", "-r", "/" + NAME, "-l", out, address, str(port)]


def fetch(client, address, port, out, image):
    if os.path.exists(out):
        os.unlink(out)
    start = time.perf_counter()
    done = subprocess.run(client_command(client, address, port, out),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=60)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError("%s from %s:%d failed: %s" % (
            client, address, port, done.stderr.decode(errors="replace")))
    with open(out, "rb") as f:
        if f.read() != image:
            raise RuntimeError("%s from %s: image differs" % (client, address))
    return elapsed


def start_ours(serve, workdir):
    """One tftp_serve run (it serves one transfer, then ends); its port."""
    proc = subprocess.Popen(
        [serve, "--local", OURS, "--device", DEVICE, "--name", "/" + NAME,
         "--speed", "200000"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()))
    reader.start()
    reader.join(20)
    if not line or not line[0].startswith(b"port "):
        proc.kill()
        raise RuntimeError("tftp_serve did not start")
    return proc, int(line[0].split()[1])


def end(proc, seconds):
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


def wait_for_port(address, port):
    """Until a UDP port is bound on the address (the server is up)."""
    for _ in range(500):
        listing = subprocess.run(["ss", "-uln"], stdout=subprocess.PIPE,
                                 text=True).stdout
        if "%s:%d " % (address, port) in listing:
            return
        time.sleep(0.01)
    raise RuntimeError("no server on %s:%d" % (address, port))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--client", choices=["curl", "atftp"], default="curl")
    parser.add_argument("--one-cpu", type=int, metavar="N",
                        help="run everything on CPU N")
    args = parser.parse_args()
    enter_namespace(args.one_cpu)

    with open(args.image, "rb") as f:
        image = f.read()
    workdir = tempfile.mkdtemp(prefix="tftp-bench-")
    root = os.path.join(workdir, "root")
    os.mkdir(root)
    os.chmod(workdir, 0o755)
    os.chmod(root, 0o755)
    shutil.copyfile(args.image, os.path.join(root, NAME))
    os.chmod(os.path.join(root, NAME), 0o644)
    out = os.path.join(workdir, "fetched.bin")

    dnsmasq = subprocess.Popen(
            ["dnsmasq", "--no-daemon", "--port=0", "--enable-tftp",
             "--tftp-root=" + root, "--bind-interfaces",
             "--listen-address=" + DNSMASQ, "--pid-file=" + os.path.join(
                 workdir, "dnsmasq.pid"), "--user=root", "--conf-file=/dev/null"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times = {"ours": [], "dnsmasq": []}
    try:
        wait_for_port(DNSMASQ, 69)
        for run in range(args.runs):
            order = ["ours", "dnsmasq"] if run % 2 == 0 else ["dnsmasq", "ours"]
            for name in order:
                if name == "ours":
                    proc, port = start_ours(args.serve, workdir)
                    times[name].append(fetch(args.client, OURS, port, out, image))
                    end(proc, 30)
                else:
                    times[name].append(fetch(args.client, DNSMASQ, 69, out, image))
    finally:
        dnsmasq.terminate()
        end(dnsmasq, 10)
        shutil.rmtree(workdir, ignore_errors=True)

    ratios = [a / b for a, b in zip(times["ours"], times["dnsmasq"])]
    print("client %s, image %d bytes, %d runs each (alternating)%s"
          % (args.client, len(image), args.runs,
             "" if args.one_cpu is None else ", all on CPU %d" % args.one_cpu))
    for name in ("ours", "dnsmasq"):
        print("  %-10s median %7.1f ms  (min %.1f, max %.1f)" % (
            name, statistics.median(times[name]) * 1000,
            min(times[name]) * 1000, max(times[name]) * 1000))
    print("ratio %.2f (%.2f-%.2f)" % (statistics.median(ratios), min(ratios),
                                      max(ratios)))


if __name__ == "__main__":
    main()
