"""What MySQL 8 adds to the check of a MySQLDatabase's server: the login
failures an operator can mend, super_read_only, roles, and the Group
Replication member an InnoDB Cluster is made of.

The statements only read, and all of them are answered by MariaDB too (the
variables that it lacks are simply absent), so that one check serves both
servers.
"""

import re
from typing import Any, Callable

from ridadov.check.report import INFO, OK, RISK, WARN

# The global variables read once, in one statement.
VARIABLES = (
    "super_read_only",
    "server_uuid",
    "group_replication_group_name",
    "group_replication_single_primary_mode",
    "group_replication_consistency",
    "group_replication_exit_state_action",
    "group_replication_unreachable_majority_timeout",
    "mandatory_roles",
    "activate_all_roles_on_login",
)
CONSISTENCY_THAT_WAITS = ("BEFORE", "AFTER", "BEFORE_AND_AFTER")
# The error number pymysql gives an authentication method it cannot speak.
PLUGIN_UNKNOWN = 2059


def login_remedy(exc: BaseException) -> str:
    """What mends a failed login, as the end of the one line that reports
    it; empty where the error says enough."""
    text = str(exc)
    if isinstance(exc, RuntimeError) and "cryptography" in text:
        # MySQL 8's caching_sha2_password, without TLS, after the server
        # forgot the password (a restart): pymysql encrypts it with RSA.
        return ": install it (pip install cryptography), or connect over TLS (--ssl-ca)"
    args = getattr(exc, "args", ())
    if args and args[0] == PLUGIN_UNKNOWN:
        return (
            ": pymysql cannot speak this account's login method; give the account "
            "caching_sha2_password or mysql_native_password (ALTER USER ... IDENTIFIED WITH ...)"
        )
    return ""


def on(value: Any) -> bool:
    return str(value).upper() in ("1", "ON")


_NAME = r"(?:`((?:[^`]|``)*)`|'([^']*)'|([^@`'\s]+))"
_ROLE = re.compile(rf"\s*{_NAME}\s*(?:@\s*{_NAME})?\s*")


def role_names(text: str | None) -> list[str]:
    """The roles of a comma-separated list (CURRENT_ROLE(), mandatory_roles,
    a GRANT line's), each as name@host without quotes; "%" where no host is
    given."""
    if not text or text.strip().upper() == "NONE":
        return []
    names = []
    for part in re.findall(r"(?:`(?:[^`]|``)*`|'[^']*'|[^,`'])+", text):
        match = _ROLE.fullmatch(part)
        if match is None:
            continue
        name = next(g for g in match.groups()[:3] if g is not None).replace("``", "`")
        host = next((g for g in match.groups()[3:] if g is not None), "%").replace("``", "`")
        names.append(f"{name}@{host}")
    return names


_ROLE_GRANT = re.compile(r"^GRANT\s+(?P<roles>(?:`(?:[^`]|``)*`(?:@`(?:[^`]|``)*`)?[\s,]*)+)\s+TO\s", re.I)


def granted_roles(lines: list[str]) -> list[str]:
    """The roles that SHOW GRANTS says are granted (`GRANT role TO user`)."""
    roles = []
    for line in lines:
        match = _ROLE_GRANT.match(line)
        if match:
            roles += role_names(match["roles"])
    return roles


def quoted_role(name: str) -> str:
    role, _, host = name.rpartition("@")
    return "`" + role.replace("`", "``") + "`@`" + host.replace("`", "``") + "`"


class Findings:
    """The MySQL 8 findings of one Inspection (ridadov.check.mysql)."""

    def __init__(self, inspection: Any):
        self.inspection = inspection
        self._variables: dict[str, Any] | None = None

    @property
    def report(self) -> Any:
        return self.inspection.report

    def rows(self, sql: str) -> list[tuple[Any, ...]]:
        with self.inspection.connection.cursor() as cursor:
            cursor.execute(sql)
            return list(cursor.fetchall())

    def one(self, sql: str) -> Any:
        found = self.rows(sql)
        return found[0][0] if found else None

    def variables(self) -> dict[str, Any]:
        if self._variables is None:
            names = ", ".join(f"'{name}'" for name in VARIABLES)
            found = self.rows(f"SHOW GLOBAL VARIABLES WHERE Variable_name IN ({names})")
            self._variables = {str(name): value for name, value in found}
        return self._variables

    # --- read_only ---------------------------------------------------------

    def super_read_only(self) -> bool:
        """Reports super_read_only when it is on, and says so."""
        if not on(self.variables().get("super_read_only", "OFF")):
            return False
        self.report.add(
            "read_only", WARN, "ON (super_read_only)",
            "no user writes here, whatever its privileges: a Group Replication secondary, or a member "
            "that left its group. connect() raises (1290), and each write call answers False after one "
            "new connection (through MySQL Router's read-write port that one reaches the primary); "
            "reads work",
            read_only=True, super_read_only=True, bypassed=False,
        )
        return True

    # --- Group Replication -------------------------------------------------------

    def group_replication(self) -> bool:
        """The Group Replication findings, when this server is configured as
        a member; False, with nothing reported, when it is not."""
        variables = self.variables()
        if not variables.get("group_replication_group_name"):
            return False
        members = self.rows(
            "SELECT MEMBER_ID, MEMBER_STATE, MEMBER_ROLE FROM performance_schema.replication_group_members"
        )
        this = next((row for row in members if row[0] == variables.get("server_uuid")), None)
        state, role = (str(this[1] or "OFFLINE"), str(this[2] or "")) if this else ("OFFLINE", "")
        self.member(state, role)
        single = on(variables.get("group_replication_single_primary_mode", "ON"))
        self.mode(single)
        self.size(sum(str(row[1]) == "ONLINE" for row in members), len(members))
        self.consistency(str(variables.get("group_replication_consistency", "EVENTUAL")).upper())
        self.exit_action(str(variables.get("group_replication_exit_state_action", "READ_ONLY")).upper())
        self.majority_timeout(variables.get("group_replication_unreachable_majority_timeout", 0))
        return True

    def member(self, state: str, role: str) -> None:
        value = f"Group Replication member, {state}{' ' + role if role else ''}"
        details = {"cluster": True, "kind": "group_replication", "member_state": state, "member_role": role or None}
        if state == "ONLINE" and role == "PRIMARY":
            self.report.add("cluster", OK, value, "this member takes reads and writes", **details)
        elif state == "ONLINE":
            self.report.add(
                "cluster", WARN, value,
                "a secondary refuses writes (1290): a store connected here answers False to every write "
                "after one new connection per call. Send the store to MySQL Router's read-write port",
                **details,
            )
        elif state == "RECOVERING":
            self.report.add("cluster", WARN, value, "joining the group: its reads may lag and it refuses "
                            "writes until it is ONLINE", **details)
        else:
            self.report.add(
                "cluster", RISK, value,
                "this server is not an ONLINE member: the group goes on without it, and a store connected "
                "here reads what may be stale, or writes what the group never sees if it is writable. "
                "Send the store to MySQL Router's read-write port",
                **details,
            )

    def mode(self, single: bool) -> None:
        if single:
            self.report.add("group mode", INFO, "single-primary", "one member takes the writes; MySQL "
                            "Router's read-write port follows it when another is elected", single_primary=True)
        else:
            self.report.add(
                "group mode", INFO, "multi-primary",
                "every member takes writes; two writes of one record on two members conflict at the "
                "commit (3101), and the store runs the loser again",
                single_primary=False,
            )

    def size(self, online: int, listed: int) -> None:
        details = {"size": online, "listed": listed}
        if online == 2 or online < listed:
            self.report.add(
                "group size", WARN, f"{online} of {listed} members ONLINE",
                "the group keeps a majority only while more than half of its members reach each other; "
                "with 2, either one stopping stops the writes. 3 or more keep it",
                **details,
            )
        else:
            self.report.add("group size", INFO, f"{online} member{'s' * (online != 1)} ONLINE", "", **details)

    def consistency(self, level: str) -> None:
        if level in CONSISTENCY_THAT_WAITS:
            self.report.add("consistency", OK, level, "a read sees the writes the group committed before it",
                            consistency=level)
        elif level == "BEFORE_ON_PRIMARY_FAILOVER":
            self.report.add(
                "consistency", OK, level,
                "a newly elected primary holds its statements until it has applied what the old one "
                "committed; reads on a secondary may still miss the latest writes",
                consistency=level,
            )
        else:
            self.report.add(
                "consistency", INFO, level,
                "a read on a secondary may miss a write just committed on the primary, and a newly "
                "elected primary may answer before it has applied the old one's writes. "
                "BEFORE_ON_PRIMARY_FAILOVER holds the latter; init_command=\"SET SESSION "
                "group_replication_consistency = 'BEFORE'\" makes every read wait",
                consistency=level,
            )

    def exit_action(self, action: str) -> None:
        if action == "READ_ONLY":
            self.report.add(
                "exit action", INFO, action,
                "a member that leaves the group turns super_read_only: the store's writes there are refused "
                "(1290) and move to a new connection, but its reads go on there and may be stale. "
                "OFFLINE_MODE closes the connections instead, so reads move too",
                exit_action=action,
            )
        else:
            self.report.add("exit action", OK, action, "a member that leaves the group drops its "
                            "connections, and the store reconnects", exit_action=action)

    def majority_timeout(self, value: Any) -> None:
        try:
            seconds = int(value)
        except (TypeError, ValueError):
            seconds = 0
        if seconds == 0:
            self.report.add(
                "majority lost", WARN, "waits for ever (unreachable_majority_timeout 0)",
                "a member cut off from the majority holds every write; a store connected there waits for "
                "its read_timeout (none by default). Set group_replication_unreachable_majority_timeout, "
                "after which the member leaves and takes its exit action, and give the store a read_timeout",
                majority_timeout=0,
            )
        else:
            self.report.add(
                "majority lost", OK, f"leaves the group after {seconds} s",
                "a member cut off from the majority rolls back what waits and takes its exit action",
                majority_timeout=seconds,
            )

    # --- roles -------------------------------------------------------------

    def roles(self, needed: tuple[str, ...], grants_privilege: Any, parse_grant: Any) -> None:
        """Which needed privileges come through roles, and whether those
        roles are active in a session just logged in, as the store's are
        (the check's own session is one)."""
        lines = [str(line) for (line,) in self.rows("SHOW GRANTS")]
        granted = granted_roles(lines)
        variables = self.variables()
        mandatory = role_names(str(variables.get("mandatory_roles") or ""))
        if not granted and not mandatory:
            return
        active = set(role_names(self.one("SELECT CURRENT_ROLE()")))
        database = self.inspection.settings.database

        def holds(grant_lines: list[str]) -> set[str]:
            grants = [parsed for line in grant_lines if (parsed := parse_grant(line)) is not None]
            return {p for p in needed if any(grants_privilege(ps, target, p, database) for ps, target in grants)}

        # None where the server does not show a role's grants to this user.
        through = {role: self.role_privileges(role, holds) for role in granted}
        inactive = [role for role in granted if role not in active]
        held = holds(lines).union(*(through[r] or set() for r in granted if r in active))
        lacking = [p for p in needed if p not in held]
        only_inactive = [p for p in lacking if any(p in (through[r] or ()) for r in inactive)]
        unreadable = [role for role in inactive if through[role] is None]
        details = {
            "granted": granted, "active_at_login": sorted(active), "mandatory": mandatory,
            "activate_all_on_login": on(variables.get("activate_all_roles_on_login", "OFF")),
            "through_roles": {r: None if found is None else [p for p in needed if p in found]
                              for r, found in through.items()},
            "only_through_inactive": only_inactive,
        }
        value = f"{len(granted)} granted, {len(granted) - len(inactive)} active at login"
        mend = ("Make them default roles (SET DEFAULT ROLE), or set activate_all_roles_on_login (MySQL), "
                "or SET ROLE in the store's init_command")
        if only_inactive:
            self.report.add(
                "roles", WARN, value,
                f"{', '.join(only_inactive)} come only through roles not active when a session logs in "
                f"({', '.join(inactive)}): the store's statements that need them are refused. {mend}",
                **details,
            )
        elif lacking and unreadable:
            self.report.add(
                "roles", WARN, value,
                f"{', '.join(lacking)} may come through roles not active when a session logs in "
                f"({', '.join(unreadable)}), whose grants this session cannot read: the store's sessions "
                f"lack them as this one does. {mend}",
                **details,
            )
        else:
            gives = [p for p in needed if p in held and p not in holds(lines)]
            self.report.add(
                "roles", INFO, value,
                ("the active roles give " + ", ".join(gives) + "; " if gives else "")
                + "a privilege of a role counts only while the role is active in the store's session"
                + (f"; mandatory roles: {', '.join(mandatory)}" if mandatory else ""),
                **details,
            )

    def role_privileges(self, role: str, holds: Callable[[list[str]], set[str]]) -> set[str] | None:
        """The needed privileges a granted role gives, or None when the
        server does not show its grants (MariaDB, for a role not active)."""
        from ridadov.check import mysql  # the client as that module has it now

        try:
            return holds(self.role_grants(role))
        except getattr(mysql, "pymysql").MySQLError:
            return None

    def role_grants(self, role: str) -> list[str]:
        """The grant lines of a role granted to this user: MySQL shows them
        through the user (USING), MariaDB for the role itself."""
        if self.inspection.is_mariadb:
            statement = f"SHOW GRANTS FOR {quoted_role(role).split('@')[0]}"
        else:
            statement = f"SHOW GRANTS FOR CURRENT_USER() USING {quoted_role(role)}"
        return [str(line) for (line,) in self.rows(statement)]
