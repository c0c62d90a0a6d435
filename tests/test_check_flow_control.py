"""The check's flow-control finding on a cluster node, from a stand-in
server whose status counters move between the check's two readings, a few
seconds apart: a node that asked the others to pause (the slow one), a node
paused by another, and replication that flows."""

import pytest

from ridadov.check import mysql as mysql_check
from ridadov.check.report import OK, WARN, WIDTH, Report

from store_helpers import SelfCursor

SECOND_NS = 1_000_000_000
SAMPLE_NS = 3 * SECOND_NS  # the check's sample


class MovingCounters(SelfCursor):
    """A connection that answers the flow-control counters from
    `readings`, one per reading, and nothing else."""

    def __init__(self, readings):
        self.readings = list(readings)
        self.statements = []

    def execute(self, sql, args=None):
        self.statements.append(sql)
        assert sql.startswith("SHOW GLOBAL STATUS") and "wsrep_flow_control_paused_ns" in sql, sql
        paused_ns, sent, queue, queue_avg = self.readings.pop(0)
        self.result = [("wsrep_flow_control_paused_ns", str(paused_ns)), ("wsrep_flow_control_sent", str(sent)),
                       ("wsrep_local_recv_queue", str(queue)), ("wsrep_local_recv_queue_avg", str(queue_avg))]


@pytest.fixture
def clock(monkeypatch):
    """The check's sleep moves a clock of its own instead of waiting."""
    now = [10 * SECOND_NS]

    def sleep(seconds):
        now[0] += int(seconds * SECOND_NS)

    monkeypatch.setattr(mysql_check.time, "sleep", sleep)
    monkeypatch.setattr(mysql_check.time, "monotonic_ns", lambda: now[0])


# (the counters at the two readings: paused ns, pauses asked, queue, queue
# average; the finding's status; a phrase of its meaning)
CASES = {
    "flowing": ([(5_000, 0, 0, 0.0), (5_000, 0, 0, 0.0)], OK, "replication flows"),
    "a-short-pause": ([(0, 0, 0, 0.0), (SAMPLE_NS // 20, 1, 3, 0.4)], OK, "replication flows"),
    "the-slow-node": ([(0, 40, 50, 12.5), (SAMPLE_NS * 9 // 10, 47, 60, 20.0)], WARN, "this node is slow"),
    "paused-by-another": ([(0, 0, 0, 0.0), (SAMPLE_NS // 3, 0, 0, 0.0)], WARN, "another node asked"),
}


@pytest.mark.parametrize("readings, status, phrase", CASES.values(), ids=CASES)
def test_flow_control_on_a_cluster_node(clock, readings, status, phrase):
    report = Report("a cluster node", {})
    settings = mysql_check.Settings("db", 3306, "app", "pw", "licensing")
    mysql_check.Inspection(MovingCounters(readings), settings, report).flow_control()
    [finding] = report.findings
    assert (finding.name, finding.status, phrase in finding.meaning) == ("flow control", status, True)
    (paused_before, sent_before, _, _), (paused_after, sent_after, queue, _) = readings
    assert finding.details["paused_share"] == round((paused_after - paused_before) / SAMPLE_NS, 3)
    assert (finding.details["pauses_asked"], finding.details["recv_queue"]) == (sent_after - sent_before, queue)
    assert all(len(line) <= WIDTH for line in report.text().splitlines())


def test_a_server_that_reports_no_time_paused_is_not_sampled(clock):
    class NoCounters(MovingCounters):
        def execute(self, sql, args=None):
            self.statements.append(sql)
            self.result = [("wsrep_flow_control_sent", "0")]

    report = Report("an older cluster node", {})
    connection = NoCounters([])
    mysql_check.Inspection(connection, mysql_check.Settings("db", 3306, "app", "pw", "licensing"),
                           report).flow_control()
    assert [(f.name, f.status, f.value) for f in report.findings] == [("flow control", "info", "not reported")]
    assert len(connection.statements) == 1


class RoundTrip(MovingCounters):
    def execute(self, sql, args=None):
        self.statements.append(sql)
        assert sql == "SHOW GLOBAL STATUS LIKE 'wsrep_evs_repl_latency'", sql
        self.result = [("wsrep_evs_repl_latency", self.readings[0])] if self.readings else []


@pytest.mark.parametrize(
    "reported, status, value",
    [
        ("0.000412/0.00105/0.0031/0.0002/812", OK, "1 ms on average, longest 3 ms"),
        ("0.40358/0.471583/0.724931/0.080952/67", WARN, "472 ms on average, longest 725 ms"),
        ("0/0/0/0/0", "info", "no sample"),
        (None, "info", "no sample"),
    ],
    ids=["one-network", "a-slow-link", "no-sample-yet", "not-reported"],
)
def test_the_replication_round_trip(reported, status, value):
    report = Report("a cluster node", {})
    connection = RoundTrip([reported] if reported else [])
    mysql_check.Inspection(connection, mysql_check.Settings("db", 3306, "app", "pw", "licensing"), report).round_trip()
    assert [(f.name, f.status, f.value) for f in report.findings] == [("round trip", status, value)]
    assert all(len(line) <= WIDTH for line in report.text().splitlines())
