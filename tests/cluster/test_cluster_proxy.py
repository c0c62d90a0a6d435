"""The kit's proxy reloads without cutting: a store whose session is open
through the proxy goes on, on the same session, through
`cluster.sh reload-proxy --single-writer` and back, with no failure value,
while the proxy keeps its address; a store that connects after the reload
gets the new configuration (one writer: node 1).

Needs the cluster started with the proxy:
bash scripts/cluster.sh start --netns --proxy (as root)."""

import threading
import time

import pytest

from .conftest import Node

pytestmark = [pytest.mark.server, pytest.mark.cluster]

PACE = 0.02  # seconds between the open store's calls
CALLS_LIMIT = 2000  # calls of the open store at most, whatever happens


def node_and_session(store) -> tuple[str, int]:
    with store.connection.cursor() as cur:
        cur.execute("SELECT @@wsrep_node_name, CONNECTION_ID()")
        name, session = cur.fetchone()
    store.connection.commit()
    return name, session


@pytest.fixture
def proxy(cluster_script):
    try:
        address = cluster_script("proxy-address")
    except RuntimeError as exc:
        pytest.fail(f"{exc}\nthis test needs: bash scripts/cluster.sh start --netns --proxy", pytrace=False)
    host, _, port = address.rpartition(":")
    yield Node(0, host, int(port))
    cluster_script("reload-proxy")  # back to the configuration of start --proxy


def test_reload_keeps_the_open_session_and_the_address(cluster_script, cluster_store, proxy, report):
    store = cluster_store(proxy)
    assert store.create_license({"license_key": "reloaded", "notes": "0"}) is True
    before = node_and_session(store)
    results, stop = [], threading.Event()

    def calls():
        while not stop.is_set() and len(results) < CALLS_LIMIT:
            number = len(results)
            results.append(store.update_license("reloaded", {"notes": str(number)}) is True
                           and store.get_license("reloaded") is not None)
            time.sleep(PACE)

    caller = threading.Thread(target=calls)
    caller.start()
    try:
        cluster_script("reload-proxy", "--single-writer")
        single_writer = cluster_store(proxy)
        cluster_script("reload-proxy")
    finally:
        stop.set()
        caller.join()
    report("an open session through two proxy reloads", ["calls", "failure values", "same session"],
           [[len(results), results.count(False), "yes" if node_and_session(store) == before else "no"]])
    assert results and all(results), results.count(False)
    assert node_and_session(store) == before
    assert node_and_session(single_writer)[0] == "n1"
    assert cluster_script("proxy-address") == f"{proxy.host}:{proxy.port}"
