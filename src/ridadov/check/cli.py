"""The command line of `python -m ridadov.check`."""

import argparse
import os
import sys
from typing import Sequence, TextIO

from ridadov.check import mongodb, mysql
from ridadov.check.report import UNREACHABLE, unreachable

PASSWORD_VARIABLE = "RIDADOV_MYSQL_PASSWORD"
PASSWORD_OPTIONS = ("--password", "-p", "--passwd", "--pass")


def parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print the findings as JSON")
    top = argparse.ArgumentParser(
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
    relational.add_argument("--autocommit", action="store_true", help="the store is given autocommit=True")
    relational.add_argument("--sql-mode", metavar="MODE",
                            help="the sql_mode the store is given (pymysql's sql_mode keyword)")

    document = servers.add_parser(
        "mongodb", parents=[common], help="the MongoDB server of a MongoDatabase",
        description="Connects through pymongo as a MongoDatabase would. The URI is not printed.",
    )
    document.add_argument("uri", help="the store's MongoDB URI, e.g. mongodb://host:27017/")
    document.add_argument("database", help="the store's database name")
    document.add_argument("--timeout", type=float, default=5.0, metavar="SECONDS",
                          help="how long to wait for the server (default 5)")
    return top


def main(argv: Sequence[str] | None = None, out: TextIO | None = None, err: TextIO | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    out = out or sys.stdout
    err = err or sys.stderr
    given = [word for word in arguments if word.split("=", 1)[0] in PASSWORD_OPTIONS]
    if given:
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
        target = {"kind": "mongodb", "hosts": mongodb.hosts(options.uri), "database": options.database}
        try:
            report = mongodb.check(options.uri, options.database, int(options.timeout * 1000))
        except mongodb.Unreachable as exc:
            (out if as_json else err).write(unreachable(target, str(exc), as_json))
            return UNREACHABLE
    out.write(report.json() if as_json else report.text())
    return report.exit_code
