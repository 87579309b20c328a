"""Entry point of the simulated device: options, log, readiness, run until
SIGTERM/SIGINT or --exit-after-seconds."""

import os
import signal
import sys
import time

from .config import parse_args
from .device import Device
from .eventlog import EventLog


def write_ready_file(path):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as out:
        out.write(f"{os.getpid()}\n")
    os.replace(temporary, path)  # appears whole, never half-written


def main(argv=None):
    cfg = parse_args(sys.argv[1:] if argv is None else argv)
    log = EventLog(cfg.log)
    device = Device(cfg, log)
    stopping = []

    def on_signal(number, _frame):
        stopping.append(signal.Signals(number).name)
        device.stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    log("start", pid=os.getpid(), address=cfg.address,
        http_port=cfg.http_port, password_set=cfg.password is not None,
        qop=cfg.qop, algorithm=cfg.algorithm, nonce=cfg.nonce,
        faults=[f.as_text() for f in cfg.fault],
        tftp_faults=[vars(f) for f in cfg.tftp_fault],
        recovery=cfg.recovery)
    try:
        device.start()
    except OSError as exc:
        log("exit", reason="bind-failed", error=str(exc))
        print(f"orva_device: cannot listen: {exc}", file=sys.stderr)
        return 1
    if cfg.ready_file:
        write_ready_file(cfg.ready_file)
    print("ready", flush=True)
    deadline = (time.monotonic() + cfg.exit_after_seconds
                if cfg.exit_after_seconds > 0 else None)
    while not device.stop.is_set():
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            stopping.append("exit-after-seconds")
            break
        device.stop.wait(0.2 if left is None else min(0.2, left))
    device.shutdown()
    log("exit", reason=stopping[0] if stopping else "stopped",
        requests=device.request_count, boots=device.boots,
        version=device.values["version"])
    log.close()
    return 0
