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

With --server, the relational cases on MariaDB instead (the server table
of bench_stores.py): the instructions that the client process runs per
operation, for the store over pymysql and over mysqlclient and for each
raw client, one process per side; the server's own work is not counted.

    .venv/bin/python benchmarks/count_instructions.py [--only TEXT] [--server]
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
SERVER_WARM_UP = 20  # a server operation under valgrind takes ~50 ms
SERVER_CALLS = 30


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


def run_server_child(side, plan):
    """Under valgrind: the server cases of `plan` for one side, on bench
    databases of this process's own."""
    with bench_stores.mysql_server_bench() as (sides, namespace, reset):
        chosen = sides[side]
        for index, number in plan:
            case = bench_stores.MYSQL_SERVER_CASES[index]
            measured = timeit.Timer(chosen.statement(side, case), globals=namespace)
            measured.timeit(SERVER_WARM_UP)
            reset()  # the pool's licenses take a new identifier again
            os.getppid()
            measured.timeit(number)
            os.getppid()


def counts(store, side, plan):
    """Instructions per statement for each case of `plan`."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        child = "--server-child" if store == "server" else "--child"
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             "--dump-before=os_getppid*",
             sys.executable, os.path.abspath(__file__), child,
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
    parser.add_argument("--server", action="store_true",
                        help="the relational cases on MariaDB, per side")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--server-child", nargs=3, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        store, side, plan = options.child
        run_child(store, int(side), json.loads(plan))
        return
    if options.server_child:
        _, side, plan = options.server_child
        run_server_child(int(side), json.loads(plan))
        return
    if options.server:
        count_server_cases(options.only)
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


def count_server_cases(only):
    """Client instructions per call of each server case, for each side."""
    labels = bench_stores.mysql_server_labels()
    chosen = [i for i, case in enumerate(bench_stores.MYSQL_SERVER_CASES)
              if only in case[0]]
    plan = [(i, SERVER_CALLS) for i in chosen]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = [pool.submit(counts, "server", side, plan)
                   for side in range(len(labels))]
        columns = [result.result() for result in results]
    pairs = [(a, b) for a, b in (("store/mysqlclient", "store/pymysql"),
                                 ("store/pymysql", "raw pymysql"),
                                 ("store/mysqlclient", "raw mysqlclient"))
             if a in labels and b in labels]
    print("\nrelstore on MariaDB, instructions of the client process per call\n")
    print("| operation | " + " | ".join(labels)
          + "".join(f" | {a} ÷ {b}" for a, b in pairs) + " |")
    print("|---|" + "---:|" * (len(labels) + len(pairs)))
    for row, index in enumerate(chosen):
        column = {label: values[row] for label, values in zip(labels, columns)}
        cells = [f"{column[label]:,.0f}" for label in labels]
        cells += [f"{column[a] / column[b]:.2f}" for a, b in pairs]
        print(f"| {bench_stores.MYSQL_SERVER_CASES[index][0]} | "
              + " | ".join(cells) + " |")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
