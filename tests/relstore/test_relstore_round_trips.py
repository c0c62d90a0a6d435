"""The commands each operation sends to a real server, counted by the
server itself (the session's "Questions" counter): no round trip that the
server does not need."""

import pytest

OPERATIONS = {
    "get": lambda s: s.get_license("k"),
    "list": lambda s: s.list_licenses(),
    "create": lambda s: s.create_license({"license_key": "new"}),
    "update": lambda s: s.update_license("k", {"status": "revoked"}),
    "delete": lambda s: s.delete_license("k"),
    "add-new": lambda s: s.add_hwid("k", "hw-2"),
    "add-present": lambda s: s.add_hwid("k", "hw-1"),
    # As add_hwid's: the same locking read, and an UPDATE only to bind.
    "within-limit-added": lambda s: s.add_hwid_within_limit("k", "hw-2"),
    "within-limit-present": lambda s: s.add_hwid_within_limit("k", "hw-1"),
    "within-limit-full": lambda s: s.add_hwid_within_limit("k", "hw-3"),
}


def questions(conn) -> int:
    with conn.cursor() as cursor:
        cursor.execute("SHOW SESSION STATUS LIKE 'Questions'")
        return int(cursor.fetchone()[1])


@pytest.mark.parametrize(
    "operation, with_autocommit_off, with_autocommit_on",
    [
        ("get", 2, 1),
        ("list", 2, 1),
        ("create", 2, 1),
        ("update", 2, 1),
        ("delete", 2, 1),
        ("add-new", 3, 4),
        ("add-present", 2, 3),
        ("within-limit-added", 3, 4),
        ("within-limit-present", 2, 3),
        ("within-limit-full", 2, 3),
    ],
)
@pytest.mark.parametrize("autocommit", [False, True], ids=["autocommit-off", "autocommit-on"])
def test_round_trips_per_operation(open_store, operation, autocommit, with_autocommit_off, with_autocommit_on):
    store = open_store(autocommit=autocommit)
    limit = 1 if operation == "within-limit-full" else 2
    assert store.create_license({"license_key": "k", "used_hwids": ["hw-1"], "max_hwids": limit}) is True
    before = questions(store.connection)
    assert OPERATIONS[operation](store) not in (None, False, [])
    # The second count's own statement is one of the questions between them.
    sent = questions(store.connection) - before - 1
    assert sent == (with_autocommit_on if autocommit else with_autocommit_off)
