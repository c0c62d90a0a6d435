"""Importing the store modules: once per process, a failed import starts over,
one interpreter only, and the create slot's module carries what the import
spec gives; the modules need no private function of the interpreter; and
the package's version. Each module case runs in a fresh
interpreter, since the modules keep process-wide state."""

import importlib
import importlib.metadata
import pathlib
import shutil
import subprocess
import textwrap
import tomllib

import pytest

import ridadov
from store_helpers import run_python

# Per store: the module name, its class, and code that checks a loaded
# `module`.
STORES = {
    "relstore": (
        "ridadov.database.relstore",
        "MySQLDatabase",
        """
        import json, typing
        assert module.json is json
        assert module.Optional is typing.Optional
        assert module.pymysql is sys.modules["pymysql"]
        from ridadov.database.record import Activation
        assert module.Activation is Activation
        assert list(vars(module))[-5:] == ["List", "Activation", "pymysql", "MySQLDatabase", "__test__"]
        store = module.MySQLDatabase(database="d")
        assert store.config == {"database": "d"} and store.connection is None
        """,
    ),
    "docstore": (
        "ridadov.database.docstore",
        "MongoDatabase",
        """
        import pymongo
        assert module.MongoClient is pymongo.MongoClient
        assert list(vars(module))[-3:] == ["MongoClient", "MongoDatabase", "__test__"]
        assert module.MongoDatabase().db_name == "licensing"
        """,
    ),
}


def program(store, body):
    """`body` run with the store's module and class names as NAME and
    CLASS, and its check in place of a line CHECK."""
    name, class_name, check = STORES[store]
    lines = [f"NAME, CLASS = {name!r}, {class_name!r}"]
    for line in textwrap.dedent(body).strip("\n").splitlines():
        if line.strip() == "CHECK":
            indent = line[: len(line) - len(line.lstrip())]
            lines += [indent + text.strip() for text in check.strip().splitlines()]
        else:
            lines.append(line)
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("store", STORES)
def test_reimport_gives_the_identical_module_and_class(store, tmp_path):
    code = """
        import importlib, sys
        module = importlib.import_module(NAME)
        cls = getattr(module, CLASS)
        test_dict = module.__test__
        del sys.modules[NAME]
        again = importlib.import_module(NAME)
        assert again is module
        assert sys.modules[NAME] is module
        assert getattr(again, CLASS) is cls
        assert again.__test__ is test_dict  # the module body did not run again
        CHECK
        print("ok")
    """
    assert run_python(program(store, code), tmp_path) == "ok\n"


# (store, what breaks the import, what repairs it, the error it gives)
BROKEN_IMPORTS = [
    pytest.param(
        "relstore",
        'sys.modules["pymysql"] = None',
        'del sys.modules["pymysql"]',
        "ModuleNotFoundError import of pymysql halted; None in sys.modules",
        id="relstore-pymysql-missing",
    ),
    pytest.param(
        "relstore",
        'sys.modules["json"] = None',
        'sys.modules["json"] = json',
        "ModuleNotFoundError import of json halted; None in sys.modules",
        id="relstore-json-missing",
    ),
    pytest.param(
        "relstore",
        "del typing.Optional",
        "typing.Optional = optional",
        "ImportError cannot import name Optional",
        id="relstore-typing-name-missing",
    ),
    pytest.param(
        "docstore",
        'sys.modules["pymongo"] = None',
        'del sys.modules["pymongo"]',
        "ModuleNotFoundError import of pymongo halted; None in sys.modules",
        id="docstore-pymongo-missing",
    ),
    pytest.param(
        "docstore",
        'sys.modules["pymongo"] = types.ModuleType("pymongo")',
        'del sys.modules["pymongo"]',
        "ImportError cannot import name MongoClient",
        id="docstore-without-MongoClient",
    ),
    pytest.param(
        "docstore",
        'sys.path.insert(0, "broken")',
        'sys.path.remove("broken")',
        "RuntimeError pymongo is broken",
        id="docstore-pymongo-failing-in-its-own-import",
    ),
]


@pytest.mark.parametrize("store, breaking, repairing, error", BROKEN_IMPORTS)
def test_failed_import_propagates_and_a_later_import_starts_over(
    store, breaking, repairing, error, tmp_path
):
    (tmp_path / "broken" / "pymongo").mkdir(parents=True)
    (tmp_path / "broken" / "pymongo" / "__init__.py").write_text(
        "raise RuntimeError('pymongo is broken')\n"
    )
    code = f"""
        import importlib, json, sys, types, typing
        optional = typing.Optional
        {breaking}
        try:
            importlib.import_module(NAME)
        except BaseException as exc:
            print(type(exc).__name__, exc)
        else:
            raise AssertionError("the import succeeded")
        assert NAME not in sys.modules
        {repairing}
        module = importlib.import_module(NAME)
        CHECK
        print("ok")
    """
    assert run_python(program(store, code), tmp_path) == f"{error}\nok\n"


@pytest.mark.parametrize("store", STORES)
def test_import_from_a_second_interpreter_fails(store, tmp_path):
    code = '''
        import importlib, sys
        module = importlib.import_module(NAME)
        in_subinterpreter = f"""if True:
            import importlib, os
            try:
                importlib.import_module({NAME!r})
            except ImportError as exc:
                os.write(1, (type(exc).__name__ + "\\\\n").encode())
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
        assert importlib.import_module(NAME) is module
        CHECK
        print("ok")
    '''
    output = run_python(program(store, code), tmp_path)
    if output == "no subinterpreters\n":
        pytest.skip("this interpreter offers no way to start a second interpreter")
    assert output == "ImportError\nok\n"


@pytest.mark.parametrize("store", STORES)
def test_create_slot_gives_the_module_what_the_spec_holds(store, tmp_path):
    # The loader's create_module called on its own, as an import hook may
    # call it: the import system's own filling of these attributes never
    # runs, so each comes from the create slot.
    code = """
        import importlib.util, types
        spec = importlib.util.find_spec(NAME)
        module = spec.loader.create_module(spec)
        assert module.__name__ == NAME
        assert module.__loader__ is spec.loader
        assert module.__file__ == spec.origin
        assert module.__package__ == "ridadov.database"
        assert not hasattr(module, "__path__")  # its search locations are None

        # Attributes an import spec lacks are left alone; locations are copied.
        bare = types.SimpleNamespace(
            name=NAME, origin=spec.origin, submodule_search_locations=["here"]
        )
        module = spec.loader.create_module(bare)
        assert module.__loader__ is None and module.__package__ is None
        assert module.__path__ == ["here"]

        # Any other failure to read the import spec fails the creation.
        class Failing(types.SimpleNamespace):
            @property
            def parent(self):
                raise LookupError("no parent")

        try:
            spec.loader.create_module(Failing(name=NAME, origin=spec.origin))
        except LookupError as exc:
            print(exc)
    """
    assert run_python(program(store, code), tmp_path) == "no parent\n"


def test_the_package_version_is_the_installed_one():
    """ridadov.__version__ comes from the installed metadata, which must be
    the version of the checkout the tests come from."""
    pyproject = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
    expected = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert ridadov.__version__ == importlib.metadata.version("ridadov") == expected
    assert ridadov.__version__ is ridadov.__version__  # read once, then kept
    with pytest.raises(AttributeError, match="no attribute 'version'"):
        ridadov.version


# The names with a leading _Py that the public C API's macros expand to
# (Py_DECREF, Py_None, Py_True, Py_False, PyObject_New, PyObject_GC_New and
# their kin): a module that uses them depends on no interpreter internals.
MACRO_SYMBOLS = {
    "_Py_Dealloc",
    "_Py_NoneStruct",
    "_Py_TrueStruct",
    "_Py_FalseStruct",
    "_Py_NotImplementedStruct",
    "_Py_EllipsisObject",
    "_PyObject_New",
    "_PyObject_NewVar",
    "_PyObject_GC_New",
    "_PyObject_GC_NewVar",
}


@pytest.mark.parametrize("store", STORES)
def test_the_modules_call_no_private_function_of_the_interpreter(store):
    """Every other undefined symbol that begins with _Py is a private
    function (such as _PyType_LookupRef), which may change or go in any
    release."""
    nm = shutil.which("nm")
    assert nm, "nm (binutils, which the compiler brings) is needed to read the modules' symbols"
    path = importlib.import_module(STORES[store][0]).__file__
    listed = subprocess.run([nm, "-D", "--undefined-only", path], capture_output=True, text=True, timeout=60, check=True)
    symbols = {line.split()[-1].partition("@")[0] for line in listed.stdout.splitlines() if line.strip()}
    assert "PyObject_Vectorcall" in symbols  # nm did read the module
    assert {name for name in symbols if name.startswith("_Py")} <= MACRO_SYMBOLS
