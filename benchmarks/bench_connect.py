"""What connecting costs: MySQLDatabase.connect() and a self-heal (the
session killed from another connection, then the next get_license, which
meets the lost connection, reconnects and reads again), over pymysql and
over mysqlclient, with TLS set up in each of the ways a configuration can
ask for it.

Two servers: the shared MariaDB, which offers no TLS, and a private
MariaDB started here with a certificate made for the run (openssl), so
that connections with TLS really encrypt. Wall time and the process's CPU
time per call, medians of interleaved rounds.

    bash scripts/services.sh run .venv/bin/python benchmarks/bench_connect.py
    options: --rounds N (default 15)
"""

import argparse
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import pymysql  # noqa: E402
from ridadov.database import relstore  # noqa: E402

from tests.faults.servers import PrivateMariaDB  # noqa: E402

KEY = "K-1"
TIMEOUTS = {"connect_timeout": 10, "read_timeout": 30, "write_timeout": 30}


def mysqlclient_adapter():
    try:
        from ridadov.database import mysqlclient
    except ImportError:
        return None
    return mysqlclient


def shared_server():
    return {
        "host": os.environ.get("RIDADOV_MYSQL_HOST", "127.0.0.1"),
        "port": int(os.environ.get("RIDADOV_MYSQL_PORT", "3306")),
        "user": os.environ.get("RIDADOV_MYSQL_USER", "root"),
        "password": os.environ.get("RIDADOV_MYSQL_PASSWORD", ""),
    }


# --- a private server with TLS -------------------------------------------------


def make_certificates(folder: Path) -> dict:
    """A CA and a server certificate for 127.0.0.1, signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       capture_output=True, timeout=60)

    # The extensions that Python's strict verification asks of both.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=ridadov bench CA", "-keyout", "ca.key", "-out", "ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
    (folder / "san.ext").write_text(
        "subjectAltName=IP:127.0.0.1\n"
        "authorityKeyIdentifier=keyid,issuer\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem")
    return {"ca": str(folder / "ca.pem"), "server": str(folder / "server.pem"),
            "key": str(folder / "server.key")}


class TlsMariaDB(PrivateMariaDB):
    """The fault tests' private server, with a certificate."""

    def __init__(self, datadir, rundir, certificates):
        super().__init__(datadir, rundir)
        self.certificates = certificates

    def command(self):
        return [*super().command(),
                f"--ssl-ca={self.certificates['ca']}",
                f"--ssl-cert={self.certificates['server']}",
                f"--ssl-key={self.certificates['key']}"]


# --- what is measured ----------------------------------------------------------


def ssl_context(ca):
    """One context for every connection of the process, verifying the
    server against `ca`."""
    context = ssl.create_default_context(cafile=ca)
    context.check_hostname = False  # the certificate names the address
    return context


def configurations(ca):
    """(label, server, client name, keywords): the ways a configuration can
    set up TLS, for each client. `server` is "shared" (no TLS offered) or
    "tls" (the private server, which offers it)."""
    rows = [
        ("defaults, server without TLS", "shared", "pymysql", {}),
        ("ssl_disabled=True, server without TLS", "shared", "pymysql", {"ssl_disabled": True}),
        ("defaults, server with TLS", "tls", "pymysql", {}),
        ("one SSLContext for all connections (ssl=context)", "tls", "pymysql",
         {"ssl": ssl_context(ca)}),
        ("ssl_ca= (a context made per connection)", "tls", "pymysql", {"ssl_ca": ca}),
        ("ssl_disabled=True, server with TLS", "tls", "pymysql", {"ssl_disabled": True}),
    ]
    if mysqlclient_adapter():
        rows += [
            ("defaults, server without TLS", "shared", "mysqlclient", {}),
            ("ssl_disabled=True, server without TLS", "shared", "mysqlclient", {"ssl_disabled": True}),
            ("defaults, server with TLS", "tls", "mysqlclient", {}),
            ("ssl={'ca': ...} (verified)", "tls", "mysqlclient",
             {"ssl": {"ca": ca}, "ssl_mode": "VERIFY_CA"}),
            ("ssl_disabled=True, server with TLS", "tls", "mysqlclient", {"ssl_disabled": True}),
        ]
    return rows


def clients():
    found = {"pymysql": pymysql}
    adapter = mysqlclient_adapter()
    if adapter:
        found["mysqlclient"] = adapter
    return found


def timed(function):
    wall, cpu = time.perf_counter(), time.process_time()
    function()
    return time.perf_counter() - wall, time.process_time() - cpu


def tls_in_use(conn):
    with conn.cursor() as cursor:
        cursor.execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'")
        return cursor.fetchall()[0][1] or "-"


class Case:
    """A store of one configuration, connected once to make the database
    and the record that the self-heal reads."""

    def __init__(self, label, server, client_name, keywords, params, admin):
        self.label, self.client_name = label, client_name
        self.client = clients()[client_name]
        self.admin = admin
        self.server = server
        with self.in_place():
            self.store = relstore.MySQLDatabase(
                database=params.pop("database"), **params, **TIMEOUTS, **keywords)
            self.store.connect()
            self.store.create_license({"license_key": KEY})
            self.cipher = tls_in_use(self.store.connection)

    def in_place(self):
        return ClientInPlace(self.client)

    def connect(self):
        with self.in_place():
            return timed(self.store.connect)

    def heal(self):
        with self.admin.cursor() as cursor:
            cursor.execute("KILL %s", (self.store.connection.thread_id(),))
        with self.in_place():
            found = []
            times = timed(lambda: found.append(self.store.get_license(KEY)))
        assert found[0] is not None, f"{self.label}: the read did not heal"
        return times

    def close(self):
        with self.in_place():
            self.store.close()


class ClientInPlace:
    def __init__(self, client):
        self.client = client

    def __enter__(self):
        self.saved = relstore.pymysql
        relstore.pymysql = self.client

    def __exit__(self, *exc):
        relstore.pymysql = self.saved


def measure(cases, what, rounds):
    """Medians (wall ms, CPU ms) of `what` for each case, interleaved."""
    samples = {id(case): [] for case in cases}
    for r in range(rounds):
        order = cases if r % 2 == 0 else cases[::-1]
        for case in order:
            samples[id(case)].append(getattr(case, what)())
    return [tuple(statistics.median(s[i] for s in samples[id(case)]) * 1000
                  for i in (0, 1)) for case in cases]


def bare_connect_rows(params_of, rounds):
    """The bare client's connect() for comparison: one connection, closed."""
    rows = []
    for name, client in clients().items():
        for label, server, keywords in [("defaults", "shared", {}),
                                         ("ssl_disabled=True", "shared", {"ssl_disabled": True})]:
            params = {k: v for k, v in params_of(server).items() if k != "database"}
            times = [timed(lambda: client.connect(**params, **keywords).close())
                     for _ in range(rounds)]
            rows.append((f"{name}.connect(), {label}",
                         statistics.median(t[0] for t in times) * 1000,
                         statistics.median(t[1] for t in times) * 1000))
    return rows


def drop(params, database):
    conn = pymysql.connect(autocommit=True, **params)
    try:
        with conn.cursor() as cursor:
            cursor.execute(f"DROP DATABASE IF EXISTS `{database}`")
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="ridadov-bench-") as scratch:
        scratch = Path(scratch)
        certificates = make_certificates(scratch)
        datadir = scratch / "data"
        PrivateMariaDB.initialise(datadir, scratch / "install.log")
        tls_server = TlsMariaDB(datadir, scratch, certificates)
        tls_server.start()
        database = f"ridadov_bench_{uuid.uuid4().hex[:8]}"
        servers = {"shared": shared_server(), "tls": tls_server.params}
        admins = {name: pymysql.connect(autocommit=True, **params)
                  for name, params in servers.items()}
        cases = []
        try:
            for label, server, client_name, keywords in configurations(certificates["ca"]):
                params = {**servers[server], "database": database}
                cases.append(Case(label, server, client_name, keywords, params, admins[server]))
            connects = measure(cases, "connect", options.rounds)
            heals = measure(cases, "heal", options.rounds)
            bare = bare_connect_rows(lambda server: servers[server], options.rounds)
        finally:
            for case in cases:
                case.close()
            for name, params in servers.items():
                drop(params, database)
                admins[name].close()
            tls_server.shutdown()
    print_tables(cases, connects, heals, bare)


def print_tables(cases, connects, heals, bare):
    print("\nMySQLDatabase.connect() and a self-heal: ms per call, wall / CPU "
          "(median of interleaved rounds)\n")
    print("| client | configuration | TLS cipher in use | connect() wall | connect() CPU "
          "| self-heal wall | self-heal CPU |")
    print("|---|---|---|---:|---:|---:|---:|")
    for case, (c_wall, c_cpu), (h_wall, h_cpu) in zip(cases, connects, heals):
        print(f"| {case.client_name} | {case.label} | {case.cipher} | {c_wall:.1f} "
              f"| {c_cpu:.1f} | {h_wall:.1f} | {h_cpu:.1f} |")
    print("\nthe bare client, one connection opened and closed (server without TLS)\n")
    print("| call | wall ms | CPU ms |")
    print("|---|---:|---:|")
    for label, wall, cpu in bare:
        print(f"| {label} | {wall:.1f} | {cpu:.1f} |")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
