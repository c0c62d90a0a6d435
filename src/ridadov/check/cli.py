"""The command line of `python -m ridadov.check`."""

import argparse
import os
import sys
from typing import NoReturn, Sequence, TextIO

from ridadov.check import mongodb, mysql
from ridadov.check.report import UNREACHABLE, WIDTH, unreachable, wrap

PASSWORD_VARIABLE = "RIDADOV_MYSQL_PASSWORD"
PASSWORD_OPTIONS = ("--password", "-p", "--passwd", "--pass")
MONGODB_URI_VARIABLE = "RIDADOV_MONGODB_URI"


class Parser(argparse.ArgumentParser):
    """argparse, whose error messages never repeat a value from the command
    line: what was typed may be a password."""

    def error(self, message: str) -> NoReturn:
        self.exit(UNREACHABLE, said(f"the command line is wrong: {without_values(message)} "
                                    "(python -m ridadov.check --help shows it)"))


def said(message: str) -> str:
    """A message of the command, in lines of 80 columns."""
    return "\n".join(wrap(f"ridadov.check: {message}", WIDTH, "", "    ")) + "\n"


def without_values(message: str) -> str:
    """An argparse error message without the words of the command line it
    quotes: the quoted part, and what follows the colon of the messages
    that list words as typed."""
    message = message.split("'", 1)[0].rstrip(" :")
    for listing in ("unrecognized arguments", "ambiguous option", "expected one argument"):
        if listing in message:
            return message[: message.index(listing) + len(listing)]
    return message


def password_on_command_line(arguments: Sequence[str]) -> bool:
    """A password option in any form argparse would take: `--password=X`,
    `-pX`, or an abbreviation of --password or --passwd."""
    for word in arguments:
        name = word.split("=", 1)[0]
        if name in PASSWORD_OPTIONS or (name.startswith("-p") and not name.startswith("--")):
            return True
        if len(name) > 6 and ("--password".startswith(name) or "--passwd".startswith(name)):
            return True
    return False


def parser() -> argparse.ArgumentParser:
    common = Parser(add_help=False)
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print the findings as JSON")
    top = Parser(
        prog="python -m ridadov.check",
        description="Reports what a server's settings will do to the license stores' data. Exit status: "
        "0 when nothing endangers the data, 1 when something does, 2 when the server cannot be reached.",
        parents=[common],
    )
    servers = top.add_subparsers(dest="server", required=True, metavar="{mysql,mongodb}")

    relational = servers.add_parser(
        "mysql", parents=[common], help="the MySQL or MariaDB server of a MySQLDatabase",
        description=f"Connects through pymysql as a MySQLDatabase would. The password is read from "
        f"{PASSWORD_VARIABLE} (empty when unset), never from the command line.",
    )
    relational.add_argument("--host", default="127.0.0.1")
    relational.add_argument("--port", type=int, default=3306)
    relational.add_argument("--user", required=True)
    relational.add_argument("--database", required=True, help="the store's database name")
    relational.add_argument("--connect-timeout", type=float, default=10.0, metavar="SECONDS")
    tls = relational.add_mutually_exclusive_group()
    tls.add_argument("--ssl-ca", metavar="PATH", help="the CA file the store is given as ssl_ca")
    tls.add_argument("--ssl-disabled", action="store_true", help="the store is given ssl_disabled=True")
    relational.add_argument("--ssl-verify-cert", action="store_true",
                            help="the store is given ssl_verify_cert=True: the certificate is checked")
    relational.add_argument("--ssl-verify-identity", action="store_true",
                            help="the store is given ssl_verify_identity=True: the host name is checked too")
    relational.add_argument("--autocommit", action="store_true", help="the store is given autocommit=True")
    relational.add_argument("--sql-mode", metavar="MODE",
                            help="the sql_mode the store is given (pymysql's sql_mode keyword)")

    document = servers.add_parser(
        "mongodb", parents=[common], help="the MongoDB server of a MongoDatabase",
        description=f"Connects through pymongo as a MongoDatabase would. The URI is read from "
        f"{MONGODB_URI_VARIABLE} when not given; one holding a password is refused on the command line. "
        "The URI is not printed.",
    )
    document.add_argument("uri", nargs="?", help=f"the store's MongoDB URI without a password, e.g. "
                          f"mongodb://host:27017/ (default: {MONGODB_URI_VARIABLE})")
    document.add_argument("positional_database", nargs="?", metavar="DATABASE", help=argparse.SUPPRESS)
    document.add_argument("--database", help="the store's database name")
    document.add_argument("--timeout", type=float, default=5.0, metavar="SECONDS",
                          help="how long to wait for the server (default 5)")
    return top


def main(argv: Sequence[str] | None = None, out: TextIO | None = None, err: TextIO | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    out = out or sys.stdout
    err = err or sys.stderr
    if password_on_command_line(arguments):
        # The value is neither used nor repeated.
        err.write(f"ridadov.check: no password on the command line: set {PASSWORD_VARIABLE}\n")
        return UNREACHABLE
    options = parser().parse_args(arguments)
    as_json = getattr(options, "json", False)
    if options.server == "mysql":
        settings = mysql.Settings(
            host=options.host,
            port=options.port,
            user=options.user,
            password=os.environ.get(PASSWORD_VARIABLE, ""),
            database=options.database,
            connect_timeout=options.connect_timeout,
            ssl_ca=options.ssl_ca,
            ssl_disabled=options.ssl_disabled,
            ssl_verify_cert=options.ssl_verify_cert,
            ssl_verify_identity=options.ssl_verify_identity,
            autocommit=options.autocommit,
            sql_mode=options.sql_mode,
        )
        target = settings.target()
        try:
            report = mysql.check(settings)
        except mysql.Unreachable as exc:
            (out if as_json else err).write(unreachable(target, str(exc), as_json))
            return UNREACHABLE
    else:
        uri, database, refusal = mongodb_target(options)
        if refusal:
            err.write(said(refusal))
            return UNREACHABLE
        target = {"kind": "mongodb", "hosts": mongodb.hosts(uri), "database": database}
        try:
            report = mongodb.check(uri, database, int(options.timeout * 1000))
        except mongodb.Unreachable as exc:
            (out if as_json else err).write(unreachable(target, str(exc), as_json))
            return UNREACHABLE
    out.write(report.json() if as_json else report.text())
    return report.exit_code


def mongodb_target(options: argparse.Namespace) -> tuple[str, str, str]:
    """(URI, database, refusal): the URI from the command line or from
    RIDADOV_MONGODB_URI, the database from --database or after the URI; the
    refusal is empty when both are there and no password is on the command
    line. No value is ever put in the refusal."""
    database = options.database or options.positional_database
    if options.uri and mongodb.holds_password(options.uri):
        return "", "", f"no password on the command line: put the URI in {MONGODB_URI_VARIABLE}"
    uri = options.uri or os.environ.get(MONGODB_URI_VARIABLE, "")
    if not uri:
        return "", "", f"no MongoDB URI: set {MONGODB_URI_VARIABLE} or give it before --database"
    if not database:
        return "", "", "no database name: give it as --database NAME"
    return uri, database, ""
