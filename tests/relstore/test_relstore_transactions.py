"""The transaction policy of MySQLDatabase, seen through the recording
client: which commands each operation sends under each autocommit mode, how
a conflict that the server rolled back makes an operation run again, and
what add_hwid's transaction holds when update_license is overridden."""

from pathlib import Path

import pymysql
import pytest

from benchmarks import plain_stores
from store_helpers import Refused

ROOT = Path(__file__).resolve().parents[2]  # the checkout

ROW = {"license_key": "k", "used_hwids": '["a"]'}
SERVER_COMMANDS = {"begin", "execute", "commit", "rollback"}
CONFLICT = pymysql.err.OperationalError(1213, "Deadlock found when trying to get lock; try restarting transaction")
LOCK_WAIT = pymysql.err.OperationalError(1205, "Lock wait timeout exceeded; try restarting transaction")

MAX_RUNS = plain_stores.MAX_RUNS  # the store's bound on the runs of one call


# Each table runs against each class of STORE_CLASSES (conftest.py).
@pytest.fixture
def fake_store(store_class, connect):
    return connect(store_class)


OPERATIONS = {
    "get": lambda s: s.get_license("k"),
    "list": lambda s: s.list_licenses(),
    "create": lambda s: s.create_license({"license_key": "k"}),
    "update": lambda s: s.update_license("k", {"status": "revoked"}),
    "delete": lambda s: s.delete_license("k"),
    "add-new": lambda s: s.add_hwid("k", "b"),
    "add-present": lambda s: s.add_hwid("k", "a"),
}


def commands(fake):
    """What reached the server, in order: BEGIN, statements, COMMIT, ROLLBACK."""
    return [entry[0] for entry in fake.log if entry[0] in SERVER_COMMANDS]


def run(fake, store, operation):
    rows = [[dict(ROW)] for _ in range(MAX_RUNS)] if operation == "list" else [dict(ROW) for _ in range(MAX_RUNS)]
    fake.results.extend(rows)
    return OPERATIONS[operation](store)


def fail_first(fake, call, error, count):
    for nth in range(1, count + 1):
        fake.fail(call, error, nth=nth)


# autocommit None: the connection has no get_autocommit, and every step is sent.
@pytest.mark.parametrize(
    "operation, autocommit, expected",
    [
        ("get", False, ["execute", "commit"]),
        ("get", True, ["execute"]),
        ("get", None, ["execute", "commit"]),
        ("list", False, ["execute", "commit"]),
        ("list", True, ["execute"]),
        ("create", False, ["execute", "commit"]),
        ("create", True, ["execute"]),
        ("create", None, ["execute", "commit"]),
        ("update", False, ["execute", "commit"]),
        ("update", True, ["execute"]),
        ("delete", False, ["execute", "commit"]),
        ("delete", True, ["execute"]),
        # With autocommit off the locking read opens the transaction itself;
        # with it on the store begins one, and so commits it.
        ("add-new", False, ["execute", "execute", "commit"]),
        ("add-new", True, ["begin", "execute", "execute", "commit"]),
        ("add-new", None, ["begin", "execute", "execute", "commit"]),
        ("add-present", False, ["execute", "commit"]),
        ("add-present", True, ["begin", "execute", "commit"]),
        ("add-present", None, ["begin", "execute", "commit"]),
    ],
)
def test_commands_sent_under_each_autocommit_mode(fake_store, fake, operation, autocommit, expected):
    fake.autocommit = autocommit
    assert run(fake, fake_store, operation) not in (None, False, [])
    assert commands(fake) == expected


@pytest.mark.parametrize(
    "operation, failing, nth, expected",
    [
        ("update", "execute", 1, ["execute", "rollback", "execute", "commit"]),
        ("update", "commit", 1, ["execute", "commit", "rollback", "execute", "commit"]),
        ("create", "execute", 1, ["execute", "rollback", "execute", "commit"]),
        ("delete", "commit", 1, ["execute", "commit", "rollback", "execute", "commit"]),
        # add_hwid runs its whole sequence again, from its locking read...
        ("add-new", "execute", 1, ["begin", "execute", "rollback", "begin", "execute", "execute", "commit"]),
        # ...also when its update met the conflict: that update never runs
        # again on its own, as the list it writes came from the first read.
        (
            "add-new",
            "execute",
            2,
            ["begin", "execute", "execute", "rollback", "begin", "execute", "execute", "commit"],
        ),
        ("add-new", "commit", 1, ["begin", "execute", "execute", "commit", "rollback", "begin", "execute", "execute", "commit"]),
    ],
    ids=["update-statement", "update-commit", "create", "delete-commit", "add-hwid-read", "add-hwid-update", "add-hwid-commit"],
)
def test_a_conflict_runs_the_operation_again(fake_store, fake, operation, failing, nth, expected):
    fake.fail(failing, CONFLICT, nth=nth)
    assert run(fake, fake_store, operation) is True
    assert commands(fake) == expected


@pytest.mark.parametrize("operation", ["create", "update", "delete", "add-new"])
def test_conflicts_end_after_a_bounded_number_of_runs(fake_store, fake, operation):
    fail_first(fake, "execute", CONFLICT, 2 * MAX_RUNS)
    assert run(fake, fake_store, operation) is False
    one_run = ["begin", "execute", "rollback"] if operation == "add-new" else ["execute", "rollback"]
    assert commands(fake) == one_run * MAX_RUNS


@pytest.mark.parametrize(
    "error",
    [
        LOCK_WAIT,
        pymysql.err.InternalError(1213, "not an OperationalError"),
        pymysql.err.OperationalError("1213", "the number as text"),
        pymysql.err.OperationalError(),
    ],
    ids=["lock-wait-timeout", "other-class", "text-number", "no-arguments"],
)
@pytest.mark.parametrize("operation", ["update", "add-new"])
def test_other_failures_are_not_run_again(fake_store, fake, operation, error):
    fake.fail("execute", error)
    assert run(fake, fake_store, operation) is False
    assert commands(fake).count("rollback") == 1 and commands(fake)[-1] == "rollback"


def test_the_conflict_class_is_the_one_on_the_client_global_now(fake_store, fake):
    class OtherOperationalError(Exception):
        pass

    fake.OperationalError = OtherOperationalError
    fake.fail("execute", CONFLICT)
    assert run(fake, fake_store, "update") is False
    fake.log.clear()
    fake.fail("execute", OtherOperationalError(1213, "a conflict by that client's class"))
    assert run(fake, fake_store, "update") is True
    assert commands(fake) == ["execute", "rollback", "execute", "commit"]


def test_reads_are_not_run_again_after_a_conflict(fake_store, fake):
    fake.fail("execute", CONFLICT)
    assert run(fake, fake_store, "get") is None
    assert commands(fake) == ["execute", "rollback"]


def test_an_interrupt_in_the_rollback_after_a_conflict_ends_the_call(fake_store, fake):
    fake.fail("execute", CONFLICT)
    fake.fail("rollback", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt) as info:
        run(fake, fake_store, "update")
    assert info.value.__context__ is CONFLICT
    assert commands(fake) == ["execute", "rollback"]


# A node that cannot serve refuses with 1047 before it applies anything: the
# store rolls back, closes that connection (the node keeps the session's
# transaction open), and runs the operation again on a new one.
REFUSAL = pymysql.err.OperationalError(1047, "WSREP has not yet prepared node for application use")
CUT_AT_COMMIT = pymysql.err.OperationalError(1180, "Got error 6 during COMMIT")
CONNECTION_COMMANDS = SERVER_COMMANDS | {"close", "connect"}


def connection_commands(fake):
    return [entry[0] for entry in fake.log if entry[0] in CONNECTION_COMMANDS]


@pytest.mark.parametrize(
    "operation, failing, nth, expected",
    [
        ("get", "execute", 1, ["execute", "rollback", "close", "connect", "execute", "commit"]),
        ("update", "execute", 1, ["execute", "rollback", "close", "connect", "execute", "commit"]),
        ("update", "commit", 1, ["execute", "commit", "rollback", "close", "connect", "execute", "commit"]),
        ("add-new", "execute", 1, ["begin", "execute", "rollback", "close", "connect", "begin", "execute", "execute", "commit"]),
        # The update inside add_hwid's transaction: add_hwid ends it and
        # runs its whole sequence again on the new connection.
        (
            "add-new",
            "execute",
            2,
            ["begin", "execute", "execute", "rollback", "close", "connect", "begin", "execute", "execute", "commit"],
        ),
        # The commit that ends add_hwid's transaction, refused: nothing was
        # applied, so add_hwid runs again rather than answer False.
        (
            "add-new",
            "commit",
            1,
            ["begin", "execute", "execute", "commit", "rollback", "close", "connect", "begin", "execute", "execute", "commit"],
        ),
    ],
    ids=["get", "update-statement", "update-commit", "add-hwid-read", "add-hwid-update", "add-hwid-commit"],
)
def test_a_refusal_runs_the_operation_again_on_a_new_connection(fake_store, fake, operation, failing, nth, expected):
    fake.fail(failing, REFUSAL, nth=nth)
    assert run(fake, fake_store, operation) not in (None, False, [])
    assert connection_commands(fake) == expected


REFUSED_RUN = ["execute", "rollback", "close"]
# The call's later reconnects after a refusal each wait a moment first (a
# proxy takes a refusing node out only after its health check failed),
# within the call's bound on waiting.
LATER_REFUSAL_RECONNECTS = plain_stores.MAX_ADDED_WAIT_MS // plain_stores.REFUSAL_RECONNECT_WAIT_MS


@pytest.mark.parametrize(
    "lost_first, refusals, expected",
    [
        # The new connection met the refusing node again: another one, after
        # a wait, lands where the call can run.
        (False, 2, REFUSED_RUN + ["connect"] + REFUSED_RUN + ["connect", "execute", "commit"]),
        (False, 3, REFUSED_RUN + (["connect"] + REFUSED_RUN) * 2 + ["connect", "execute", "commit"]),
        # The heal's reconnect of a lost connection was the call's first:
        # the one after the refusal waits.
        (True, 1, ["connect"] + REFUSED_RUN + ["connect", "execute", "commit"]),
    ],
    ids=["refused-twice", "refused-three-times", "healed-then-refused"],
)
def test_a_refusal_on_the_new_connection_connects_again(fake_store, fake, lost_first, refusals, expected):
    if lost_first:
        fake.lose_connections()
    fail_first(fake, "execute", REFUSAL, refusals)
    assert run(fake, fake_store, "update") is True
    assert connection_commands(fake) == expected


@pytest.mark.parametrize("operation", ["get", "update", "add-new"])
def test_refusals_that_go_on_end_the_call_with_its_connection_dropped(fake_store, fake, operation):
    fail_first(fake, "execute", REFUSAL, 2 * MAX_RUNS)
    assert run(fake, fake_store, operation) in (None, False)
    runs = [entry for entry in connection_commands(fake) if entry not in ("begin", "commit")]
    # The first reconnect at once, then one per wait until the bound.
    assert runs == REFUSED_RUN + (["connect"] + REFUSED_RUN) * (1 + LATER_REFUSAL_RECONNECTS)


def test_the_error_of_the_work_decides_not_that_of_the_rollback(fake_store, fake):
    # Cut off between the statement and its commit: the outcome is unknown,
    # so the write is not run again, although the rollback meets 1047.
    fake.fail("commit", CUT_AT_COMMIT)
    fake.fail("rollback", REFUSAL)
    assert run(fake, fake_store, "update") is False
    assert connection_commands(fake) == ["execute", "commit", "rollback"]


# --- add_hwid's transaction under an overridden update_license -----------------


def the_base(self, license_key, update_data):
    return super(type(self), self).update_license(license_key, update_data)


def true_without_the_base(self, license_key, update_data):
    return True


def false_after_the_base(self, license_key, update_data):
    the_base(self, license_key, update_data)
    return False


def raises_after_the_base(self, license_key, update_data):
    the_base(self, license_key, update_data)
    raise Refused("after the write")


def reads_first(self, license_key, update_data):
    self.get_license(license_key)
    return the_base(self, license_key, update_data)


def deletes_another_first(self, license_key, update_data):
    self.delete_license("other")
    return the_base(self, license_key, update_data)


def adds_again_first(self, license_key, update_data):
    # A nested add_hwid: its locking read joins the open transaction.
    self.add_hwid(license_key, "a")
    return the_base(self, license_key, update_data)


LOCKING_READ = ["begin", "execute"]  # begin only where autocommit is on


@pytest.mark.parametrize("autocommit", [True, False], ids=["autocommit-on", "autocommit-off"])
@pytest.mark.parametrize(
    "override, conflict_at, result, expected",
    [
        (None, None, True, [*LOCKING_READ, "execute", "commit"]),
        (true_without_the_base, None, True, [*LOCKING_READ, "commit"]),
        (false_after_the_base, None, False, [*LOCKING_READ, "execute", "rollback"]),
        (raises_after_the_base, None, Refused, [*LOCKING_READ, "execute", "rollback"]),
        (reads_first, None, True, [*LOCKING_READ, "execute", "execute", "commit"]),
        (deletes_another_first, None, True, [*LOCKING_READ, "execute", "execute", "commit"]),
        (adds_again_first, None, True, [*LOCKING_READ, "execute", "execute", "commit"]),
        # A conflict in the window: the window's later calls send nothing,
        # and add_hwid runs its whole sequence again.
        (reads_first, 2, True, [*LOCKING_READ, "execute", "rollback", *LOCKING_READ, "execute", "execute", "commit"]),
        (
            reads_first,
            3,
            True,
            [*LOCKING_READ, "execute", "execute", "rollback", *LOCKING_READ, "execute", "execute", "commit"],
        ),
    ],
    ids=[
        "base-class",
        "true-without-the-base",
        "false-after-the-base",
        "raises-after-the-base",
        "reads-first",
        "deletes-another-first",
        "adds-again-first",
        "conflict-in-the-read",
        "conflict-in-the-update",
    ],
)
def test_add_hwid_owns_its_transaction_until_update_license_returns(
    store_class, connect, fake, autocommit, override, conflict_at, result, expected
):
    cls = store_class if override is None else type("Override", (store_class,), {"update_license": override})
    store = connect(cls)
    fake.autocommit = autocommit
    if conflict_at:
        fake.fail("execute", CONFLICT, nth=conflict_at)
    if result is Refused:
        with pytest.raises(Refused):
            run(fake, store, "add-new")
    else:
        assert run(fake, store, "add-new") is result
    if not autocommit:
        expected = [command for command in expected if command != "begin"]
    assert commands(fake) == expected


def test_the_documents_give_the_rerun_bound():
    # The bound is stated by value in the documents: they follow MAX_RUNS.
    assert f"up to {MAX_RUNS} runs" in (ROOT / "docs" / "operations.md").read_text(encoding="utf-8")
    assert f"{MAX_RUNS} runs at most" in (ROOT / "docs" / "cluster.md").read_text(encoding="utf-8")
