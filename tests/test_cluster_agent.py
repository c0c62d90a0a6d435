"""The cluster kit's health agent (scripts/cluster_agent.py), from a
stand-in node whose status counters move between two requests: its answer
to the proxy, and what it tells the operator about flow control (a slow
node stays up: it is Synced and Primary)."""

import importlib.util
from pathlib import Path
from types import SimpleNamespace

import pytest

from store_helpers import SelfCursor

ROOT = Path(__file__).resolve().parents[1]

_found = importlib.util.spec_from_file_location("cluster_agent", ROOT / "scripts" / "cluster_agent.py")
agent = importlib.util.module_from_spec(_found)
_found.loader.exec_module(agent)

SECOND_NS = 1_000_000_000


class StandInNode(SelfCursor):
    """A connection answering the agent's one query from `statuses`, one
    per request."""

    def __init__(self, statuses):
        self.statuses = list(statuses)

    def execute(self, sql):
        assert sql == agent.QUERY
        self.result = list(self.statuses.pop(0).items())


def status(paused_ns=0, sent=0, queue=0, state="4", component="Primary", round_trip="0/0/0/0/0"):
    return {"wsrep_local_state": state, "wsrep_cluster_status": component,
            "wsrep_flow_control_paused_ns": str(paused_ns), "wsrep_flow_control_sent": str(sent),
            "wsrep_local_recv_queue": str(queue), "wsrep_local_recv_queue_avg": "1.5",
            "wsrep_evs_repl_latency": round_trip}


@pytest.fixture
def probe(monkeypatch, tmp_path):
    """Makes a probe of node n3 on stand-in statuses, one second between
    requests; its view file is `probe.view_file`."""
    now = [SECOND_NS]

    def monotonic_ns():
        now[0] += SECOND_NS
        return now[0]

    monkeypatch.setattr(agent, "time", SimpleNamespace(monotonic_ns=monotonic_ns, monotonic=lambda: now[0] / 1e9,
                                                       strftime=lambda fmt: "12:00:00 "))

    def make(statuses):
        node = StandInNode(statuses)
        monkeypatch.setattr(agent, "pymysql", SimpleNamespace(connect=lambda **_: node, Error=Exception))
        view = agent.View(str(tmp_path / "view"), ["n3"])
        made = agent.Probe(("10.0.0.3", 3306), "monitor", "", 1.0, view, "n3")
        made.view_file = tmp_path / "view"
        return made

    return make


# (the statuses of two requests, the answers, the kind of line written, a
# phrase of the last line)
CASES = {
    "well": ([status(), status(paused_ns=SECOND_NS // 100)], ["up", "up"], None, "well: replication paused 1%"),
    "the-slow-node": ([status(), status(paused_ns=SECOND_NS * 9 // 10, sent=4, queue=80)], ["up", "up"],
                      "slow", "this node asked for the pauses (4)"),
    "paused-by-another": ([status(), status(paused_ns=SECOND_NS // 2)], ["up", "up"], "paused",
                          "another node asked for the pauses"),
    "a-slow-link": ([status(), status(round_trip="0.4/0.47/0.72/0.08/73")], ["up", "up"], "slow round trip",
                    "replication round trip 470 ms on average (longest 720 ms)"),
    "cut-off": ([status(), status(state="0", component="non-Primary")], ["up",
                "down #wsrep_local_state 0 wsrep_cluster_status non-Primary"], None, "well"),
}


@pytest.mark.parametrize("statuses, answers, written, phrase", CASES.values(), ids=CASES)
def test_the_agent_answers_and_tells_flow_control(probe, capsys, statuses, answers, written, phrase):
    made = probe(statuses)
    assert [made.verdict() for _ in statuses] == answers
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(": ", 2)[1].split(":")[0] for line in lines] == ([written] if written else [])
    assert phrase in made.view_file.read_text(encoding="utf-8")
