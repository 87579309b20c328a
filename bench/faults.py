#!/usr/bin/env python3
"""The TFTP transfer under packet faults: our serving stage (tftp_serve, the
host build of tftp/*.cpp) against dnsmasq's TFTP server, fetched by the same
real clients (atftp, curl), and the whole Upgrade journey of the host build
against the simulated device. Each run is made in a network namespace of
its own, where packet_faults (tests/faults/) drops, holds or duplicates the
UDP packets, seeded by the run's number; runs go on in parallel. Prints one
table: per fault, the runs that ended with an image identical to the
served one (and, for ours, a server that said so: a failure the server
reports although the client has the image is a false failure), their
median time, the DATA packets sent per block (in the row whose round trip
grows, per block from the step on) and the OACKs sent per run.

    bench/faults.py --build BUILD [--runs 5] [--rows loss5,...] [--jobs 8]
                    [--servers ours,dnsmasq] [--size BYTES] [--limit SECONDS]
                    [--details FILE] [--check]
    bench/faults.py --build BUILD --tabulate FILE [FILE ...] [--rows ...]

BUILD holds tftp_serve, packet_faults, orva_host, orva_scenario and
sample_image.bin.
--limit bounds each run (300 s unless told; dnsmasq needs about half an
hour a run at 20 % loss, and a 200 ms delay each way ten minutes).
--details appends each run's result to FILE as it ends; --tabulate prints
the table from such files instead of running (the long rows can so be run
apart, in parallel, and put in one table).
atftp asks for the options the device asks for (tsize and timeout 5): the
OACK, which the device relies on and so is always sent, is refused by an
atftp that asked for none ("unexpected OACK"), so without them the row
would measure atftp's refusal rather than what the device meets. Even so
atftp aborts ("unexpected OACK") when the OACK is sent again because its
ACK 0 was lost: under loss some of its failures are that.
The jitter row draws each packet's delay anew (so packets overtake each
other); the step row holds every ACK 300 ms longer from block 700 on (two
thirds of the way in a smaller image), as a device that starts writing
its flash does.
The silence row is a lock-step client of this script's own that stops
acknowledging half-way for 10 s (a device erasing its flash) and then
completes; its cell gives the server's processor time over that silence,
in percent of one core.
--check (for the tests): exit 1 unless every run of ours succeeded, with
one DATA per block wherever the row has no loss: up to one block in a
hundred (at least two a run) may go twice, the right resend of a block
whose ACK a loaded machine held past the first resend wait. A duplicate
ACK answered, or a timer that fires early, shows on most blocks. Where
nothing is lost, the device must get exactly one OACK a run; after the
round trip's step, at most STEP_CHECK DATA per block. In the silence row
ours must stay under SILENCE_CPU_CHECK percent of a core.
Needs root (unshare --net, iptables), curl, atftp, dnsmasq-base.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from processor_time import cpu_seconds  # bench/processor_time.py, beside this script

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "faults"))
import netfaults  # noqa: E402

NAME = "/orva5eed.bin"
SERVER, CLIENT = "127.0.0.2", "127.0.0.1"
RUN_LIMIT = 300  # seconds for one run unless --limit says otherwise
# The options the device asks for in its read request; atftp is run with
# them (see above).
ATFTP_OPTIONS = ["--option", "tsize 0", "--option", "timeout 5"]
SILENCE_SECONDS = 10

# name: (label, fault setting, clients). HALF in blackout, hold_one and
# freeze is filled in from the image's block count: about half-way; STEP in
# slow_from is block 700, or two thirds of the way in a smaller image.
ROWS = [
    ("quiet", "no fault", {}, ["atftp", "curl", "journey"]),
    ("loss5", "5 % loss", {"loss": "5"}, ["atftp", "curl", "journey"]),
    ("loss20", "20 % loss", {"loss": "20"}, ["atftp", "curl", "journey"]),
    ("delay200", "200 ms delay + 1 % loss", {"delay": "200", "loss": "1"},
     ["curl"]),
    ("delay200q", "200 ms delay each way", {"delay": "200"},
     ["atftp", "curl"]),
    ("jitter", "jitter 0-150 ms each way", {"jitter": "0:150"},
     ["atftp", "curl"]),
    ("ackstep", "ACKs held 300 ms more from block 700 on (DATA per block from"
     " there)", {"only": "ack", "slow_from": "STEP:300"}, ["curl"]),
    ("ackloss20", "20 % loss of the device's ACKs",
     {"only": "ack", "loss": "20"}, ["curl", "atftp"]),
    ("blackout5", "blackout 5 s mid-transfer", {"blackout": "HALF:5000"},
     ["curl", "atftp"]),
    ("blackout10", "blackout 10 s mid-transfer", {"blackout": "HALF:10000"},
     ["curl", "atftp"]),
    ("stall6", "stall 6 s mid-transfer", {"blackout": "HALF:6000"},
     ["curl", "journey"]),
    ("lateack", "one ACK 5 s late, overtaken", {"only": "ack", "hold_one": "HALF:5000"},
     ["curl"]),
    ("ackpause", "ACKs held 5 s mid-transfer, none lost",
     {"only": "ack", "freeze": "HALF:5000"}, ["curl", "atftp"]),
    ("dup10", "10 % duplicate ACKs", {"only": "ack", "duplicate": "10"},
     ["curl", "atftp"]),
    ("reorder", "ACKs reordered (10 % held 3 ms)",
     {"only": "ack", "reorder": "10:3"}, ["curl", "atftp"]),
    ("dup3", "every ACK x3", {"only": "ack", "duplicate": "100", "copies": "2"},
     ["curl"]),
    ("silence10", "client silent 10 s mid-transfer: server CPU", {},
     ["silent"]),
]
LOSSLESS = ("quiet", "dup10", "reorder", "dup3", "delay200q")
# The most DATA per block the step row may send from the step on: each block
# once, but for the few that show the longer round trip.
STEP_CHECK = 1.1

JOURNEY = """# Generated by bench/faults.py: the Upgrade journey under packet faults.
pc 127.0.0.10
device address=127.0.0.30 version=1.0.0 flash_seconds=0.2
clock start=1000000 speed=1
{image}
faults {faults}
timeout {limit}

141: click 1028
139: click IDOK
address: type 1000 127.0.0.30
address: click IDOK
103: click IDOK
110: wait caption "Updating Firmware to ORVA@127.0.0.30"
clock speed 20
111: click IDOK

expect exit 0
expect device tftp_result complete=true matches_expected=true
"""


def setting_for(row, blocks, seed):
    setting = dict(row[2])
    for key in ("blackout", "hold_one", "freeze"):
        if key in setting:
            # Both directions pass the rule; ACKs alone count half.
            half = blocks if setting.get("only", "any") == "any" else blocks // 2
            setting[key] = setting[key].replace("HALF", str(max(1, half)))
    if "slow_from" in setting:
        setting["slow_from"] = setting["slow_from"].replace(
            "STEP", str(min(700, blocks * 2 // 3)))
    setting["seed"] = str(seed)
    return setting


def client_command(client, port, out, limit):
    if client == "curl":
        return ["curl", "-s", "-S", "--max-time", str(limit - 20), "-o",
                out, "tftp://%s:%d/%s" % (SERVER, port, NAME)]
    return ["atftp"] + ATFTP_OPTIONS + ["-g", "-r", NAME, "-l", out, SERVER,
                                        str(port)]


def silent_client(port, out, server_pid, silent_at, limit):
    """A lock-step client asking the device's options that leaves DATA
    block `silent_at` unanswered for SILENCE_SECONDS, then completes.
    Returns the server's processor time over the silence in percent of one
    core, or None if the transfer never got there."""
    import socket
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((CLIENT, 0))
    deadline = time.monotonic() + limit
    request = b"\0\1%s\0octet\0tsize\0000\0timeout\0005\0" % NAME.encode()
    sock.sendto(request, (SERVER, port))
    peer, answer, expected, data, cpu = (SERVER, port), request, 1, [], None
    while time.monotonic() < deadline:
        sock.settimeout(2)
        try:
            packet, peer = sock.recvfrom(1024)
        except socket.timeout:
            sock.sendto(answer, peer)
            continue
        opcode = int.from_bytes(packet[:2], "big")
        block = int.from_bytes(packet[2:4], "big")
        if opcode == 6 and expected == 1:
            answer = b"\0\4\0\0"
        elif opcode == 3 and block == expected & 0xffff:
            data.append(packet[4:])
            answer = b"\0\4" + packet[2:4]
            if expected == silent_at:
                # The resends queue unread meanwhile; later they are stale.
                start, began = cpu_seconds(server_pid), time.monotonic()
                time.sleep(SILENCE_SECONDS)
                cpu = 100.0 * (cpu_seconds(server_pid) - start) / (
                    time.monotonic() - began)
            expected += 1
        else:
            continue
        sock.sendto(answer, peer)
        if opcode == 3 and len(packet) < 516:
            break
    sock.close()
    with open(out, "wb") as f:
        f.write(b"".join(data))
    return cpu


def read_port(proc):
    line = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()))
    reader.start()
    reader.join(20)
    if not line or not line[0].startswith(b"port "):
        return None
    return int(line[0].split()[1])


def wait_for_udp(address, port):
    for _ in range(500):
        listing = subprocess.run(["ss", "-uln"], stdout=subprocess.PIPE,
                                 text=True).stdout
        if "%s:%d " % (address, port) in listing:
            return True
        time.sleep(0.01)
    return False


def end(proc, seconds):
    try:
        return proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)
        return None


def one_transfer(args, server, client, setting, workdir):
    """In this namespace: one client fetch under the faults."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open(args.image_file, "rb") as f:
        image = f.read()
    out = os.path.join(workdir, "fetched.bin")
    result = {"identical": False, "server_exit": None}
    if server == "ours":
        proc = subprocess.Popen(
            [os.path.join(args.build, "tftp_serve"), "--local", SERVER,
             "--device", CLIENT, "--name", NAME, "--speed", "2000",
             "--image", args.image_file, "--run-limit", str(args.limit + 60),
             "--transcript", os.path.join(workdir, "transcript.txt")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        port = read_port(proc)
    else:
        root = os.path.join(workdir, "root")
        os.makedirs(root, exist_ok=True)
        os.chmod(workdir, 0o755)
        os.chmod(root, 0o755)
        shutil.copyfile(args.image_file, os.path.join(root, NAME.lstrip("/")))
        os.chmod(os.path.join(root, NAME.lstrip("/")), 0o644)
        proc = subprocess.Popen(
            ["dnsmasq", "--no-daemon", "--port=0", "--enable-tftp",
             "--tftp-root=" + root, "--bind-interfaces",
             "--listen-address=" + SERVER, "--user=root",
             "--pid-file=" + os.path.join(workdir, "dnsmasq.pid"),
             "--conf-file=/dev/null"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = 69 if wait_for_udp(SERVER, 69) else None
    if port is None:
        proc.kill()
        proc.wait(10)
        result["error"] = "server did not start"
        return result
    faults = netfaults.Faults(os.path.join(args.build, "packet_faults"),
                              setting, os.path.join(workdir, "faults.json"))
    start = time.monotonic()
    if client == "silent":
        blocks = len(image) // 512 + 1
        result["cpu"] = silent_client(port, out, proc.pid, max(1, blocks // 2),
                                      args.limit - 20)
    else:
        try:
            done = subprocess.run(client_command(client, port, out, args.limit),
                                  stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=args.limit)
            said = done.stderr.decode(errors="replace").strip()
            if done.returncode != 0 or said:
                result["client"] = "exit %d: %s" % (done.returncode, said[-300:])
        except subprocess.TimeoutExpired:
            result["error"] = "client timed out"
    result["seconds"] = time.monotonic() - start
    if server == "ours":
        # The flash wait and status read of the serving stage, sped up.
        result["server_exit"] = end(proc, 90)
    counts = faults.stop()
    if server != "ours":
        proc.terminate()
        end(proc, 10)
    for key in ("data", "data_blocks", "oacks", "data_from",
                "data_blocks_from"):
        result[key] = counts.get(key, 0)
    if server == "ours":
        # How the server's transfer ended, when it was not with the last ACK.
        try:
            with open(os.path.join(workdir, "transcript.txt"),
                      errors="replace") as f:
                ends = [line.strip()[:200] for line in f
                        if "Timeout for" in line or "Rx Error" in line]
            if ends:
                result["server_end"] = ends[-1]
        except OSError:
            pass
    if os.path.exists(out):
        with open(out, "rb") as f:
            result["identical"] = f.read() == image
    return result


def one_journey(args, setting, workdir):
    """The host build's whole Upgrade journey under the faults."""
    scenario = os.path.join(workdir, "journey.scn")
    image_line = ""
    if args.image_file != os.path.join(args.build, "sample_image.bin"):
        image_line = "image " + args.image_file + "\nhost only"
    with open(scenario, "w") as f:
        f.write(JOURNEY.format(image=image_line, limit=args.limit - 40,
                               faults=" ".join(
            "%s=%s" % kv for kv in sorted(setting.items()))))
    start = time.monotonic()
    done = subprocess.run(
        [sys.executable, os.path.join(REPO, "tests", "run_scenario.py"),
         "--player", "host", "--exe", os.path.join(args.build, "orva_host"),
         "--reader", os.path.join(args.build, "orva_scenario"),
         "--image", args.image_file, "--out", os.path.join(workdir, "out"),
         scenario], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        timeout=args.limit + 60)
    counts = {}
    try:
        with open(os.path.join(workdir, "out", "faults.json")) as f:
            counts = json.load(f)
    except (OSError, ValueError):
        pass
    events = []
    try:
        with open(os.path.join(workdir, "out", "device.jsonl")) as f:
            events = [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        pass
    got_image = any(e.get("event") == "tftp_result" and e.get("complete")
                    and e.get("matches_expected") for e in events)
    return {"identical": got_image, "server_exit": 0 if done.returncode == 0 else 1,
            "seconds": time.monotonic() - start,
            "data": counts.get("data", 0),
            "data_blocks": counts.get("data_blocks", 0),
            "oacks": counts.get("oacks", 0),
            "data_from": counts.get("data_from", 0),
            "data_blocks_from": counts.get("data_blocks_from", 0)}


def run_one(args, job):
    """Runs one job in a fresh namespace (this script again); its result."""
    row, server, client, seed = job
    workdir = tempfile.mkdtemp(prefix="faults-")
    try:
        done = subprocess.run(
            ["unshare", "--net", sys.executable, os.path.abspath(__file__),
             "--build", args.build, "--image-file", args.image_file,
             "--limit", str(args.limit),
             "--one", json.dumps([row, server, client, seed, workdir])],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=args.limit + 120)
        lines = done.stdout.decode(errors="replace").strip().splitlines()
        if lines:
            return job, json.loads(lines[-1])
        return job, {"identical": False, "error": done.stderr.decode()[-500:]}
    except (subprocess.TimeoutExpired, ValueError) as exc:
        return job, {"identical": False, "error": str(exc)}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def image_path(args):
    """The served image: --image (the one the host build embeds; default
    BUILD/sample_image.bin), or its first --size bytes in a
    file of this run's own (made once, before the parallel runs)."""
    sample = args.image or os.path.join(args.build, "sample_image.bin")
    if not args.size:
        return sample
    with open(sample, "rb") as f:
        data = f.read()[:args.size]
    handle, path = tempfile.mkstemp(prefix="faults-image-", suffix=".bin")
    with os.fdopen(handle, "wb") as f:
        f.write(data)
    os.chmod(path, 0o644)
    return path


def one_data_per_block(results):
    """Every run sent each block once, but for a few late-ACK resends."""
    for r in results:
        blocks = r.get("data_blocks", 0)
        if not blocks or r.get("data", 0) < blocks:
            return False
        if r.get("data", 0) - blocks > max(2, blocks // 100):
            return False
    return True


# The silence row in --check: the processor time the server may take while
# the client is silent, in percent of a core (the table's figure is about a
# tenth of this; a loaded machine makes each wake dearer).
SILENCE_CPU_CHECK = 2.0


def one_oack(results):
    return all(r.get("oacks") == 1 for r in results)


def data_per_block(results, from_step):
    """DATA sent per block over the runs: from the step on, or in all."""
    data, blocks = ("data_from", "data_blocks_from") if from_step else (
        "data", "data_blocks")
    sent = sum(r.get(data, 0) for r in results)
    count = sum(r.get(blocks, 0) for r in results)
    return sent / count if count else float("nan")


def quiet_enough(results):
    return all(r.get("cpu") is not None and r["cpu"] < SILENCE_CPU_CHECK
               for r in results)


def median(values):
    values = sorted(values)
    if not values:
        return float("nan")
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (
        values[middle - 1] + values[middle]) / 2


def summarise(row, server, client, results):
    """Runs that succeeded, DATA per block (from the step on where the row
    has one), OACKs per run, the cell's text and the median seconds of the
    runs that succeeded."""
    good = [r for r in results
            if r["identical"] and (server != "ours" or r.get("server_exit") == 0)]
    ok = len(good)
    false_failures = sum(r["identical"] and server == "ours" and
                         client != "journey" and r.get("server_exit") != 0
                         for r in results)
    per_block = data_per_block(results, "slow_from" in row[2])
    oacks = sum(r.get("oacks", 0) for r in results) / len(results)
    text = "%d / %d" % (ok, len(results))
    if false_failures:
        text += " (%d false failure%s)" % (false_failures,
                                           "s" if false_failures > 1 else "")
    cpu = [r["cpu"] for r in results if r.get("cpu") is not None]
    if client == "silent":
        text += ", CPU %.2f %% (at most %.2f)" % (median(cpu), max(cpu)) if cpu \
            else ", CPU not measured"
    return ok, per_block, oacks, text, median([r["seconds"] for r in good])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rows", default=",".join(r[0] for r in ROWS))
    parser.add_argument("--servers", default="ours,dnsmasq")
    parser.add_argument("--clients", default="atftp,curl,journey,silent")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--image", help="the image to serve (default: "
                        "BUILD/sample_image.bin)")
    parser.add_argument("--size", type=int, default=0,
                        help="serve the first BYTES of the sample image (0: all)")
    parser.add_argument("--limit", type=int, default=RUN_LIMIT,
                        help="seconds one run may take (%d)" % RUN_LIMIT)
    parser.add_argument("--details", help="write every run's result to this "
                        "file, one JSON line each")
    parser.add_argument("--tabulate", nargs="+", metavar="FILE",
                        help="print the table of the runs in these --details "
                        "files instead of running")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    parser.add_argument("--image-file", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)

    if args.one:
        row_name, server, client, seed, workdir = json.loads(args.one)
        blocks = os.path.getsize(args.image_file) // 512 + 1
        row = [r for r in ROWS if r[0] == row_name][0]
        setting = setting_for(row, blocks, seed)
        if client == "journey":
            result = one_journey(args, setting, workdir)
        else:
            result = one_transfer(args, server, client, setting, workdir)
        print(json.dumps(result))
        return

    rows = [r for r in ROWS if r[0] in args.rows.split(",")]
    servers = args.servers.split(",")
    clients = args.clients.split(",")
    if args.tabulate:
        tabulate(args.tabulate, rows, servers, clients)
        return
    args.image_file = image_path(args)
    size = os.path.getsize(args.image_file)
    jobs = []
    for row in rows:
        for client in row[3]:
            if client not in clients:
                continue
            for server in servers:
                if client == "journey" and server != "ours":
                    continue
                for run in range(args.runs):
                    jobs.append((row[0], server, client, 1000 + run))
    results = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for job, result in pool.map(lambda j: run_one(args, j), jobs):
            results.setdefault(job[:3], []).append(result)
            if args.details:
                with open(args.details, "a") as f:
                    f.write(json.dumps({"job": job, "result": result,
                                        "image_bytes": size,
                                        "limit": args.limit}) + "\n")

    if args.size:
        os.remove(args.image_file)
    print("image %d bytes, %d runs per cell (seeds %d-%d), each in a namespace"
          " of its own, at most %d s a run" % (
              size, args.runs, 1000, 1000 + args.runs - 1, args.limit))
    failed = print_table(rows, servers, clients, results)
    if args.check and failed:
        for label, client, text, ratio, got in failed:
            print("FAIL %s, %s: %s, %s DATA per block: %s" % (
                label, client, text, ratio, got))
        sys.exit(1)


def tabulate(files, rows, servers, clients):
    """The table of the runs that --details wrote to `files`."""
    results, sizes, seeds, limits = {}, set(), set(), set()
    for name in files:
        with open(name) as f:
            for line in f:
                if not line.strip():
                    continue
                run = json.loads(line)
                job = tuple(run["job"])
                results.setdefault(job[:3], []).append(run["result"])
                seeds.add(job[3])
                sizes.add(run.get("image_bytes"))
                limits.add(run.get("limit"))
    print("image %s bytes, the runs of %s (seeds %d-%d), each in a namespace"
          " of its own, at most %s s a run" % (
              "/".join(str(s) for s in sorted(sizes, key=str)),
              ", ".join(os.path.basename(f) for f in files), min(seeds),
              max(seeds), "/".join(str(s) for s in sorted(limits, key=str))))
    print_table(rows, servers, clients, results)


def print_table(rows, servers, clients, results):
    """Prints the table; the cells where ours missed its targets."""
    print("| fault | client | ours | dnsmasq | median s (ours / dnsmasq) "
          "| DATA per block (ours / dnsmasq) "
          "| OACKs per run (ours / dnsmasq) |")
    print("|---|---|---|---|---|---|---|")
    failed = []
    for row in rows:
        for client in row[3]:
            if client not in clients:
                continue
            if not any(results.get((row[0], server, client))
                       for server in servers):
                continue
            cells, ratios, seconds, oack_cells = {}, {}, {}, {}
            for server in servers:
                got = results.get((row[0], server, client))
                if not got:
                    continue
                ok, per_block, oacks, text, typical = summarise(row, server,
                                                                client, got)
                cells[server] = text
                ratios[server] = "%.2f" % per_block
                oack_cells[server] = "%.2f" % oacks
                seconds[server] = ("%.1f" if typical < 10 else "%.0f") % typical
                if server == "ours" and (
                        ok < len(got) or
                        (row[0] in LOSSLESS and not one_data_per_block(got)) or
                        ("loss" not in row[2] and not one_oack(got)) or
                        ("slow_from" in row[2] and
                         not per_block <= STEP_CHECK) or
                        (client == "silent" and not quiet_enough(got))):
                    failed.append((row[1], client, text, ratios[server], got))
            print("| %s | %s | %s | %s | %s / %s | %s / %s | %s / %s |" % (
                row[1], client, cells.get("ours", "-"), cells.get("dnsmasq", "-"),
                seconds.get("ours", "-"), seconds.get("dnsmasq", "-"),
                ratios.get("ours", "-"), ratios.get("dnsmasq", "-"),
                oack_cells.get("ours", "-"), oack_cells.get("dnsmasq", "-")))
    return failed


if __name__ == "__main__":
    main()
