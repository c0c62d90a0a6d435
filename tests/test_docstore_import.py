"""Loading the docstore module: once per process, a failed import leaves
nothing behind, and one interpreter per process. Each case runs in a fresh
interpreter, since the module keeps process-wide state."""

import subprocess
import sys
import textwrap

import pytest


def run(code, tmp_path=None):
    """Runs `code` in a fresh interpreter; fails the test when it fails."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_reimport_yields_the_same_module_and_class():
    run(
        """
        import importlib, sys
        import ridadov.database.docstore as first
        cls = first.MongoDatabase
        test_dict = first.__test__
        del sys.modules["ridadov.database.docstore"]
        second = importlib.import_module("ridadov.database.docstore")
        assert second is first, (second, first)
        assert second.MongoDatabase is cls
        assert second.__test__ is test_dict  # the module body did not run again
        assert sys.modules["ridadov.database.docstore"] is first
        """
    )


# Each breaks pymongo before the import and undoes that afterwards.
BROKEN_PYMONGO = {
    "missing": (
        'sys.modules["pymongo"] = None',
        'del sys.modules["pymongo"]',
        "ModuleNotFoundError",
        "import of pymongo halted; None in sys.modules",
    ),
    "without MongoClient": (
        'sys.modules["pymongo"] = types.ModuleType("pymongo")',
        'del sys.modules["pymongo"]',
        "ImportError",
        "cannot import name MongoClient",
    ),
    "failing in its own import": (
        "sys.path.insert(0, 'broken')",
        "sys.path.remove('broken')",
        "RuntimeError",
        "pymongo is broken",
    ),
}


@pytest.mark.parametrize("case", BROKEN_PYMONGO)
def test_failed_import_propagates_and_a_later_import_works(case, tmp_path):
    breaking, repairing, error, message = BROKEN_PYMONGO[case]
    (tmp_path / "broken" / "pymongo").mkdir(parents=True)
    (tmp_path / "broken" / "pymongo" / "__init__.py").write_text(
        "raise RuntimeError('pymongo is broken')\n"
    )
    run(
        f"""
        import sys, types
        {breaking}
        try:
            import ridadov.database.docstore
        except BaseException as exc:
            assert type(exc).__name__ == {error!r}, repr(exc)
            assert str(exc) == {message!r}, repr(exc)
        else:
            raise AssertionError("the import succeeded")
        assert "ridadov.database.docstore" not in sys.modules
        {repairing}

        import ridadov.database.docstore as docstore
        import pymongo
        assert docstore.MongoClient is pymongo.MongoClient
        assert docstore.MongoDatabase().db_name == "licensing"
        """,
        tmp_path,
    )


def test_import_from_a_second_interpreter_fails():
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        pytest.importorskip("_testcapi")
    run(
        """
        import ridadov.database.docstore as docstore
        code = '''
        try:
            import ridadov.database.docstore
        except ImportError as exc:
            assert type(exc) is ImportError, repr(exc)
        else:
            raise AssertionError("imported into a second interpreter")
        '''
        try:
            import _interpreters
        except ImportError:
            import _testcapi
            assert _testcapi.run_in_subinterp(code) == 0
        else:
            interp = _interpreters.create("legacy")
            try:
                failure = _interpreters.run_string(interp, code)
            finally:
                _interpreters.destroy(interp)
            assert failure is None, failure.errdisplay
        assert docstore.MongoDatabase().db_name == "licensing"
        """
    )
