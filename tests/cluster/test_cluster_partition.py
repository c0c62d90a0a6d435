"""One node cut off from the other two for 15 s under paced mixed load
through the proxy (the short form of benchmarks/partition_rehearsal.py):
whatever the clients saw, every write that returned True is on every node,
no identifier is doubled, the nodes agree and no call raised; and the
stores leave the node that cannot serve for one that can, so that few calls
fail while it is cut off and none stays on it.

Needs the cluster started with namespaces and the proxy:
bash scripts/cluster.sh start --netns --proxy (as root)."""

import pytest

from benchmarks import partition_rehearsal as rehearsal

from .conftest import TABLES

pytestmark = [pytest.mark.server, pytest.mark.cluster]

# 5 s of load, 15 s cut off, 25 s after the heal: the last 15 s of it are
# the settled part (from 10 s after the heal on).
PLAN = rehearsal.Plan(before=5.0, isolated=15.0, after=25.0)
# What fails in the window: the calls in flight at the cut (1180, 1205),
# and calls of the stores on the node in the second or so between its
# leaving the primary component and the proxy taking it out, when a
# reconnect lands on it again and the call's waits before connecting again
# run out first: at most one call of each store there, since the next one
# waits too (0.1-0.3 % of the window's calls in the rehearsals; before the
# waits, every call of those stores in that second failed: 1-3 %). A store
# that stays on the node fails every call: with the node chosen as the one
# holding the most stores, at least 2 of 6, that is a third of the calls or
# more.
MOST_IN_WINDOW = 0.15
MOST_SETTLED = 0.02
LONGEST_CALL = 15.0  # seconds; the cut stalls the cluster for about 6 s


@pytest.fixture(scope="module")
def outcome(cluster, cluster_script, request):
    """One rehearsal, shared by the checks below; its report is printed in
    the run's summary."""
    try:
        cluster_script("proxy-address")
    except RuntimeError as exc:
        pytest.fail(f"{exc}\nthe partition rehearsal needs: bash scripts/cluster.sh start --netns --proxy",
                    pytrace=False)
    result = rehearsal.rehearse(PLAN, rehearsal.Cluster.of_script())
    request.config.stash.setdefault(TABLES, []).append(rehearsal.report(result))
    return result


def test_partition_keeps_every_invariant(outcome):
    assert outcome.calls, "the load made no call"
    assert outcome.sessions_before[outcome.victim] > 0, "no store was on the node that was cut off"
    assert [(name, n) for name, n in outcome.verdicts if n] == []


def test_stores_leave_the_node_that_cannot_serve(outcome):
    calls, failed = outcome.in_window
    settled_calls, settled_failed = outcome.settled
    assert settled_calls > 0
    assert failed <= MOST_IN_WINDOW * calls, (failed, calls)
    assert settled_failed <= MOST_SETTLED * settled_calls, (settled_failed, settled_calls)
    assert outcome.longest[0] < LONGEST_CALL, outcome.longest
    assert outcome.sessions_left == 0
