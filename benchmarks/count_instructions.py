"""Instructions per call of each operation over the C-level stand-ins, ours
against plain Python, counted by callgrind: the same cases as the first two
tables of bench_stores.py, in numbers that do not move with the load of the
machine.

One process under valgrind runs every case of one store and one side: each
statement first WARM_UP times, then n times between two calls of
os.getppid(), on entering which callgrind writes out its counts (the
--dump-before option). The counts written at the second call, divided by n,
are what one statement costs, its loop included. n is chosen for about
20 ms of native time; the hash seed is fixed, so a run repeats exactly.
Needs valgrind (Debian's package).

    .venv/bin/python benchmarks/count_instructions.py [--only TEXT]
"""

import argparse
import concurrent.futures
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_stores  # noqa: E402
WARM_UP = 300  # past the interpreter's specialisation of the loop
STORES = ("relstore", "docstore")


def cases(store):
    make = {"relstore": bench_stores.relstore_fake_cases,
            "docstore": bench_stores.docstore_fake_cases}[store]
    return make()


def timer(case_list, namespace, index, side):
    label, ours, plain, *before = case_list[index]
    if before:
        before[0]()
    return timeit.Timer((ours, plain)[side], globals=namespace)


def run_child(store, side, plan):
    """Under valgrind: runs each (index, n) of `plan` between two marks."""
    case_list, namespace = cases(store)
    for index, number in plan:
        measured = timer(case_list, namespace, index, side)
        measured.timeit(WARM_UP)
        os.getppid()
        measured.timeit(number)
        os.getppid()


def counts(store, side, plan):
    """Instructions per statement for each case of `plan`."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             "--dump-before=os_getppid*",
             sys.executable, os.path.abspath(__file__), "--child",
             store, str(side), json.dumps(plan)],
            check=True, capture_output=True,
            env={**os.environ, "PYTHONHASHSEED": "0"})

        def totals(path):
            with open(path) as dump:
                return int(re.search(r"^totals: (\d+)", dump.read(), re.M)[1])

        dumps = sorted(glob.glob(out + ".*"),
                       key=lambda path: int(path.rsplit(".", 1)[1]))
        # Dumps alternate: up to the first mark of a case, then its run.
        runs = [totals(path) for path in dumps[1::2]][:len(plan)]
        return [total / number for total, (_, number) in zip(runs, plan)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="", help="labels containing this")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        store, side, plan = options.child
        run_child(store, int(side), json.loads(plan))
        return
    jobs = {}
    for store in STORES:
        case_list, namespace = cases(store)
        chosen = [i for i, case in enumerate(case_list)
                  if options.only in case[0]]
        for side in (0, 1):
            plan = [(i, max(100, bench_stores.calibrated(
                timer(case_list, namespace, i, side), 0.02))) for i in chosen]
            jobs[store, side] = ([case_list[i][0] for i in chosen], plan)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = {key: pool.submit(counts, key[0], key[1], plan)
                   for key, (_, plan) in jobs.items()}
        for store in STORES:
            labels = jobs[store, 0][0]
            ours, plain = results[store, 0].result(), results[store, 1].result()
            print(f"\n{store} over C-level stand-ins, instructions per call\n")
            print("| operation | ours | plain | ours/plain |")
            print("|---|---:|---:|---:|")
            for label, a, b in zip(labels, ours, plain):
                print(f"| {label} | {a:,.0f} | {b:,.0f} | {a / b:.2f} |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
