"""The code examples of README.md and docs/, run against the
real servers so that the documentation cannot fall behind the code.

In each document, in order: `pycon` blocks run as doctests (their printed
results are checked), `python` blocks run as they are, and a `sql` block
that creates a user is run and the user is then tried with a store. All
blocks of one document share one namespace. The examples name the servers
and the database "licensing" as a reader would; before running, these are
replaced by the test servers and by databases (and a user) of this test's
own, which are removed afterwards.

Each document's examples run twice in the same databases, as a reader who
pastes them again would run them: an example that leaves a record behind
fails its second run."""

import doctest
import logging
import pathlib
import re
import uuid

import pytest

from ridadov.database.relstore import MySQLDatabase

REPO = pathlib.Path(__file__).resolve().parents[1]
# Every document with code to run; the others hold shell commands only.
DOCUMENTS = ["README.md", "docs/tutorial.md", "docs/reference.md", "docs/operations.md", "docs/cluster.md"]
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```$", re.S | re.M)


def blocks(document):
    """(language, code, line number) of each fenced block, in order."""
    text = (REPO / document).read_text()
    for match in BLOCK.finditer(text):
        yield match.group(1), match.group(2), text.count("\n", 0, match.start()) + 2


def localise(code, mysql_params, mongo_uri, names):
    """The example with its servers, databases and user made this test's."""
    # The server's address and login only: the examples set their own timeouts.
    server = ", ".join(f"{key}={mysql_params[key]!r}" for key in ("host", "port", "user", "password"))
    replacements = {
        'host="127.0.0.1", user="root", password=""': server,
        '"mongodb://localhost:27017/", "licensing"': f"{mongo_uri!r}, {names['mongo']!r}",
        '"licensing"': repr(names["mysql"]),
        "`licensing`": f"`{names['mysql']}`",
        "'licenses'@'%'": f"'{names['user']}'@'%'",
    }
    for old, new in replacements.items():
        code = code.replace(old, new)
    return code


def run_pycon(code, namespace, name, line):
    parser = doctest.DocTestParser()
    test = parser.get_doctest(code, namespace, name, name, line)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    output = []
    runner.run(test, out=output.append, clear_globs=False)
    namespace.update(test.globs)  # the test ran on a copy
    assert runner.failures == 0, "".join(output)


def run_sql(code, admin, mysql_params, database, user):
    """Runs the statements as the admin user, then works as the new user."""
    with admin.cursor() as cursor:
        for statement in filter(str.strip, code.split(";")):
            cursor.execute(statement)
    password = re.search(r"IDENTIFIED BY '([^']*)'", code).group(1)
    server = {**mysql_params, "user": user, "password": password}
    store = MySQLDatabase(database=database, **server)
    store.connect()
    try:
        assert store.create_license({"license_key": "K-SQL"})
        assert store.add_hwid("K-SQL", "hw-1")
        assert store.get_license("K-SQL")["used_hwids"] == ["hw-1"]
        assert store.delete_license("K-SQL")
    finally:
        store.close()


# The loggers an example may configure, as a reader would.
EXAMPLE_LOGGERS = ["", "ridadov.database", "ridadov.database.relstore", "ridadov.database.docstore"]


@pytest.fixture(autouse=True)
def logging_restored():
    """Undoes the logging set-up of the examples (basicConfig, DEBUG on the
    stores' loggers): left in place, every failure that a later test
    provokes would be logged and its record kept."""
    saved = {name: (logging.getLogger(name).level, list(logging.getLogger(name).handlers)) for name in EXAMPLE_LOGGERS}
    yield
    for name, (level, handlers) in saved.items():
        logger = logging.getLogger(name)
        logger.setLevel(level)
        for handler in logger.handlers[:]:
            if handler not in handlers:
                logger.removeHandler(handler)


@pytest.fixture
def example_user(mysql_admin):
    """A MySQL user name of this test's own; the user is dropped afterwards."""
    user = f"ridadov_doc_{uuid.uuid4().hex[:8]}"
    yield user
    with mysql_admin.cursor() as cursor:
        cursor.execute(f"DROP USER IF EXISTS '{user}'@'%'")


def run_document(document, names, mysql_params, mysql_admin, mongo_uri, run_sql_blocks):
    """Runs the document's blocks in one fresh namespace; the languages run."""
    namespace = {}
    ran = []
    for language, code, line in blocks(document):
        local = localise(code, mysql_params, mongo_uri, names)
        where = f"{document}:{line}"
        if language == "pycon":
            run_pycon(local, namespace, where, line)
        elif language == "python":
            exec(compile(local, where, "exec"), namespace)
        elif language == "sql" and "CREATE USER" in code and run_sql_blocks:
            run_sql(local, mysql_admin, mysql_params, names["mysql"], names["user"])
        else:
            continue
        ran.append(language)
    return ran


@pytest.mark.parametrize("document", DOCUMENTS)
def test_the_code_examples_run_and_run_again(
    document, mysql_params, mysql_admin, mysql_database, mongo_uri, mongo_database, example_user
):
    names = {"mysql": mysql_database, "mongo": mongo_database, "user": example_user}
    ran = run_document(document, names, mysql_params, mysql_admin, mongo_uri, run_sql_blocks=True)
    assert ran, f"{document} has no runnable example"
    # The user that the SQL example creates exists now: that block runs once.
    run_document(document, names, mysql_params, mysql_admin, mongo_uri, run_sql_blocks=False)
