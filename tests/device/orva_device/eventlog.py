"""JSON-lines event log of the simulated device: one object per line,
flushed at once so that a test can read it while the device runs."""

import json
import os
import sys
import threading
import time


class EventLog:
    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._start = time.monotonic()
        # os.devnull keeps the events in memory only (in-process tests).
        self._quiet = path == os.devnull
        self._owned = bool(path) and not self._quiet
        self._file = open(path, "a", encoding="utf-8") if self._owned \
            else sys.stderr
        self.events = []  # kept in memory too, for in-process tests

    def __call__(self, event, **fields):
        record = {"t": round(time.monotonic() - self._start, 4),
                  "event": event}
        record.update(fields)
        line = json.dumps(record, ensure_ascii=False, default=str)
        with self._lock:
            self.events.append(record)
            if not self._quiet:
                self._file.write(line + "\n")
                self._file.flush()

    def of(self, event):
        with self._lock:
            return [e for e in self.events if e["event"] == event]

    def close(self):
        if self._owned:
            self._file.close()
