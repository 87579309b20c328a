"""Starts and stops the packet-fault program (packet_faults) in the network
namespace the caller is in: the program first, then an iptables rule (the
NFQUEUE target; this kernel has no nftables queue expression) that queues
every UDP packet leaving a process of the namespace to it (copies it makes
itself carry a mark the rule lets pass). Used by the scenario players,
the fault tests and bench/faults.py; it never touches a namespace it did not
make, because the caller runs inside one of its own.

A fault setting is a dict, or the text of a scenario's `faults` line:
    loss=PERCENT delay=MS duplicate=PERCENT copies=N reorder=PERCENT:MS
    jitter=MIN:MAX blackout=AFTER:MS hold_one=AFTER:MS freeze=AFTER:MS
    slow_from=BLOCK:MS only=any|ack|data block=N seed=N
"""

import json
import os
import subprocess
import threading

QUEUE = 7
MARK = "0x4f5"
KEYS = ("loss", "delay", "duplicate", "copies", "reorder", "jitter",
        "blackout", "hold_one", "freeze", "slow_from", "only", "block", "seed")


def parse(words):
    """key=value words into a setting dict; raises ValueError on others."""
    setting = {}
    for word in words:
        key, found, value = word.partition("=")
        key = key.replace("-", "_")
        if not found or key not in KEYS:
            raise ValueError("fault setting %r (keys: %s)" % (word, ", ".join(KEYS)))
        setting[key] = value
    return setting


def rules(queue):
    """The iptables rules, in the order they are added."""
    return [["-A", "OUTPUT", "-m", "mark", "--mark", MARK, "-j", "ACCEPT"],
            ["-A", "OUTPUT", "-p", "udp", "-j", "NFQUEUE", "--queue-num",
             str(queue)]]


def iptables(rule, prefix):
    return subprocess.run(prefix + ["iptables", "-w", "5"] + rule,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=20)


class Faults:
    """One packet_faults process and its rule, in the current namespace, or
    in another one when `prefix` is the command that enters it (nsenter)."""

    def __init__(self, program, setting, summary_path, queue=QUEUE, prefix=()):
        self.summary_path = summary_path
        self.prefix = list(prefix)
        if os.path.exists(summary_path):
            os.remove(summary_path)
        args = [program, "--queue", str(queue), "--summary", summary_path]
        for key in KEYS:
            if key in setting:
                args += ["--" + key.replace("_", "-"), str(setting[key])]
        self.process = subprocess.Popen(self.prefix + args, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        line = []
        reader = threading.Thread(
            target=lambda: line.append(self.process.stdout.readline()))
        reader.start()
        reader.join(10)
        if not line or line[0].strip() != b"ready":
            self.process.kill()
            self.process.wait(5)
            raise RuntimeError("packet_faults did not start: %s" %
                               self.process.stderr.read().decode(errors="replace"))
        self.queue = queue
        for rule in rules(queue):
            done = iptables(rule, self.prefix)
            if done.returncode != 0:
                self.process.kill()
                self.process.wait(5)
                raise RuntimeError("iptables: " +
                                   done.stderr.decode(errors="replace"))

    def stop(self):
        """Removes the rule, lets every held packet go; the counts."""
        for rule in reversed(rules(self.queue)):
            iptables(["-D"] + rule[1:], self.prefix)
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.process.stdout.close()
        self.process.stderr.close()
        try:
            with open(self.summary_path, encoding="utf-8") as f:
                return json.loads(f.read())
        except (OSError, ValueError):
            return {}
