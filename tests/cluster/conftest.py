"""Fixtures of the cluster tests: the nodes named by RIDADOV_TEST_CLUSTER
(host:port,host:port,host:port, as `bash scripts/cluster.sh addresses`
prints them), stores on them, and the tables each rehearsal prints.

The tests that kill and restart a node do it through scripts/cluster.sh, so
they need the cluster that this checkout's script started.
"""

import contextlib
import json
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pymysql
import pytest

from benchmarks import servers
from ridadov.database.relstore import MySQLDatabase

ROOT = Path(__file__).resolve().parents[2]
CLUSTER_VARIABLE = "RIDADOV_TEST_CLUSTER"
START_HINT = (
    "start it with: bash scripts/cluster.sh start; "
    f"export {CLUSTER_VARIABLE}=$(bash scripts/cluster.sh addresses)"
)
# Above the stalls a surviving node shows while the cluster evicts a killed
# one (about 6 s here), short against a server that hangs.
TIMEOUTS = {"connect_timeout": 5, "read_timeout": 30, "write_timeout": 30}
# A read waits until the node has applied every write the cluster committed
# before it: a record written on one node is then read on any other.
SYNC_WAIT = {"init_command": "SET SESSION wsrep_sync_wait=1"}
SCRIPT_LIMIT = 300  # seconds for scripts/cluster.sh to restart a node

TABLES = pytest.StashKey[list]()


@dataclass(frozen=True)
class Node:
    number: int
    host: str
    port: int

    @property
    def params(self) -> dict:
        return {"host": self.host, "port": self.port, "user": "root", "password": "", **TIMEOUTS}

    def admin(self, **options) -> pymysql.Connection:
        return pymysql.connect(autocommit=True, **self.params, **options)

    def wsrep_view(self) -> tuple[int, str]:
        """(cluster size, local state) as this node reports them."""
        with self.admin() as conn, conn.cursor() as cur:
            cur.execute(
                "SHOW GLOBAL STATUS WHERE Variable_name IN "
                "('wsrep_cluster_size', 'wsrep_local_state_comment')"
            )
            status = dict(cur.fetchall())
        return int(status.get("wsrep_cluster_size", 0)), status.get("wsrep_local_state_comment", "")


def parse_addresses(text: str) -> list[Node]:
    nodes = []
    for number, address in enumerate(text.split(","), start=1):
        host, _, port = address.strip().rpartition(":")
        nodes.append(Node(number, host, int(port)))
    return nodes


@pytest.fixture(scope="session")
def cluster() -> list[Node]:
    """The three nodes, each answering, each Synced in a cluster of 3."""
    text = os.environ.get(CLUSTER_VARIABLE, "")
    if not text:
        pytest.fail(f"{CLUSTER_VARIABLE} names no cluster: {START_HINT}", pytrace=False)
    try:
        nodes = parse_addresses(text)
    except ValueError:
        pytest.fail(f"{CLUSTER_VARIABLE}={text!r} is not host:port,host:port,host:port", pytrace=False)
    if len(nodes) != 3:
        pytest.fail(f"{CLUSTER_VARIABLE}={text!r} names {len(nodes)} nodes, not 3", pytrace=False)
    for node in nodes:
        try:
            view = node.wsrep_view()
        except pymysql.MySQLError as exc:
            pytest.fail(f"node {node.number} at {node.host}:{node.port} does not answer: {exc}; {START_HINT}", pytrace=False)
        if view != (3, "Synced"):
            pytest.fail(f"node {node.number} reports cluster size {view[0]}, {view[1]!r}: "
                        "bash scripts/cluster.sh status", pytrace=False)
    return nodes


def run_cluster_script(*args: str) -> str:
    done = subprocess.run(
        ["bash", str(ROOT / "scripts" / "cluster.sh"), *args],
        stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=SCRIPT_LIMIT, check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"cluster.sh {' '.join(args)} failed:\n{done.stdout}{done.stderr}")
    return done.stdout.strip()


@pytest.fixture(scope="session")
def cluster_script(cluster):
    """Runs scripts/cluster.sh; the nodes under test must be the ones it
    started, or a kill would hit another cluster."""
    try:
        addresses = run_cluster_script("addresses")
    except RuntimeError as exc:
        pytest.fail(str(exc), pytrace=False)
    named = ",".join(f"{n.host}:{n.port}" for n in cluster)
    if addresses != named:
        pytest.fail(f"{CLUSTER_VARIABLE}={named} is not the cluster of scripts/cluster.sh "
                    f"({addresses}): this test kills and restarts nodes through the script",
                    pytrace=False)
    return run_cluster_script


@pytest.fixture
def cluster_database(cluster):
    """A database name of this test's own, dropped afterwards on node 1."""
    name = servers.unique_name("ridadov_cluster")
    yield name
    servers.drop_mysql_database(name, cluster[0].params)


@pytest.fixture
def cluster_store(cluster_database):
    """Makes stores connected to this test's database on a given node;
    closes them after (a connection that the node dropped included)."""
    stores = []

    def make(node: Node, **options) -> MySQLDatabase:
        store = MySQLDatabase(database=cluster_database, **{**node.params, **options})
        store.connect()
        stores.append(store)
        return store

    yield make
    for store in stores:
        with contextlib.suppress(pymysql.Error):
            store.close()


def stored_hwids(node: Node, database: str) -> dict[str, list]:
    """License key -> used_hwids as stored, read on `node` after it has
    applied everything committed before."""
    with node.admin(**SYNC_WAIT) as conn, conn.cursor() as cur:
        cur.execute(f"SELECT license_key, used_hwids FROM `{database}`.licenses")
        return {key: json.loads(text or "[]") for key, text in cur.fetchall()}


def format_table(title: str, header: list[str], rows: list[list]) -> list[str]:
    """A plain text table, numbers right-aligned."""
    cells = [header, *[[f"{c:,}" if isinstance(c, int) else f"{c:.2f}" if isinstance(c, float) else str(c)
                        for c in row] for row in rows]]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    lines = [title]
    for row in cells:
        lines.append("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))))
    return lines


@pytest.fixture
def report(request):
    """Prints a table after the test and in the run's summary."""

    def show(title: str, header: list[str], rows: list[list]) -> None:
        lines = format_table(title, header, rows)
        print("\n".join(lines))
        request.config.stash.setdefault(TABLES, []).append(lines)

    return show


def pytest_terminal_summary(terminalreporter, config):
    tables = config.stash.get(TABLES, [])
    if tables:
        terminalreporter.write_sep("-", "cluster rehearsals")
        for lines in tables:
            for line in lines:
                terminalreporter.write_line(line)
