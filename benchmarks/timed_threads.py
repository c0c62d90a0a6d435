"""The driver of the thread benchmarks: `threads` threads call for `seconds`
after a common start, and the run's calls per second come back. A wrong
answer or a thread that does not end stops the benchmark."""

import sys
import threading
import time


def calls_per_second(threads, seconds, call, label):
    """Thread t calls `call(t, n)` for n = 0, 1, ... until `seconds` have
    passed; each call answers whether its result was right. `label` names
    the benchmark in the message of a failed run."""
    start = threading.Barrier(threads + 1, timeout=60)
    counts = [0] * threads
    wrong = []
    stop_at = [0.0]

    def work(t):
        start.wait()
        n = 0
        while time.monotonic() < stop_at[0]:
            if not call(t, n):
                wrong.append((t, n))
                return
            n += 1
        counts[t] = n

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for worker in workers:
        worker.start()
    began = time.monotonic()
    stop_at[0] = began + seconds
    start.wait()
    for worker in workers:
        worker.join(timeout=seconds + 120)
    elapsed = time.monotonic() - began
    if wrong or any(worker.is_alive() for worker in workers):
        sys.exit(f"{label}: a wrong answer or a stuck thread: {wrong[:3]}")
    return sum(counts) / elapsed
