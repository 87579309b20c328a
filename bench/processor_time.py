"""Processor time of a process, for the benchmarks' CPU figures."""
import os


def cpu_seconds(pid):
    """Processor time of one process's threads so far, from the scheduler's
    own count in nanoseconds (utime and stime are sampled per tick: too
    coarse, and biased, for processes that wake briefly on timers), or None
    when it is gone."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9
