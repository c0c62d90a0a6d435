"""The MySQL or MariaDB server behind a MySQLDatabase: what its settings do to
the store's data.

It connects through pymysql with the keywords a store would pass, without a
database (the store creates it), and only reads: server variables, session
status, information_schema and SHOW GRANTS. The client module is looked up
as the module global `pymysql` at each call, as the store does, so a test
can put a stand-in there.
"""

import dataclasses
import re
import time
from typing import Any

import pymysql  # type: ignore[import-untyped, unused-ignore]

from ridadov.check import mysql8
from ridadov.check.report import INFO, OK, RISK, WARN, Report

TABLE = "licenses"
KEY_COLUMN = "license_key"
TESTED = (10, 11)  # MariaDB
# What the store needs: CREATE for connect(), the rest for the records.
RECORD_PRIVILEGES = ("SELECT", "INSERT", "UPDATE", "DELETE")
NEEDED = ("CREATE",) + RECORD_PRIVILEGES
WITHOUT = {
    "CREATE": "connect() raises while the database or the table is missing (it goes on once both exist)",
    "SELECT": "get_license answers None, list_licenses [] and add_hwid False",
    "INSERT": "create_license answers False",
    "UPDATE": "update_license and add_hwid answer False",
    "DELETE": "delete_license answers False",
}
# Global privileges that let a user write to a server with read_only on
# (MariaDB's READ_ONLY ADMIN, MySQL 8's CONNECTION_ADMIN); super_read_only
# lets no one.
READ_ONLY_BYPASS = {"ALL PRIVILEGES", "SUPER", "READ_ONLY ADMIN", "CONNECTION_ADMIN"}
STRICT_MODES = ("STRICT_TRANS_TABLES", "STRICT_ALL_TABLES")
TIMED_CONNECTS = 3  # the fastest of these is the cost of a connection
WSREP_STATES = {1: "Joining", 2: "Donor/Desynced", 3: "Joined", 4: "Synced"}


class Unreachable(Exception):
    """The server cannot be reached, or refused the login."""


@dataclasses.dataclass(frozen=True)
class Settings:
    """The keywords a store's configuration gives pymysql, as far as they
    change what the server does; the password comes from the environment."""

    host: str
    port: int
    user: str
    password: str
    database: str
    connect_timeout: float = 10.0
    ssl_ca: str | None = None
    ssl_disabled: bool = False
    ssl_verify_cert: bool = False
    ssl_verify_identity: bool = False
    autocommit: bool = False
    sql_mode: str | None = None

    def client_config(self, **overrides: Any) -> dict[str, Any]:
        config: dict[str, Any] = {
            "host": self.host,
            "port": self.port,
            "user": self.user,
            "password": self.password,
            # A server that accepts and then says nothing is waited for
            # with the read timeout: the probe is bounded by this one.
            "connect_timeout": self.connect_timeout,
            "read_timeout": self.connect_timeout,
            "write_timeout": self.connect_timeout,
        }
        if self.autocommit:
            config["autocommit"] = True
        if self.sql_mode is not None:
            config["sql_mode"] = self.sql_mode  # sent as a parameter by pymysql
        if self.ssl_disabled:
            config["ssl_disabled"] = True
        elif self.ssl_ca:
            config["ssl_ca"] = self.ssl_ca
        if self.ssl_verify_cert:
            config["ssl_verify_cert"] = True
        if self.ssl_verify_identity:
            config["ssl_verify_identity"] = True
        config.update(overrides)
        return config

    @property
    def tls_asked(self) -> bool:
        """Whether the store is given TLS keywords, which make pymysql
        insist on TLS."""
        return bool(self.ssl_ca or self.ssl_verify_cert or self.ssl_verify_identity) and not self.ssl_disabled

    @property
    def verifies(self) -> bool:
        """Whether pymysql checks the server's certificate: only with
        ssl_verify_cert or ssl_verify_identity; ssl_ca alone does not."""
        return (self.ssl_verify_cert or self.ssl_verify_identity) and not self.ssl_disabled

    def target(self) -> dict[str, Any]:
        return {"kind": "mysql", "host": self.host, "port": self.port, "user": self.user, "database": self.database}


def describe(exc: BaseException) -> str:
    """A client error as `(code) message`; never holds the password."""
    args: tuple[Any, ...] = getattr(exc, "args", ())
    if len(args) >= 2 and isinstance(args[0], int):
        return f"({args[0]}) {args[1]}"
    return str(exc) or type(exc).__name__


# A refused login: 1045, or 1698, which MariaDB also answers for a user
# that does not exist.
ACCESS_DENIED, ACCESS_DENIED_NO_PASSWORD = 1045, 1698
PASSWORD_VARIABLE = "RIDADOV_MYSQL_PASSWORD"


def connection_failure(settings: Settings, exc: BaseException) -> str:
    """Why the check could not connect: a refused login is named as such,
    with the variable the password comes from when none was sent."""
    where = f"MySQL at {settings.host}:{settings.port} as {settings.user!r}"
    args: tuple[Any, ...] = getattr(exc, "args", ())
    if not args or args[0] not in (ACCESS_DENIED, ACCESS_DENIED_NO_PASSWORD):
        return f"cannot connect to {where}: {describe(exc)}"
    no_password = not settings.password or "using password: NO" in str(exc)
    hint = (f"no password was sent: set {PASSWORD_VARIABLE}" if no_password
            else f"check the user and the password in {PASSWORD_VARIABLE}")
    return f"cannot connect to {where}: authentication failed: {describe(exc)}; {hint}"


def timed_connect(config: dict[str, Any]) -> tuple[Any, float]:
    started = time.perf_counter()
    connection = pymysql.connect(**config)
    return connection, (time.perf_counter() - started) * 1000


def fastest_connect(config: dict[str, Any], made: list[float]) -> float:
    """The fastest of TIMED_CONNECTS connections in milliseconds, counting
    those already `made`."""
    times = list(made)
    while len(times) < TIMED_CONNECTS:
        connection, took = timed_connect(config)
        connection.close()
        times.append(took)
    return min(times)


def milliseconds(value: float) -> str:
    return f"{value:.1f} ms" if value < 10 else f"{value:.0f} ms"


def rows(connection: Any, sql: str, args: tuple[Any, ...] | None = None) -> list[tuple[Any, ...]]:
    with connection.cursor() as cursor:
        cursor.execute(sql, args)
        return list(cursor.fetchall())


def check(settings: Settings) -> Report:
    """Connects as a store would and reports each setting."""
    try:
        connection, took = timed_connect(settings.client_config())
    except Exception as exc:  # a login the client cannot make raises more than MySQLError
        raise Unreachable(connection_failure(settings, exc) + mysql8.login_remedy(exc)) from None
    title = (
        f"ridadov.check: MySQL at {settings.host}:{settings.port} as {settings.user!r}, "
        f"database {settings.database!r}"
    )
    report = Report(title, settings.target())
    try:
        Inspection(connection, settings, report).run(took)
    finally:
        connection.close()
    return report


class Inspection:
    """The checks on one connection, in the order they are reported."""

    def __init__(self, connection: Any, settings: Settings, report: Report):
        self.connection = connection
        self.settings = settings
        self.report = report
        self.version = ""
        self.grants: list[tuple[list[str], tuple[str, str]]] = []
        self.grant_lines: list[str] = []
        self.schema_charset: str | None = None
        self.schema_collation: str | None = None
        self.mysql8 = mysql8.Findings(self)

    def run(self, connect_ms: float) -> None:
        steps = [
            ("server", self.server_version),
            ("sql_mode", self.sql_mode),
            ("database", self.database),
            ("key matching", self.key_matching),
            ("privileges", self.privileges),
            ("roles", lambda: self.mysql8.roles(NEEDED, grants_privilege, parse_grant)),
            ("read_only", self.read_only),
            ("autocommit", self.autocommit),
            ("TLS", lambda: self.tls(connect_ms)),
            ("cluster", self.cluster),
        ]
        for name, step in steps:
            try:
                step()
            except pymysql.MySQLError as exc:
                self.report.add(name, WARN, "could not be read", describe(exc))

    def one(self, sql: str, args: tuple[Any, ...] | None = None) -> Any:
        found = rows(self.connection, sql, args)
        return found[0][0] if found else None

    # --- the findings ---------------------------------------------------

    def server_version(self) -> None:
        self.version = str(self.one("SELECT VERSION()"))
        numbers = re.match(r"(\d+)\.(\d+)", self.version)
        release = (int(numbers[1]), int(numbers[2])) if numbers else (0, 0)
        if not self.is_mariadb:
            self.report.add("server", INFO, f"MySQL {self.version}",
                            "it speaks the same SQL, but the store is tested on MariaDB 10.11 only")
        elif release == TESTED:
            self.report.add("server", OK, self.version, "the release the store is tested on")
        else:
            self.report.add("server", INFO, self.version, "the store is tested on MariaDB 10.11")

    @property
    def is_mariadb(self) -> bool:
        return "mariadb" in self.version.lower()

    def sql_mode(self) -> None:
        session, server = rows(self.connection, "SELECT @@SESSION.sql_mode, @@GLOBAL.sql_mode")[0]
        modes = [mode for mode in str(session).split(",") if mode]
        strict = [mode for mode in modes if mode in STRICT_MODES]
        server_strict = any(mode in STRICT_MODES for mode in str(server).split(","))
        default = "" if session == server else (
            f" (set by the client; the server's default is {'' if server_strict else 'not '}strict)")
        details = {"strict": bool(strict), "session": session, "server_default": server}
        if strict:
            self.report.add("sql_mode", OK, f"strict ({', '.join(strict)}){default}",
                            "a value that does not fit its column is refused, and the write answers False",
                            **details)
        else:
            self.report.add(
                "sql_mode", RISK, f"not strict{default}",
                "a value that does not fit its column is cut short with only a warning, and the write "
                "answers True: a long used_hwids list is stored as broken JSON. Add STRICT_TRANS_TABLES "
                "to sql_mode, in the server's configuration or the store's init_command",
                **details,
            )

    def database(self) -> None:
        found = rows(
            self.connection,
            "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME"
            " FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = %s",
            (self.settings.database,),
        )
        name = f"`{self.settings.database}`"
        if not found:
            self.report.add(
                "database", WARN, f"{name} not found",
                "connect() creates it, empty; a misspelt name gives a store whose reads all answer None. "
                "(A database on which this user has no privilege is not shown either.)",
                exists=False,
            )
            return
        self.schema_charset, self.schema_collation = found[0]
        if self.schema_charset == "utf8mb4":
            self.report.add("database", OK, f"{name} exists, {self.schema_charset}", "", exists=True,
                            charset=self.schema_charset)
        else:
            self.report.add(
                "database", WARN, f"{name} exists, {self.schema_charset}",
                "a text field cannot hold characters outside the Basic Multilingual Plane (an emoji): "
                "the write fails in strict mode and stores '?' otherwise; make it utf8mb4",
                exists=True, charset=self.schema_charset,
            )

    def key_matching(self) -> None:
        column = rows(
            self.connection,
            "SELECT COLLATION_NAME, CHARACTER_SET_NAME FROM information_schema.COLUMNS"
            " WHERE TABLE_SCHEMA = %s AND TABLE_NAME = %s AND COLUMN_NAME = %s",
            (self.settings.database, TABLE, KEY_COLUMN),
        )
        if column:
            collation, charset = column[0]
            where = f"{TABLE}.{KEY_COLUMN}"
        elif self.schema_collation:
            collation, charset = self.schema_collation, self.schema_charset
            where = f"the database's default; connect() makes {TABLE} with it"
        else:
            collation, charset = rows(self.connection, "SELECT @@collation_server, @@character_set_server")[0]
            where = f"the server's default; connect() makes the database and {TABLE} with it"
        case_insensitive, pads = collation_matching(collation)
        details = {
            "collation": collation,
            "table_exists": bool(column),
            "case_insensitive": case_insensitive,
            "trailing_spaces_ignored": pads,
        }
        value = f"{collation or 'binary'} ({where})"
        exact = self.exact_collation(charset)
        remedy = self.exact_keys_remedy(bool(column), exact)
        if case_insensitive and pads:
            self.report.add(
                "key matching", WARN, value,
                "keys match whatever their case and trailing spaces, unlike the document store's: "
                "get_license('k-1') finds 'K-1', delete_license('K-1 ') deletes it, and "
                f"create_license('k-1') is refused while 'K-1' exists. {remedy}",
                **details,
            )
        elif case_insensitive:
            self.report.add(
                "key matching", WARN, value,
                "keys match whatever their case, unlike the document store's, but trailing spaces count "
                "(NO PAD): get_license('k-1') finds 'K-1' and create_license('k-1') is refused while 'K-1' "
                f"exists, but get_license('K-1 ') is None and create_license('K-1 ') succeeds. {remedy}",
                **details,
            )
        elif pads:
            self.report.add(
                "key matching", WARN, value,
                "keys match exactly but for trailing spaces, unlike the document store's: "
                f"get_license('K-1 ') finds 'K-1', delete_license('K-1 ') deletes it. {remedy}",
                **details,
            )
        else:
            self.report.add("key matching", OK, value, "keys match exactly, as in the document store",
                            **details)

    def exact_collation(self, charset: str | None) -> str:
        charset = charset or "utf8mb4"
        if self.is_mariadb:
            return f"{charset}_nopad_bin"
        return "utf8mb4_0900_bin" if charset == "utf8mb4" else f"{charset}_bin"

    def exact_keys_remedy(self, table_exists: bool, exact: str) -> str:
        """How to get exact keys: ALTER the table that exists, or make the
        database (or the table) before connect() makes it; and the query that
        finds the keys that differ only in case or trailing spaces."""
        if table_exists:
            return (f"For exact keys: ALTER TABLE {TABLE} MODIFY {KEY_COLUMN} VARCHAR(255) COLLATE {exact}. "
                    "Keys that differ only in case or trailing spaces are then records of their own; to list "
                    f"them: {DUPLICATE_KEYS_QUERY}")
        name = f"`{self.settings.database}`"
        if self.schema_collation:
            return (f"For exact keys, before connect() makes {TABLE}: ALTER DATABASE {name} COLLATE {exact}")
        charset = exact.split("_", 1)[0]
        return (f"For exact keys, before the first connect(): CREATE DATABASE {name} CHARACTER SET {charset} "
                f"COLLATE {exact}")

    def licenses_table_exists(self) -> bool:
        return bool(rows(
            self.connection,
            "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = %s AND TABLE_NAME = %s",
            (self.settings.database, TABLE),
        ))

    def excess_privileges(self) -> None:
        """The privileges this user holds beyond the store's needs: any
        global one, GRANT OPTION, and DROP or ALTER on the store's data."""
        beyond = privileges_beyond_needs(self.grants, self.grant_lines, self.settings.database)
        if not beyond:
            self.report.add("excess grants", OK, "none", "the user holds no more than the store needs",
                            beyond=[])
            return
        self.report.add(
            "excess grants", WARN, "; ".join(beyond),
            "more than the store needs (SELECT, INSERT, UPDATE and DELETE on licenses, and CREATE until the "
            "database and the table exist): whoever holds the store's configuration holds these too",
            beyond=beyond,
        )

    def privileges(self) -> None:
        self.grant_lines = [str(line) for (line,) in rows(self.connection, "SHOW GRANTS")]
        self.grants = [parsed for line in self.grant_lines if (parsed := parse_grant(line)) is not None]
        held = {
            privilege
            for privilege in NEEDED
            if any(grants_privilege(privileges, target, privilege, self.settings.database)
                   for privileges, target in self.grants)
        }
        # connect() goes on without CREATE when the database and the table exist.
        table_exists = self.licenses_table_exists()
        needed = RECORD_PRIVILEGES if table_exists else NEEDED
        missing = [privilege for privilege in needed if privilege not in held]
        on = f"`{self.settings.database}`"
        details = {"held": [p for p in NEEDED if p in held], "missing": missing}
        if missing:
            effects = "; ".join(f"without {privilege}, {WITHOUT[privilege]}" for privilege in missing)
            self.report.add("privileges", WARN, f"missing {', '.join(missing)} on {on}", effects, **details)
            self.excess_privileges()
            return
        need = "what the record operations need" + (
            ", and CREATE, which connect() needs until the database and the table exist" if "CREATE" in held else
            "; connect() goes on without CREATE, as the database and the table exist")
        self.report.add("privileges", OK, f"{', '.join(p for p in NEEDED if p in held)} on {on}", need, **details)
        self.excess_privileges()

    def read_only(self) -> None:
        value = self.one("SELECT @@GLOBAL.read_only")
        on = str(value).upper() not in ("0", "OFF")
        if not on:
            self.report.add("read_only", OK, "OFF", "the server takes writes", read_only=False)
            return
        if self.mysql8.super_read_only():
            return
        bypass = sorted(privilege for privileges, target in self.grants if target == ("*", "*")
                        for privilege in set(privileges) & READ_ONLY_BYPASS)
        if bypass:
            self.report.add(
                "read_only", WARN, f"ON, but not for this user ({', '.join(bypass)})",
                "the store writes here all the same: make sure this is the server that should take the writes",
                read_only=True, bypassed=True,
            )
        else:
            self.report.add(
                "read_only", WARN, "ON",
                "connect() raises (1290: its CREATE statements are refused) and every write answers "
                "False; reads work, and a store that connected elsewhere heals here",
                read_only=True, bypassed=False,
            )

    def autocommit(self) -> None:
        on = str(self.one("SELECT @@SESSION.autocommit")).upper() in ("1", "ON")
        if on:
            self.report.add("autocommit", INFO, "on (the store's autocommit=True)",
                            "each statement commits by itself; add_hwid opens a transaction for its locking read",
                            autocommit=True)
        else:
            self.report.add("autocommit", INFO, "off (pymysql's default)",
                            "the store ends every operation's transaction itself, reads included",
                            autocommit=False)

    def tls(self, connect_ms: float) -> None:
        status = dict(rows(self.connection, "SHOW SESSION STATUS WHERE Variable_name IN ('Ssl_version', 'Ssl_cipher')"))
        version = status.get("Ssl_version") or ""
        fastest = fastest_connect(self.settings.client_config(), [connect_ms])
        details: dict[str, Any] = {"in_use": bool(version), "version": version or None,
                                   "cipher": status.get("Ssl_cipher") or None, "connect_ms": round(fastest, 1)}
        if version:
            self.tls_in_use(version, fastest, details)
            return
        if self.settings.tls_asked:
            self.report.add(
                "TLS", RISK, "not in use, though the store is given TLS keywords",
                "the session is plain text: the password and the records cross the network unencrypted "
                "(pymysql 1.0.2 connects so to a server without TLS). Where the certificate is to be "
                "verified, the store refuses such a session and connect() raises; give the server TLS",
                verified=False, **details,
            )
            return
        if self.settings.ssl_disabled:
            self.report.add("TLS", OK, "not in use (ssl_disabled)", f"a connection takes {milliseconds(fastest)}",
                            verified=False, **details)
            return
        plain = fastest_connect(self.settings.client_config(ssl_disabled=True), [])
        details["connect_ms_without_tls"] = round(plain, 1)
        self.report.add(
            "TLS", WARN if fastest - plain >= 10 else INFO,
            "not in use (the server offers none, or the client does not ask)",
            f"pymysql still makes a TLS context for every connection: {milliseconds(fastest)} a connection, "
            f"{milliseconds(plain)} with ssl_disabled=True. Give the store ssl_disabled=True, or TLS on the server",
            verified=False, **details,
        )

    def tls_in_use(self, version: str, fastest: float, details: dict[str, Any]) -> None:
        """The TLS finding of an encrypted session: verified only when
        pymysql checked the server's certificate."""
        took = f"a connection takes {milliseconds(fastest)}"
        if self.settings.verifies:
            against = "--ssl-ca" if self.settings.ssl_ca else "the system's CAs"
            checked = "and the host name " if self.settings.ssl_verify_identity else ""
            self.report.add("TLS", OK, f"in use ({version}), certificate checked",
                            f"the server's certificate {checked}is checked against {against}; {took}",
                            verified=True, **details)
        elif self.settings.ssl_ca:
            self.report.add(
                "TLS", WARN, f"in use ({version}), certificate not checked",
                "ssl_ca alone does not check the server's certificate: pymysql checks it only with "
                f"ssl_verify_cert=True (--ssl-verify-cert) or an ssl.SSLContext as ssl; {took}",
                verified=False, **details,
            )
        else:
            self.report.add(
                "TLS", WARN, f"in use ({version}), certificate not checked",
                "pymysql encrypts without checking the server's certificate unless the store is given "
                f"ssl_ca with ssl_verify_cert=True (or an ssl.SSLContext as ssl); {took}",
                verified=False, **details,
            )

    def cluster(self) -> None:
        if self.mysql8.group_replication():
            return
        wsrep = dict(rows(self.connection, "SHOW GLOBAL VARIABLES LIKE 'wsrep_on'"))
        if str(wsrep.get("wsrep_on", "OFF")).upper() != "ON":
            self.report.add("cluster", INFO, "not a cluster", "wsrep is off; a single server", cluster=False)
            return
        status = dict(rows(
            self.connection,
            "SHOW GLOBAL STATUS WHERE Variable_name IN"
            " ('wsrep_cluster_status', 'wsrep_local_state', 'wsrep_local_state_comment', 'wsrep_cluster_size')",
        ))
        cluster_status = str(status.get("wsrep_cluster_status", ""))
        if cluster_status == "Primary":
            self.report.add("cluster", OK, "Primary", "this node is in the primary component: it takes reads "
                            "and writes", cluster=True, cluster_status=cluster_status)
        else:
            self.report.add(
                "cluster", RISK, cluster_status or "unknown",
                "this node is outside the primary component: it refuses queries (1047) while the rest of "
                "the cluster goes on without it; a store connected here answers failure values until it "
                "rejoins. Send the store to a node in the primary component",
                cluster=True, cluster_status=cluster_status,
            )
        self.node_state(status)
        self.cluster_size(status)
        self.flow_control()
        self.round_trip()
        self.sync_wait()

    def node_state(self, status: dict[str, Any]) -> None:
        try:
            state = int(status.get("wsrep_local_state", 0))
        except ValueError:
            state = 0
        name = str(status.get("wsrep_local_state_comment") or WSREP_STATES.get(state, "unknown"))
        if state == 4:
            self.report.add("node state", OK, f"{name} ({state})", "the node has applied what the cluster "
                            "committed", local_state=state)
        else:
            self.report.add(
                "node state", WARN, f"{name} ({state})",
                "not Synced: the node may refuse queries (1047) or serve reads that lag behind; a proxy "
                "should send connections to Synced nodes only",
                local_state=state,
            )

    def cluster_size(self, status: dict[str, Any]) -> None:
        try:
            size = int(status.get("wsrep_cluster_size", 0))
        except ValueError:
            size = 0
        if size == 2:
            self.report.add("cluster size", WARN, "2 nodes", "when either node stops, the other loses the "
                            "majority and leaves the primary component; 3 or more keep it", size=size)
        else:
            self.report.add("cluster size", INFO, f"{size} node{'s' * (size != 1)}", "", size=size)

    def flow_control_counters(self) -> tuple[int, int, int, int, float] | None:
        """(time ns, paused ns, pauses this node asked for, receive queue,
        its average), from the node's status counters; None where the
        server reports no time paused."""
        status = dict(rows(
            self.connection,
            "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_flow_control_paused_ns',"
            " 'wsrep_flow_control_sent', 'wsrep_local_recv_queue', 'wsrep_local_recv_queue_avg')",
        ))
        if "wsrep_flow_control_paused_ns" not in status:
            return None
        return (time.monotonic_ns(), int(status["wsrep_flow_control_paused_ns"]),
                int(status.get("wsrep_flow_control_sent", 0)), int(status.get("wsrep_local_recv_queue", 0)),
                float(status.get("wsrep_local_recv_queue_avg", 0.0)))

    def flow_control(self) -> None:
        """The share of a few seconds that replication was paused by flow
        control, who asked for it, and the receive queue: a slow node holds
        every node's commits back while it stays Synced and Primary. Its
        pauses come in bursts, so one second could miss them."""
        sample_seconds = 3.0
        reported_share = 0.10  # below it, pauses are short and rare
        first = self.flow_control_counters()
        if first is None:
            self.report.add("flow control", INFO, "not reported", "this server reports no time paused by "
                            "flow control (wsrep_flow_control_paused_ns)")
            return
        began, paused_before, sent_before, *_ = first
        time.sleep(sample_seconds)
        second = self.flow_control_counters()
        if second is None:
            return
        ended, paused_after, sent_after, queue, queue_avg = second
        share = min(1.0, max(0, paused_after - paused_before) / max(1, ended - began))
        asked = max(0, sent_after - sent_before)
        value = f"paused {share:.0%} of {sample_seconds:.0f} s, receive queue {queue} (average {queue_avg:.1f})"
        details = {"paused_share": round(share, 3), "pauses_asked": asked, "recv_queue": queue,
                   "recv_queue_avg": queue_avg}
        if share < reported_share:
            self.report.add("flow control", OK, value, "replication flows: no node holds the cluster's "
                            "commits back", **details)
        elif asked:
            self.report.add(
                "flow control", WARN, value,
                f"this node is slow: it asked the others to pause replication ({asked} times) as it "
                "applies replicated writes slower than they come. While it catches up, commits on every "
                "node wait, so every client's writes take longer or time out, although every node stays "
                "Synced and a proxy keeps sending clients to all. Find what slows it (disk, CPU, its "
                "network), or shut it down cleanly until that is mended: the others then go on at full speed",
                **details,
            )
        else:
            self.report.add(
                "flow control", WARN, value,
                "another node asked for the pauses: commits here wait for it, so clients' writes take "
                "longer. Run this check on each node: the slow one says it asked for them",
                **details,
            )

    def round_trip(self) -> None:
        """The group's replication round trip as the node last reported it
        (wsrep_evs_repl_latency, "min/avg/max/stddev/samples", over the
        cluster's report period): a slow link slows every commit without
        flow control."""
        reported_seconds = 0.1  # on one network it takes about a millisecond
        status = dict(rows(self.connection, "SHOW GLOBAL STATUS LIKE 'wsrep_evs_repl_latency'"))
        fields = str(status.get("wsrep_evs_repl_latency", "")).split("/")
        if len(fields) != 5 or not fields[4].isdigit() or int(fields[4]) == 0:
            self.report.add("round trip", INFO, "no sample", "the node has not reported its replication "
                            "round trip (wsrep_evs_repl_latency) for the last period")
            return
        average, longest = float(fields[1]), float(fields[2])
        value = f"{average * 1000:.0f} ms on average, longest {longest * 1000:.0f} ms"
        details = {"round_trip_avg": average, "round_trip_max": longest}
        if average < reported_seconds:
            self.report.add("round trip", OK, value, "replication's round trip between the nodes is short",
                            **details)
        else:
            self.report.add(
                "round trip", WARN, value,
                "every commit waits for the slowest node's acknowledgement, so every client's writes take "
                "that much longer, on every node, with no error and every node Synced. Find the node whose "
                "network or host is slow, and mend it or shut it down cleanly until it is mended",
                **details,
            )

    def sync_wait(self) -> None:
        value = self.one("SELECT @@SESSION.wsrep_sync_wait")
        if str(value) in ("0", "None"):
            self.report.add(
                "sync wait", INFO, "wsrep_sync_wait 0",
                "a read on this node may not see a write just committed on another; "
                "init_command=\"SET SESSION wsrep_sync_wait = 1\" makes reads wait for it",
                sync_wait=0,
            )
        else:
            self.report.add("sync wait", OK, f"wsrep_sync_wait {value}", "reads wait for the writes the "
                            "cluster committed before them", sync_wait=value)


# --- collations ----------------------------------------------------------------


def collation_matching(collation: str | None) -> tuple[bool, bool]:
    """(case-insensitive, trailing spaces ignored) for a key compared under
    `collation`; None is a binary column, which compares bytes."""
    if collation is None:
        return False, False
    name = collation.lower()
    case_insensitive = name.endswith("_ci") or "_ci_" in name
    # PAD SPACE, the rule of most collations, compares 'K-1 ' equal to
    # 'K-1'; MariaDB's _nopad_ collations and MySQL 8's _0900_ ones do not.
    no_pad = name == "binary" or "nopad" in name or "_0900_" in name
    return case_insensitive, not no_pad


# --- SHOW GRANTS ----------------------------------------------------------------

# The words of a GRANT line: quoted names and strings whole, a column list in
# parentheses whole, commas on their own.
_TOKEN = re.compile(
    r"""`(?:[^`]|``)*`|'(?:[^'\\]|\\.)*'|\((?:`(?:[^`]|``)*`|[^)`])*\)|,|[^\s`'(),]+"""
)
_TARGET = re.compile(r"^(?:\*|`((?:[^`]|``)*)`)\.(?:\*|`((?:[^`]|``)*)`)$")


def parse_grant(line: str) -> tuple[list[str], tuple[str, str]] | None:
    """(privileges, (database, table)) of a `GRANT ... ON db.table TO ...`
    line of SHOW GRANTS, with "*" for a wildcard part and the database as
    the pattern it is; None for a role, a proxy or a routine grant. A
    privilege limited to some columns is left out, since the store writes
    whole rows."""
    tokens = _TOKEN.findall(line)
    upper = [token.upper() for token in tokens]
    if not upper or upper[0] != "GRANT" or "ON" not in upper or "TO" not in upper:
        return None
    on, to = upper.index("ON"), upper.index("TO")
    if not 1 < on < to:
        return None
    target = _TARGET.match("".join(tokens[on + 1 : to]))
    if target is None:
        return None
    database = target[1].replace("``", "`") if target[1] is not None else "*"
    table = target[2].replace("``", "`") if target[2] is not None else "*"
    privileges = []
    words: list[str] = []
    for token in tokens[1:on] + [","]:
        if token != ",":
            words.append(token)
            continue
        if words and not words[-1].startswith("("):
            privileges.append(" ".join(words).upper())
        words = []
    return privileges, (database, table)


# Keys that the document store keeps apart but a case-insensitive or
# PAD SPACE collation takes for one, compared as bytes.
DUPLICATE_KEYS_QUERY = (
    f"SELECT LOWER(RTRIM({KEY_COLUMN})) AS k, COUNT(*) FROM {TABLE} "
    f"GROUP BY CAST(LOWER(RTRIM({KEY_COLUMN})) AS BINARY) HAVING COUNT(*) > 1"
)
# Privileges on the store's data beyond its needs.
DESTRUCTIVE = ("DROP", "ALTER")


def grant_target(database: str, table: str) -> str:
    """`db`.`table` as a grant names it, "*" for a wildcard part."""
    return ".".join(part if part == "*" else f"`{part}`" for part in (database, table))


def privileges_beyond_needs(grants: list[tuple[list[str], tuple[str, str]]], lines: list[str],
                            database: str) -> list[str]:
    """What a user holds beyond the store's needs, one entry a privilege
    and target: global privileges (but USAGE), GRANT OPTION, and DROP or
    ALTER (or ALL PRIVILEGES) on the store's database or table. Never the
    lines themselves, which may hold a password hash."""
    beyond = []
    for privileges, (grant_database, grant_table) in grants:
        target = grant_target(grant_database, grant_table)
        if grant_database == "*":
            beyond += [f"{privilege} on {target}" for privilege in privileges if privilege != "USAGE"]
            continue
        covers = (database_pattern_matches(grant_database, database) if grant_table == "*"
                  else grant_database == database and grant_table == TABLE)
        if covers:
            beyond += [f"{privilege} on {target}" for privilege in privileges
                       if privilege in DESTRUCTIVE or privilege in ("ALL PRIVILEGES", "ALL")]
    for line, parsed in zip(lines, [parse_grant(line) for line in lines]):
        if parsed is not None and re.search(r"\bWITH\b.*\bGRANT OPTION\b", line, re.I):
            beyond.append(f"GRANT OPTION on {grant_target(*parsed[1])}")
    return beyond


def database_pattern_matches(pattern: str, database: str) -> bool:
    """Whether a database-level grant's name, a LIKE pattern (% and _, with
    a backslash before a literal one), covers `database`."""
    regex = ""
    escaped = False
    for char in pattern:
        if escaped:
            regex += re.escape(char)
            escaped = False
        elif char == "\\":
            escaped = True
        elif char == "%":
            regex += ".*"
        elif char == "_":
            regex += "."
        else:
            regex += re.escape(char)
    return re.fullmatch(regex, database, re.S) is not None


def grants_privilege(privileges: list[str], target: tuple[str, str], privilege: str, database: str) -> bool:
    """Whether one grant gives `privilege` where the store needs it: CREATE
    on the database (CREATE DATABASE needs it there), the others on the
    table `licenses` or above."""
    if privilege not in privileges and "ALL PRIVILEGES" not in privileges and "ALL" not in privileges:
        return False
    grant_database, grant_table = target
    if grant_database == "*":
        return True
    if grant_table == "*":
        return database_pattern_matches(grant_database, database)
    return privilege != "CREATE" and grant_database == database and grant_table == TABLE
