"""The MongoDB server behind a MongoDatabase: what its settings do to the
store's data.

It connects through pymongo with the URI a store would be given and only
reads: hello, buildInfo, the indexes of the collection `licenses` and the
write concern. The URI is never printed, since it may hold a password; the
hosts in it are. The client class is looked up as the module global
`MongoClient` at each call, as the store does, so a test can put a
stand-in there.
"""

import re
from typing import Any

import pymongo
from pymongo import MongoClient

from ridadov.check.report import INFO, OK, RISK, WARN, Report

COLLECTION = "licenses"
KEY = "license_key"
# The keys that more than one record holds, as the shell writes it.
DUPLICATE_KEYS_PIPELINE = (
    f'db.{COLLECTION}.aggregate([{{$group: {{_id: "${KEY}", n: {{$sum: 1}}}}}}, {{$match: {{n: {{$gt: 1}}}}}}])'
)


class Unreachable(Exception):
    """No server answers at the URI, the URI is not valid, or the server
    refused the login."""


def hosts(uri: str) -> str:
    """The hosts of the URI, for messages: never its user or password."""
    try:
        nodes = pymongo.uri_parser.parse_uri(uri, validate=False)["nodelist"]
    except Exception:  # the client will say what is wrong with it
        return "the hosts of the URI"
    return ", ".join(f"{host}:{port}" for host, port in nodes)


def holds_password(uri: str) -> bool:
    """Whether the URI carries a password: in its user information
    (user:password@) or in an option whose name says password."""
    if re.match(r"^[a-z+]+://[^@/?]*:[^@/?]*@", uri, re.I):
        return True
    return re.search(r"[?&][^=&]*password=", uri, re.I) is not None


def scrubbed(message: str, uri: str) -> str:
    """An error message with the URI and its user information taken out,
    and without the topology description that pymongo appends."""
    message = message.split(", Timeout:")[0]
    message = re.sub(r" \(configured timeouts: [^)]*\)", "", message)
    message = message.replace(uri, "<the URI>")
    userinfo = re.match(r"^[a-z+]+://([^@/]*)@", uri)
    if userinfo and userinfo[1]:
        message = message.replace(userinfo[1], "<user:password>")
    return message


def check(uri: str, database: str, timeout_ms: int = 5000) -> Report:
    """Connects as a store would and reports each setting."""
    where = hosts(uri)
    target = {"kind": "mongodb", "hosts": where, "database": database}
    try:
        client: Any = MongoClient(
            uri, serverSelectionTimeoutMS=timeout_ms, connectTimeoutMS=timeout_ms, socketTimeoutMS=30_000
        )
    except (pymongo.errors.PyMongoError, ValueError, TypeError) as exc:
        raise Unreachable(f"the MongoDB URI is not valid: {scrubbed(str(exc), uri)}") from None
    try:
        try:
            hello = server_hello(client)
        except pymongo.errors.PyMongoError as exc:
            raise Unreachable(unreachable_message(exc, where, uri)) from None
        report = Report(f"ridadov.check: MongoDB at {where}, database {database!r}", target)
        Inspection(client, database, hello, report).run()
        return report
    finally:
        client.close()


# Words of a refused login in pymongo's errors and in the server's answers
# to the authentication commands.
AUTHENTICATION_WORDS = ("authentication failed", "auth failed", "saslstart", "saslcontinue", "authenticate")


def is_authentication_failure(exc: BaseException) -> bool:
    if isinstance(exc, pymongo.errors.OperationFailure) and getattr(exc, "code", None) == 18:
        return True
    text = str(exc).lower()
    return any(word in text for word in AUTHENTICATION_WORDS)


def unreachable_message(exc: BaseException, where: str, uri: str) -> str:
    """Why the server could not be used: a refused login is named as such."""
    if is_authentication_failure(exc):
        reason = scrubbed(str(exc), uri).split(", full error")[0]
        return (f"MongoDB at {where}: authentication failed: {reason}; check the user and the password in "
                "the URI (a server without authentication takes a URI without them)")
    return f"cannot reach MongoDB at {where}: {scrubbed(str(exc), uri)}"


def server_hello(client: Any) -> dict[str, Any]:
    """The server's answer to hello (isMaster before MongoDB 4.4.2)."""
    try:
        return dict(client.admin.command("hello"))
    except pymongo.errors.OperationFailure:
        return dict(client.admin.command("isMaster"))


class Inspection:
    """The checks on one client, in the order they are reported."""

    def __init__(self, client: Any, database: str, hello: dict[str, Any], report: Report):
        self.client = client
        self.database = database
        self.hello = hello
        self.report = report

    @property
    def replica_set(self) -> str | None:
        name = self.hello.get("setName")
        return str(name) if name else None

    def run(self) -> None:
        steps = [
            ("server", self.server_version),
            ("replica set", self.members),
            ("unique index", self.unique_index),
            ("write concern", self.write_concern),
        ]
        for name, step in steps:
            try:
                step()
            except pymongo.errors.PyMongoError as exc:
                self.report.add(name, WARN, "could not be read", str(exc).split(", full error")[0])

    def server_version(self) -> None:
        version = str(self.client.server_info().get("version", "unknown"))
        self.report.add("server", INFO, f"MongoDB {version}",
                        f"the store supports what its pymongo ({pymongo.version}) supports", version=version)

    def members(self) -> None:
        if self.hello.get("msg") == "isdbgrid":
            self.report.add("replica set", INFO, "a mongos router (sharded cluster)",
                            "the router sends every operation to the shards", kind="mongos")
            return
        name = self.replica_set
        if name is None:
            self.report.add("replica set", INFO, "none (a single server)",
                            "no failover; while it is down, every operation answers its failure value",
                            kind="single")
            return
        members = [str(member) for member in self.hello.get("hosts", []) + self.hello.get("passives", [])]
        primary = self.hello.get("primary")
        value = f"{name}: {len(members)} member{'s' * (len(members) != 1)} ({', '.join(members)})"
        details = {"kind": "replica set", "name": name, "members": members, "primary": primary}
        if self.client.topology_description.topology_type_name == "Single":
            self.report.add(
                "replica set", WARN, value,
                "reached directly (directConnection): pymongo talks to this member alone; on a secondary "
                "writes fail and reads may be refused, which the store answers as None and []. "
                f"Put replicaSet={name} in the URI instead",
                direct=True, **details,
            )
        elif not primary:
            self.report.add("replica set", WARN, value, "no primary now: every write answers False until "
                            "the members elect one", direct=False, **details)
        else:
            self.report.add("replica set", OK, value, f"primary {primary}; pymongo follows the primary "
                            "after an election", direct=False, **details)

    def unique_index(self) -> None:
        collection = self.client[self.database][COLLECTION]
        indexes = collection.index_information()
        on_key = {name: index for name, index in indexes.items() if [field for field, _ in index["key"]] == [KEY]}
        unique = [name for name, index in on_key.items() if index.get("unique") and "partialFilterExpression" not in index]
        if unique:
            self.report.add("unique index", OK, f"{unique[0]} on {KEY}",
                            "a second record with a key is refused", unique_index=True)
            return
        holds_records = collection.find_one({}, {"_id": 1}) is not None
        details = {"unique_index": False, "records": holds_records, "other_indexes_on_key": sorted(on_key)}
        if holds_records:
            self.report.add(
                "unique index", RISK, f"none on {KEY}, and {COLLECTION} holds records",
                "create_license stores a second record with a key that exists. connect() makes the index "
                f"(and raises if stored records already share a key; find them with {DUPLICATE_KEYS_PIPELINE})",
                **details,
            )
        else:
            self.report.add(
                "unique index", WARN, f"none yet ({COLLECTION} is empty or missing)",
                "connect() makes it. A misspelt database name gives an empty store whose reads all "
                "answer None",
                **details,
            )

    def write_concern(self) -> None:
        document = dict(self.client.write_concern.document)
        source = "the URI"
        if "w" not in document:
            document, source = self.server_default(), "the server's default"
        w = document.get("w")
        value = f"w={w}" if w is not None else "w not set"
        details = {"write_concern": document, "source": source}
        if w == 0:
            self.report.add(
                "write concern", RISK, f"{value} ({source})",
                "writes are not acknowledged: create_license and the other writes answer True without the "
                "server saying they were stored, and a duplicate key goes unseen",
                **details,
            )
        elif self.replica_set and w in (None, 1):
            self.report.add(
                "write concern", WARN, f"{value} ({source})",
                "acknowledged by the primary alone: after a failover, a write that answered True may be "
                "rolled back. Put w=majority in the URI",
                **details,
            )
        else:
            meaning = "every write is acknowledged by the server" if w is None or w == 1 else (
                "every write is acknowledged by a majority of the members")
            self.report.add("write concern", OK, f"{value} ({source})", meaning, **details)

    def server_default(self) -> dict[str, Any]:
        """The default write concern the server applies, where it says."""
        try:
            answer = self.client.admin.command("getDefaultRWConcern")
        except pymongo.errors.OperationFailure:
            return {}
        return dict(answer.get("defaultWriteConcern") or {})
