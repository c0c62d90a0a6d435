"""Fixtures of the fault rehearsals: private servers, and the figures of
each rehearsal, printed at the end of the run."""

import shutil
import time

import pytest

from .servers import PrivateJongodb, PrivateMariaDB

FIGURES = pytest.StashKey[list]()


class Rehearsal:
    """Runs and times store operations and keeps the figures of one rehearsal.

    A round is one license's life: create it, add an identifier, read it
    back. Every call must come back within `wait_limit` seconds with one of
    the operation's own results; an exception fails the test.
    """

    def __init__(self, name: str, wait_limit: float):
        self.name = name
        self.wait_limit = wait_limit
        self.attempted = 0
        self.failures = 0
        self.longest_wait = 0.0
        self.created: dict[str, bool] = {}
        self.added: dict[tuple[str, str], bool] = {}
        # Set by check_stored; None until the rehearsal could check them.
        self.present: int | None = None
        self.present_after_false: int | None = None

    def call(self, method, *args):
        start = time.monotonic()
        result = method(*args)
        waited = time.monotonic() - start
        self.attempted += 1
        self.longest_wait = max(self.longest_wait, waited)
        assert waited <= self.wait_limit, (
            f"{method.__name__} took {waited:.1f} s, limit {self.wait_limit} s"
        )
        return result

    def write(self, method, *args) -> bool:
        result = self.call(method, *args)
        assert result is True or result is False, f"{method.__name__}: {result!r}"
        self.failures += not result
        return result

    def read(self, method, key: str) -> bool:
        result = self.call(method, key)
        assert result is None or type(result) is dict, f"{method.__name__}: {result!r}"
        self.failures += result is None
        return result is not None and result["license_key"] == key

    def round(self, store, number: int) -> tuple[bool, bool, bool]:
        """One round of operations; which of them succeeded."""
        key, hwid = f"K-{number}", f"hw-{number}"
        created = self.write(store.create_license, {"license_key": key})
        added = self.write(store.add_hwid, key, hwid)
        self.created[key] = created
        self.added[key, hwid] = added
        return created, added, self.read(store.get_license, key)

    @property
    def writes_true(self) -> int:
        return sum(self.created.values()) + sum(self.added.values())

    def check_stored(self, stored: dict[str, list]) -> None:
        """Every write that returned True is in `stored` (key -> identifiers)."""
        outcomes = [(key in stored, ok) for key, ok in self.created.items()]
        outcomes += [
            (hwid in stored.get(key, ()), ok) for (key, hwid), ok in self.added.items()
        ]
        self.present = sum(there for there, ok in outcomes if ok)
        self.present_after_false = sum(there for there, ok in outcomes if not ok)
        assert self.present == self.writes_true

    def summary(self) -> str:
        if self.present is None:
            stored = "present afterwards not checked"
        else:
            stored = (
                f"present afterwards {self.present} "
                f"(stored though False: {self.present_after_false})"
            )
        return (
            f"{self.name}: {self.attempted} operations attempted, "
            f"{self.failures} failure values; writes returned True "
            f"{self.writes_true}, {stored}; "
            f"longest wait {self.longest_wait:.2f} s"
        )


@pytest.fixture
def rehearsal(request):
    """Makes Rehearsal objects; their figures are printed after the test and
    in the run's summary."""
    made = []

    def make(name: str, wait_limit: float) -> Rehearsal:
        made.append(Rehearsal(name, wait_limit))
        return made[-1]

    yield make
    for figures in made:
        print(figures.summary())
        request.config.stash.setdefault(FIGURES, []).append(figures.summary())


def pytest_terminal_summary(terminalreporter, config):
    lines = config.stash.get(FIGURES, [])
    if lines:
        terminalreporter.write_sep("-", "fault rehearsals")
        for line in lines:
            terminalreporter.write_line(line)


def fail_on_start_error(start):
    try:
        return start()
    except RuntimeError as exc:
        pytest.fail(str(exc), pytrace=False)


def running(server):
    """Yields the started server; shuts it down (or kills it) afterwards."""
    fail_on_start_error(server.start)
    yield server
    server.shutdown()


@pytest.fixture(scope="session")
def mariadb_datadir(tmp_path_factory):
    """A data directory made once per run, reused by every private server."""
    base = tmp_path_factory.mktemp("private-mariadb")
    datadir = base / "data"
    fail_on_start_error(lambda: PrivateMariaDB.initialise(datadir, base / "install.log"))
    yield datadir
    shutil.rmtree(datadir, ignore_errors=True)


@pytest.fixture
def private_mariadb(mariadb_datadir, tmp_path):
    yield from running(PrivateMariaDB(mariadb_datadir, tmp_path))


@pytest.fixture(scope="session")
def jongodb_program():
    return fail_on_start_error(PrivateJongodb.install)


@pytest.fixture
def private_jongodb(jongodb_program, tmp_path):
    yield from running(PrivateJongodb(jongodb_program, tmp_path))
