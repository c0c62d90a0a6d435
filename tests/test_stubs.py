"""The type information shipped with the package: the stubs beside the
extension modules say what the modules do at run time, and mypy uses them
to check callers."""

import ast
import datetime
import inspect
import pathlib
import re
import subprocess
import sys
import textwrap
import types
import typing

import pymongo
import pytest

from ridadov.database import docstore, relstore
from ridadov.database.record import LicenseRecord

REPO = pathlib.Path(__file__).resolve().parents[1]
STORES = [(relstore, "MySQLDatabase"), (docstore, "MongoDatabase")]
STORE_IDS = ["relstore", "docstore"]


def stub_class(module, class_name):
    """The class definition in the .pyi file installed beside the module."""
    path = pathlib.Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
    tree = ast.parse(path.read_text(), str(path))
    [node] = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == class_name]
    return node


# Where a stub names the record type and the module says a plain dict: the
# stub's annotation, and the module's.
RECORD_ANNOTATIONS = {
    "Optional[LicenseRecord]": "Optional[Dict[str, Any]]",
    "List[LicenseRecord]": "List[Dict[str, Any]]",
    "Union[LicenseRecord, Dict[str, Any]]": "Dict[str, Any]",
}


def stub_signature(function):
    """An inspect.Signature built from a stub's def, annotations as text,
    with the record type read as the dict the module names."""
    args = function.args

    def text(node):
        if node is None:
            return inspect.Parameter.empty
        annotation = ast.unparse(node)
        return RECORD_ANNOTATIONS.get(annotation, annotation)

    plain = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(plain) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    parameters = [
        inspect.Parameter(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=d, annotation=text(a.annotation))
        for a, d in zip(plain, defaults)
    ]
    assert not args.posonlyargs and args.vararg is None and not args.kwonlyargs
    if args.kwarg is not None:
        parameters.append(
            inspect.Parameter(args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, annotation=text(args.kwarg.annotation))
        )
    return inspect.Signature(parameters, return_annotation=text(function.returns))


def runtime_signature(function):
    """inspect.signature of the runtime function, with the annotations that
    the runtime leaves out and a stub must state spelt out: Any on **kwargs
    and None as the result of __init__."""
    signature = inspect.signature(function)
    parameters = [
        p.replace(annotation="Any")
        if p.kind is inspect.Parameter.VAR_KEYWORD and p.annotation is inspect.Parameter.empty
        else p
        for p in signature.parameters.values()
    ]
    result = signature.return_annotation
    if function.__name__ == "__init__" and result is inspect.Signature.empty:
        result = "None"
    return signature.replace(parameters=parameters, return_annotation=result)


@pytest.mark.parametrize("module, class_name", STORES, ids=STORE_IDS)
def test_stub_signatures_are_the_runtime_signatures(module, class_name):
    node = stub_class(module, class_name)
    stub = {f.name: stub_signature(f) for f in node.body if isinstance(f, ast.FunctionDef)}
    cls = getattr(module, class_name)
    runtime = {name: runtime_signature(f) for name, f in vars(cls).items() if callable(f)}
    assert list(stub) == list(runtime)
    for name in runtime:
        assert str(stub[name]) == str(runtime[name]), name
        assert stub[name] == runtime[name], name


@pytest.mark.parametrize("module, class_name", STORES, ids=STORE_IDS)
def test_stub_attributes_are_the_instance_attributes(module, class_name):
    node = stub_class(module, class_name)
    declared = [a.target.id for a in node.body if isinstance(a, ast.AnnAssign)]
    assert declared == list(vars(getattr(module, class_name)()))


@pytest.mark.parametrize("module, class_name", STORES, ids=STORE_IDS)
def test_stub_docstrings_describe_the_class_and_every_method(module, class_name):
    """The class's docstring begins with the runtime one, which help()
    shows; the methods have docstrings only in the stub, for IDEs."""
    node = stub_class(module, class_name)
    summary = ast.get_docstring(node).split("\n\n")[0]
    assert summary == inspect.cleandoc(getattr(module, class_name).__doc__)
    undocumented = [f.name for f in node.body if isinstance(f, ast.FunctionDef) and not ast.get_docstring(f)]
    assert undocumented == []


def test_the_adapter_stub_describes_what_a_caller_uses():
    path = pathlib.Path(relstore.__file__).with_name("mysqlclient.pyi")
    functions = [n for n in ast.walk(ast.parse(path.read_text())) if isinstance(n, ast.FunctionDef)]
    assert {"connect", "open", "ping"} <= {f.name for f in functions}
    undocumented = [f.name for f in functions if f.name != "__getattr__" and not ast.get_docstring(f)]
    assert undocumented == []


def conforms(value, hint):
    """Whether `value` is of the type `hint` (a class, Optional, Union or
    a List of a class), as far as a record's fields need."""
    origin = typing.get_origin(hint)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, arm) for arm in typing.get_args(hint))
    if origin is list:
        return type(value) is list and all(conforms(item, typing.get_args(hint)[0]) for item in value)
    if hint is type(None):
        return value is None
    return isinstance(value, hint) and not (hint is int and isinstance(value, bool))


FULL_RECORD = {
    "license_key": "K-TYPED",
    "client_name": "Ada",
    "client_email": "ada@example.com",
    "status": "active",
    "max_hwids": 2,
    "used_hwids": ["hw-1"],
    "created_at": datetime.datetime(2026, 1, 5, 9, 0),
    "expires_at": None,
    "notes": "typed",
}


def test_the_record_type_names_the_fields_and_types_the_stores_return(
    mysql_params, mysql_database, mongo_uri, mongo_database, mongo_options, closing
):
    fields = typing.get_type_hints(LicenseRecord)
    assert list(fields) == list(FULL_RECORD)
    stores = [
        closing(relstore.MySQLDatabase(database=mysql_database, **mysql_params)),
        closing(docstore.MongoDatabase(mongo_uri, mongo_database, **mongo_options)),
    ]
    for store in stores:
        store.connect()
        assert store.create_license(dict(FULL_RECORD))
        assert store.create_license({"license_key": "K-PARTIAL"})
        records = [store.get_license("K-TYPED"), store.get_license("K-PARTIAL"), *store.list_licenses()]
        for record in records:
            assert set(record) <= set(fields), record
            wrong = {name: value for name, value in record.items() if not conforms(value, fields[name])}
            assert wrong == {}, type(store).__name__
    # The relational store returns every column.
    assert list(stores[0].get_license("K-PARTIAL")) == list(fields)


@pytest.mark.parametrize("module", [relstore, docstore], ids=STORE_IDS)
def test_the_installed_package_carries_stubs_and_marker(module):
    """The suite runs against the installed package, never the source tree,
    and what mypy needs was installed with it."""
    path = pathlib.Path(module.__file__).resolve()
    assert not path.is_relative_to(REPO / "src"), path
    assert path.with_name("py.typed").is_file()
    assert path.with_suffix("").with_suffix(".pyi").is_file()
    assert path.with_name("mysqlclient.pyi").is_file()


# --- mypy on callers -----------------------------------------------------------

CALLER = """
    import datetime
    from typing import Any, Dict, List, Optional

    from ridadov.database import mysqlclient, relstore
    from ridadov.database.docstore import MongoDatabase
    from ridadov.database.pool import StorePool, StorePoolTimeout
    from ridadov.database.record import LicenseRecord
    from ridadov.database.relstore import MySQLDatabase

    relstore.pymysql = mysqlclient  # the C client in pymysql's place


    def register(store: MySQLDatabase | MongoDatabase, key: str, hwid: str) -> bool:
        record: Dict[str, Any] = {"license_key": key, "client_name": "Ada", "max_hwids": 2}
        if not store.create_license(record):
            return False
        found: Optional[LicenseRecord] = store.get_license(key)
        if found is None:
            return False
        name: Optional[str] = found["client_name"]
        print(name)
        store.update_license(key, {"status": "revoked", "expires_at": datetime.datetime(2027, 1, 1)})
        everything: List[LicenseRecord] = store.list_licenses()
        print(len(everything))
        return store.add_hwid(key, hwid) and store.delete_license(key)


    def seats_left(store: MySQLDatabase | MongoDatabase, key: str) -> int:
        record = store.get_license(key)
        if record is None:
            return 0
        return record["max_hwids"] - len(record["used_hwids"])


    def copy(source: MySQLDatabase, target: MongoDatabase) -> int:
        copied = 0
        for record in source.list_licenses():
            record["notes"] = "copied"
            copied += target.create_license(record)
        return copied


    def main() -> None:
        relational = MySQLDatabase(host="127.0.0.1", user="root", password="", database="lic")
        document = MongoDatabase("mongodb://127.0.0.1:27017/", "lic", serverSelectionTimeoutMS=2000)
        defaults = MongoDatabase()
        for store in (relational, document):
            store.connect()
            register(store, "K-1", "hw-1")
            store.close()
        print(relational.config, defaults.uri, defaults.db_name, defaults.client_kwargs)


    def lend(pool: StorePool[MySQLDatabase], key: str) -> Optional[LicenseRecord]:
        try:
            with pool.store(timeout=2.5) as store:
                return store.get_license(key)
        except StorePoolTimeout:
            return None


    relational_pool = StorePool(lambda: MySQLDatabase(database="lic"), 4, timeout=10)
    document_pool: StorePool[MongoDatabase] = StorePool(MongoDatabase, 1)
    print(lend(relational_pool, "K-1"))
    relational_pool.close()
    document_pool.close()
"""

# File name, the faulty line, the error code mypy must give for it.
MISTAKES = [
    ("misspelt_method", "MySQLDatabase(database='lic').delete_licence('K-1')", "attr-defined"),
    ("str_for_dict", "MongoDatabase().create_license('K-1')", "arg-type"),
    ("optional_to_str", "name: str = MySQLDatabase(database='lic').get_license('K-1')", "assignment"),
    ("misspelt_field", "print([r['max_hwid'] for r in MongoDatabase().list_licenses()])", "typeddict-item"),
    ("field_type", "n: int = MySQLDatabase(database='lic').list_licenses()[0]['client_name']", "assignment"),
    ("unchecked_none", "print(MySQLDatabase(database='lic').get_license('K-1')['max_hwids'])", "index"),
    ("pool_of_what", "StorePool(MongoDatabase, 2).store().__enter__().connection", "attr-defined"),
    ("pool_of_no_store", "StorePool(lambda: 'a store', 2)", "type-var"),
]
IMPORTS = (
    "from ridadov.database.docstore import MongoDatabase\nfrom ridadov.database.relstore import MySQLDatabase\n"
    "from ridadov.database.pool import StorePool\n"
)
MISTAKE_LINE = IMPORTS.count("\n") + 1


# Both clients the relational store ships for, checked against what the
# store needs of a client (pymysql through its typeshed stubs).
CLIENTS = """\
    import pymysql
    from ridadov.database import mysqlclient
    from ridadov.database.client import ClientConnection, ClientModule

    as_pymysql: ClientModule = pymysql
    as_mysqlclient: ClientModule = mysqlclient
    connection: ClientConnection = pymysql.connect(host="h")
    adapted: ClientConnection = mysqlclient.connect(host="h")
"""


def test_both_clients_answer_the_client_protocol(mypy_report):
    assert "source files" in mypy_report, mypy_report
    assert [line for line in mypy_report.splitlines() if line.startswith("clients.py")] == []


def reference_recipe():
    """The reference's "not found, or server gone?" function, as a reader
    pastes it."""
    text = (REPO / "docs" / "reference.md").read_text()
    [code] = [c for c in re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M) if "def server_answers" in c]
    return code


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy --strict over the caller and one file per mistake, run once in a
    folder of its own so that only the installed package can be found."""
    folder = tmp_path_factory.mktemp("mypy")
    (folder / "caller.py").write_text(textwrap.dedent(CALLER))
    (folder / "recipe.py").write_text(reference_recipe())
    (folder / "clients.py").write_text(textwrap.dedent(CLIENTS))
    for name, line, _ in MISTAKES:
        (folder / f"{name}.py").write_text(IMPORTS + line + "\n")
    files = ["caller.py", "recipe.py", "clients.py"] + [f"{name}.py" for name, _, _ in MISTAKES]
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(folder / ".cache"), *files],
        capture_output=True,
        text=True,
        cwd=folder,
        timeout=300,
        env={"PATH": "/usr/bin:/bin", "HOME": str(folder)},
    )
    return result.stdout + result.stderr


def test_mypy_accepts_a_correct_caller(mypy_report):
    assert "source files" in mypy_report, mypy_report  # mypy did run
    assert "caller.py" not in mypy_report
    # The reference's recipe is typed. pymongo before 4.1 ships no type
    # information, which mypy reports at its import: that is not the recipe's.
    untyped_pymongo = not pathlib.Path(pymongo.__file__).with_name("py.typed").is_file()
    recipe_errors = [
        line for line in mypy_report.splitlines()
        if line.startswith("recipe.py") and ": error:" in line
        and not (untyped_pymongo and '"pymongo"' in line and line.endswith("[import-untyped]"))
    ]
    assert recipe_errors == [], mypy_report
    # mypy found the package's type information (pymongo's own may lack it).
    assert [line for line in mypy_report.splitlines()
            if "missing library stubs or py.typed" in line and '"pymongo"' not in line] == []


@pytest.mark.parametrize("name, line, code", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_mypy_reports_each_planted_mistake(mypy_report, name, line, code):
    errors = [e for e in mypy_report.splitlines() if e.startswith(f"{name}.py:{MISTAKE_LINE}: error:")]
    assert errors and errors[0].endswith(f"[{code}]"), mypy_report
