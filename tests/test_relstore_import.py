"""Importing ridadov.database.relstore: once per process, a failed import
starts over, one interpreter only. Each case runs in a fresh interpreter."""

import subprocess
import sys
import textwrap

import pytest


def run(code, cwd):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_reimport_gives_the_identical_module_and_class(tmp_path):
    code = """
        import importlib, sys
        name = "ridadov.database.relstore"
        module = importlib.import_module(name)
        cls = module.MySQLDatabase
        test_dict = module.__test__
        del sys.modules[name]
        again = importlib.import_module(name)
        assert again is module
        assert sys.modules[name] is module
        assert again.MySQLDatabase is cls
        assert again.__test__ is test_dict  # the module body did not run again
        print("ok")
    """
    assert run(code, tmp_path) == "ok\n"


@pytest.mark.parametrize(
    "breaking, restoring, error",
    [
        (
            'sys.modules["pymysql"] = None',
            'del sys.modules["pymysql"]',
            "ModuleNotFoundError import of pymysql halted; None in sys.modules",
        ),
        (
            'sys.modules["json"] = None',
            'sys.modules["json"] = json',
            "ModuleNotFoundError import of json halted; None in sys.modules",
        ),
        (
            "del typing.Optional",
            "typing.Optional = optional",
            "ImportError cannot import name Optional",
        ),
    ],
    ids=["pymysql-missing", "json-missing", "typing-name-missing"],
)
def test_failed_import_propagates_and_a_later_import_starts_over(tmp_path, breaking, restoring, error):
    code = f"""
        import importlib, json, sys, typing
        optional = typing.Optional
        name = "ridadov.database.relstore"
        {breaking}
        try:
            importlib.import_module(name)
        except ImportError as exc:
            print(type(exc).__name__, exc)
        else:
            raise AssertionError("the import succeeded")
        assert name not in sys.modules
        {restoring}
        module = importlib.import_module(name)
        assert module.json is json
        assert module.Optional is typing.Optional
        assert module.pymysql is sys.modules["pymysql"]
        assert list(vars(module))[-4:] == ["List", "pymysql", "MySQLDatabase", "__test__"]
        store = module.MySQLDatabase(database="d")
        assert store.config == {{"database": "d"}} and store.connection is None
        print("ok")
    """
    assert run(code, tmp_path) == f"{error}\nok\n"


def test_import_from_a_second_interpreter_fails(tmp_path):
    code = '''
        import importlib, sys
        name = "ridadov.database.relstore"
        module = importlib.import_module(name)
        in_subinterpreter = """if True:
            import os
            try:
                import ridadov.database.relstore
            except ImportError as exc:
                os.write(1, f"{type(exc).__name__}\\\\n".encode())
            else:
                os.write(1, b"imported\\\\n")
        """
        try:
            import _interpreters
        except ImportError:
            _interpreters = None
        if _interpreters is not None:
            interp = _interpreters.create("legacy")
            try:
                _interpreters.run_string(interp, in_subinterpreter)
            finally:
                _interpreters.destroy(interp)
        else:
            try:
                import _testcapi
            except ImportError:
                print("no subinterpreters")
                sys.exit(0)
            _testcapi.run_in_subinterp(in_subinterpreter)
        assert importlib.import_module(name) is module
        assert module.MySQLDatabase(db="d").config == {"db": "d"}
        print("ok")
    '''
    output = run(code, tmp_path)
    if output == "no subinterpreters\n":
        pytest.skip("this interpreter offers no way to start a second interpreter")
    assert output == "ImportError\nok\n"
