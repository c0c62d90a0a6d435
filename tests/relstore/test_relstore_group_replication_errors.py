"""The errors a MySQL 8 Group Replication member answers, seen through the
recording client, against the extension and the benchmarks' yardstick:
a certification conflict at the commit (3101) runs the operation again as
a deadlock does; a read-only server (1290: a secondary, or a member that
left its group) is a refusal, so the operation closes its connection and
runs once more on a new one; a replication hook's failure (3100) is a plain
failure."""

import pymysql
import pytest

from benchmarks import plain_stores

MAX_RUNS = plain_stores.MAX_RUNS
ROW = {"license_key": "k", "used_hwids": '["a"]'}
COMMANDS = {"begin", "execute", "commit", "rollback", "close", "connect"}

GROUP_CONFLICT = pymysql.err.OperationalError(3101, "Plugin instructed the server to rollback the current transaction.")
READ_ONLY = pymysql.err.OperationalError(
    1290, "The MySQL server is running with the --super-read-only option so it cannot execute this statement"
)
HOOK_FAILED = pymysql.err.OperationalError(3100, "Error on observer while running replication hook 'before_commit'.")

def deletes_another_first(self, license_key, update_data):
    # A write of the caller's inside add_hwid's transaction.
    self.delete_license("other")
    return super(type(self), self).update_license(license_key, update_data)


@pytest.fixture
def connected(store_class, connect):
    """Makes a connected store of each class of STORE_CLASSES (conftest.py),
    or of a subclass whose update_license writes another record first; log
    cleared."""

    def make(autocommit, writes_in_window=False):
        cls = store_class
        if writes_in_window:
            cls = type("WritesInWindow", (store_class,), {"update_license": deletes_another_first})
        return connect(cls, autocommit)

    return make


OPERATIONS = {
    "create": lambda s: s.create_license({"license_key": "k"}),
    "update": lambda s: s.update_license("k", {"status": "revoked"}),
    "delete": lambda s: s.delete_license("k"),
    "add-hwid": lambda s: s.add_hwid("k", "b"),
}


def run(fake, store, operation):
    fake.results.extend(dict(ROW) for _ in range(MAX_RUNS))
    return OPERATIONS[operation](store)


def commands(fake):
    return [entry[0] for entry in fake.log if entry[0] in COMMANDS]


def fail(fake, name, error, nths):
    for nth in nths:
        fake.fail(name, error, nth=nth)


ONE_WRITE = ["execute", "commit"]
ADD_HWID = ["execute", "execute", "commit"]  # the locking read, the update, the commit

# (operation, autocommit, a subclass writing in add_hwid's window, the call
# that meets the error and its nths, the commands of one run that meets it,
# the commands of the run after). Under autocommit the statement's own
# commit is where a write meets a certification conflict; add_hwid's own
# transaction ends with a COMMIT in both modes.
CONFLICT_AT_COMMIT = {
    "create": ("create", False, False, "commit", [1], ["execute", "commit", "rollback"], ONE_WRITE),
    "update": ("update", False, False, "commit", [1], ["execute", "commit", "rollback"], ONE_WRITE),
    "delete": ("delete", False, False, "commit", [1], ["execute", "commit", "rollback"], ONE_WRITE),
    "create-autocommit": ("create", True, False, "execute", [1], ["execute", "rollback"], ["execute"]),
    "update-autocommit": ("update", True, False, "execute", [1], ["execute", "rollback"], ["execute"]),
    "delete-autocommit": ("delete", True, False, "execute", [1], ["execute", "rollback"], ["execute"]),
    "add-hwid": ("add-hwid", False, False, "commit", [1], [*ADD_HWID, "rollback"], ADD_HWID),
    "add-hwid-autocommit": (
        "add-hwid", True, False, "commit", [1], ["begin", *ADD_HWID, "rollback"], ["begin", *ADD_HWID]
    ),
    # In the window: the caller's own write meets it; add_hwid's update then
    # sends nothing, and add_hwid runs its whole sequence again.
    "add-hwid-window-write": (
        "add-hwid", False, True, "execute", [2], ["execute", "execute", "rollback"], ["execute", *ADD_HWID]
    ),
}


@pytest.mark.parametrize(
    "operation, autocommit, writes_in_window, failing, nths, first_run, next_run",
    CONFLICT_AT_COMMIT.values(),
    ids=CONFLICT_AT_COMMIT,
)
def test_a_group_conflict_runs_the_operation_again(
    connected, fake, operation, autocommit, writes_in_window, failing, nths, first_run, next_run
):
    store = connected(autocommit, writes_in_window)
    fail(fake, failing, GROUP_CONFLICT, nths)
    assert run(fake, store, operation) is True
    assert commands(fake) == first_run + next_run


@pytest.mark.parametrize("operation", ["update", "add-hwid"])
def test_group_conflicts_end_after_the_same_bound(connected, fake, operation):
    store = connected(False)
    fail(fake, "commit", GROUP_CONFLICT, range(1, 2 * MAX_RUNS))
    assert run(fake, store, operation) is False
    one_run = [*ADD_HWID, "rollback"] if operation == "add-hwid" else ["execute", "commit", "rollback"]
    assert commands(fake) == one_run * MAX_RUNS


# The statement a read-only server refuses: the write itself, add_hwid's
# update in its window, or the caller's write in that window.
READ_ONLY_CASES = {
    "create": ("create", False, [1], ["execute", "rollback", "close"], ["connect", *ONE_WRITE]),
    "update": ("update", False, [1], ["execute", "rollback", "close"], ["connect", *ONE_WRITE]),
    "delete": ("delete", False, [1], ["execute", "rollback", "close"], ["connect", *ONE_WRITE]),
    "add-hwid": ("add-hwid", False, [2], ["execute", "execute", "rollback", "close"], ["connect", *ADD_HWID]),
    "add-hwid-window-write": (
        "add-hwid", True, [2], ["execute", "execute", "rollback", "close"], ["connect", "execute", *ADD_HWID]
    ),
}


@pytest.mark.parametrize(
    "operation, writes_in_window, nths, first_run, next_run", READ_ONLY_CASES.values(), ids=READ_ONLY_CASES
)
def test_a_read_only_server_is_left_for_a_new_connection(
    connected, fake, operation, writes_in_window, nths, first_run, next_run
):
    store = connected(False, writes_in_window)
    fail(fake, "execute", READ_ONLY, nths)
    assert run(fake, store, operation) is True
    assert commands(fake) == first_run + next_run


@pytest.mark.parametrize("operation", ["update", "add-hwid", "add-hwid-window-write"])
def test_a_server_read_only_for_good_costs_one_new_connection_a_call(connected, fake, operation):
    # Every write refused: each call opens one new connection, runs once
    # more on it, and answers False; the next call does the same.
    store = connected(False, operation == "add-hwid-window-write")
    operation = "add-hwid" if operation == "add-hwid-window-write" else operation
    for _ in range(2):
        fake.log.clear()
        fail(fake, "execute", READ_ONLY, [2, 4] if operation == "add-hwid" else [1, 2])
        assert run(fake, store, operation) is False
        log = commands(fake)
        assert log.count("connect") == 1 and log.count("close") == 2
        assert log[-2:] == ["rollback", "close"]


@pytest.mark.parametrize("operation", ["update", "add-hwid"])
def test_a_replication_hook_failure_is_not_run_again(connected, fake, operation):
    store = connected(False)
    fail(fake, "commit", HOOK_FAILED, [1])
    assert run(fake, store, operation) is False
    assert commands(fake)[-2:] == ["commit", "rollback"] and "connect" not in commands(fake)
