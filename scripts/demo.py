"""Both ridadov license stores, side by side, on the same records.

Runs every step against MySQL/MariaDB (MySQLDatabase) and MongoDB
(MongoDatabase) and prints the two results next to each other, so that one
can see the stores answer the same way. Started by scripts/demo.sh, which
sets up the venv and the servers; it can also be run on its own:

  MySQL:  RIDADOV_MYSQL_HOST (127.0.0.1), RIDADOV_MYSQL_PORT (3306),
          RIDADOV_MYSQL_USER (root), RIDADOV_MYSQL_PASSWORD (empty),
          RIDADOV_MYSQL_DATABASE (ridadov_demo)
  MongoDB: RIDADOV_MONGO_URI, else RIDADOV_TEST_MONGO_URI,
           else mongodb://localhost:27017/ (database ridadov_demo)
"""

import os
import sys
import textwrap

import pymysql

from ridadov.database.docstore import MongoDatabase
from ridadov.database.relstore import MySQLDatabase

MYSQL = {
    "host": os.environ.get("RIDADOV_MYSQL_HOST", "127.0.0.1"),
    "port": int(os.environ.get("RIDADOV_MYSQL_PORT", "3306")),
    "user": os.environ.get("RIDADOV_MYSQL_USER", "root"),
    "password": os.environ.get("RIDADOV_MYSQL_PASSWORD", ""),
    "database": os.environ.get("RIDADOV_MYSQL_DATABASE", "ridadov_demo"),
}
MONGO_URI = (
    os.environ.get("RIDADOV_MONGO_URI")
    or os.environ.get("RIDADOV_TEST_MONGO_URI")
    or "mongodb://localhost:27017/"
)
MONGO_DATABASE = "ridadov_demo"

# The same three records go into both stores.
LICENSES = [
    {
        "license_key": "DEMO-0001-ALPHA",
        "client_name": "Alice Martin",
        "client_email": "alice@example.com",
        "status": "active",
        "max_hwids": 2,
        "used_hwids": [],
        "notes": "Workstation license",
    },
    {
        "license_key": "DEMO-0002-BRAVO",
        "client_name": "Bruno Costa",
        "client_email": "bruno@example.com",
        "status": "active",
        "max_hwids": 3,
        "used_hwids": ["HWID-BRAVO-LAPTOP"],
        "notes": "Laptop already registered",
    },
    {
        "license_key": "DEMO-0003-CHARLIE",
        "client_name": "Chloé Dubois",
        "client_email": "chloe@example.com",
        "status": "suspended",
        "max_hwids": 1,
        "used_hwids": [],
        "notes": "Waiting for payment",
    },
]
KEYS = [lic["license_key"] for lic in LICENSES]
FIELDS = list(LICENSES[0])  # the fields we wrote, in a fixed order

COL = 44  # width of one store's column
errors = 0


# --- printing ----------------------------------------------------------------


def show(value):
    """A result as lines of text: a dict one field a line."""
    if isinstance(value, Exception):
        return [f"ERROR {type(value).__name__}: {value}"]
    if isinstance(value, dict):
        # The fields we wrote first, then whatever the store adds of its own.
        keys = [k for k in FIELDS if k in value] + [k for k in value if k not in FIELDS]
        return [f"{k}: {value[k]!r}" for k in keys] or ["{}"]
    return [repr(value)]


def wrap(lines):
    out = []
    for line in lines:
        out += textwrap.wrap(line, COL, subsequent_indent="    ") or [""]
    return out


def comparable(value):
    """What must match between the stores: the fields we wrote, not ids or timestamps."""
    if isinstance(value, dict):
        return {k: value.get(k) for k in FIELDS}
    if isinstance(value, list):
        return [comparable(v) for v in value]
    if isinstance(value, Exception):
        return object()  # an error never counts as the same
    return value


def print_pair(left_lines, right_lines):
    a, b = wrap(left_lines), wrap(right_lines)
    for i in range(max(len(a), len(b))):
        la = a[i] if i < len(a) else ""
        lb = b[i] if i < len(b) else ""
        print(f"  {la:<{COL}} | {lb}")


def side_by_side(left, right, compare=True):
    if isinstance(left, list) and isinstance(right, list) and any(
        isinstance(v, dict) for v in left + right
    ):
        # Lists of records: print them pairwise so that each record lines up.
        for i in range(max(len(left), len(right))):
            if i:
                print_pair([""], [""])
            print_pair(show(left[i]) if i < len(left) else [],
                       show(right[i]) if i < len(right) else [])
    else:
        print_pair(show(left), show(right))
    if compare:
        same = comparable(left) == comparable(right)
        print(f"  {'-> same result in both stores' if same else '-> the stores DIFFER here'}")


def step(title, action, note=None, compare=True):
    """Run action(store) on both stores and print both results."""
    global errors
    print()
    print(f"== {title}")
    if note:
        print(f"   {note}")
    results = []
    for store in stores:
        try:
            results.append(action(store))
        except Exception as exc:  # shown to the reader, and counted
            errors += 1
            results.append(exc)
    side_by_side(*results, compare=compare)
    return results


# --- the demonstration ---------------------------------------------------------

print("ridadov: the same license operations on two interchangeable stores")
print(f"  MySQL:   {MYSQL['user']}@{MYSQL['host']}:{MYSQL['port']}, database {MYSQL['database']}")
print(f"  MongoDB: {MONGO_URI}, database {MONGO_DATABASE}")
print()
print(f"  {'MySQLDatabase (relstore)':<{COL}} | MongoDatabase (docstore)")
print(f"  {'-' * COL}-+-{'-' * COL}")

# A separate plain connection: it makes sure the demo database exists and,
# later, shows how the relational store laid out its table.
admin = pymysql.connect(
    host=MYSQL["host"], port=MYSQL["port"], user=MYSQL["user"],
    password=MYSQL["password"], autocommit=True,
)
with admin.cursor() as cur:
    cur.execute(f"CREATE DATABASE IF NOT EXISTS `{MYSQL['database']}`")

stores = [
    MySQLDatabase(
        host=MYSQL["host"], port=MYSQL["port"], user=MYSQL["user"],
        password=MYSQL["password"], database=MYSQL["database"],
    ),
    MongoDatabase(MONGO_URI, MONGO_DATABASE),
]

step("1. connect()", lambda s: s.connect())

step(
    "2. clean up leftovers of an earlier run: delete_license(key) for each demo key",
    lambda s: [s.delete_license(k) for k in KEYS],
    "not compared: MariaDB keeps the records of an earlier run,\n"
    "   the in-memory test MongoDB server starts empty every time",
    compare=False,
)

step(
    "3. create_license(record) for the three records",
    lambda s: [s.create_license(dict(lic, used_hwids=list(lic["used_hwids"]))) for lic in LICENSES],
)

print()
print(f"== 4. how MySQLDatabase laid out its table: SHOW CREATE TABLE {MYSQL['database']}.licenses")
try:
    with admin.cursor() as cur:
        cur.execute(f"SHOW CREATE TABLE `{MYSQL['database']}`.`licenses`")
        print(textwrap.indent(cur.fetchone()[1], "  "))
except pymysql.MySQLError as exc:
    errors += 1
    print(f"  ERROR {exc}")
print("   (MongoDatabase keeps each license as one document in the 'licenses' collection)")

step(f"5. get_license({KEYS[0]!r})", lambda s: s.get_license(KEYS[0]))
step("   get_license('NO-SUCH-KEY')", lambda s: s.get_license("NO-SUCH-KEY"), "an unknown key gives None")

step(f"6. add_hwid({KEYS[1]!r}, 'HWID-BRAVO-DESKTOP')", lambda s: s.add_hwid(KEYS[1], "HWID-BRAVO-DESKTOP"))
step(
    f"   add_hwid({KEYS[1]!r}, 'HWID-BRAVO-LAPTOP')",
    lambda s: s.add_hwid(KEYS[1], "HWID-BRAVO-LAPTOP"),
    "this identifier is already registered",
)
step(f"   used_hwids of {KEYS[1]!r} now", lambda s: (s.get_license(KEYS[1]) or {}).get("used_hwids"))

step(f"7. update_license({KEYS[0]!r}, {{'status': 'revoked'}})", lambda s: s.update_license(KEYS[0], {"status": "revoked"}))
step(f"   status of {KEYS[0]!r} now", lambda s: (s.get_license(KEYS[0]) or {}).get("status"))

step(
    "8. list_licenses()  (the demo records, sorted by key)",
    lambda s: sorted(
        (lic for lic in s.list_licenses() if lic.get("license_key") in KEYS),
        key=lambda lic: lic["license_key"],
    ),
)

step(f"9. delete_license({KEYS[2]!r})", lambda s: s.delete_license(KEYS[2]))
step(
    f"   delete_license({KEYS[2]!r}) again",
    lambda s: s.delete_license(KEYS[2]),
    "nothing left to delete: the relational store reports that its DELETE\n"
    "   was committed, the document store whether a document was deleted",
    compare=False,
)
step(f"   get_license({KEYS[2]!r})", lambda s: s.get_license(KEYS[2]))

step(
    f"10. create_license with the existing key {KEYS[1]!r}",
    lambda s: s.create_license(dict(LICENSES[1], client_name="Someone Else", used_hwids=[])),
    "a duplicate key is refused with False",
)
step(f"    {KEYS[1]!r} is unchanged: client_name", lambda s: (s.get_license(KEYS[1]) or {}).get("client_name"))

step("11. close()", lambda s: s.close())
admin.close()

print()
if errors:
    print(f"Done, with {errors} error(s): see the ERROR lines above.")
    sys.exit(1)
print("Done: both stores gave their answers to the same calls.")
