"""The relational store over TLS, against a private MariaDB with TLS on the
run's own certificates, and against the shared server, which offers none.

Where the configuration asks for the server's certificate to be verified,
a session that is not encrypted is never used: connect() raises the
client's OperationalError 2026 and a heal fails the call. pymysql 1.0.2
connects in plain text to a server without TLS whatever its ssl keywords
say, and newer releases refuse by themselves; the stand-in client below
behaves as 1.0.2 does, so that the store's own refusal is tested with any
release."""

import ssl
import types
import uuid

import pymysql
import pytest

from ridadov.database import relstore
from ridadov.database.relstore import MySQLDatabase

from store_helpers import SelfCursor

pytestmark = [pytest.mark.faults]

TIMEOUTS = {"connect_timeout": 5, "read_timeout": 10, "write_timeout": 10}
SSL_CONNECTION_ERROR = 2026


def context(cafile):
    return ssl.create_default_context(cafile=str(cafile))


# name -> the TLS keywords of the store, from the CA and the wrong CA.
VERIFYING = {
    "ssl_ca+verify_cert": lambda ca: {"ssl_ca": str(ca), "ssl_verify_cert": True},
    "ssl_ca+verify_identity": lambda ca: {"ssl_ca": str(ca), "ssl_verify_cert": True,
                                          "ssl_verify_identity": True},
    "SSLContext": lambda ca: {"ssl": context(ca)},
    "ssl-dict-with-ca": lambda ca: {"ssl": {"ca": str(ca)}},
}


def session_cipher(connection) -> str:
    with connection.cursor() as cursor:
        cursor.execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'")
        return cursor.fetchone()[1]


def store_on(server_params, tls, database=None):
    config = {**TIMEOUTS, **server_params, **tls}
    return MySQLDatabase(database=database or f"tls_{uuid.uuid4().hex[:8]}", **config)


@pytest.mark.parametrize("tls", VERIFYING.values(), ids=VERIFYING)
def test_a_verified_session_with_the_right_ca_is_encrypted_and_works(tls_server, certificates, tls):
    store = store_on(tls_server.params, tls(certificates.ca))
    store.connect()
    try:
        assert session_cipher(store.connection)
        assert store.create_license({"license_key": "K-1"})
        assert store.add_hwid("K-1", "hw-1")
        assert store.get_license("K-1")["used_hwids"] == ["hw-1"]
    finally:
        store.close()


@pytest.mark.parametrize("tls", VERIFYING.values(), ids=VERIFYING)
def test_the_wrong_ca_fails_to_connect(tls_server, certificates, tls):
    store = store_on(tls_server.params, tls(certificates.wrong_ca))
    with pytest.raises(pymysql.err.OperationalError):
        store.connect()
    assert store.connection is None


@pytest.mark.parametrize("ca", ["ca", "wrong_ca"])
def test_ssl_ca_alone_encrypts_without_checking_the_certificate(tls_server, certificates, ca):
    # Even the CA that signed nothing is accepted: nothing is verified.
    store = store_on(tls_server.params, {"ssl_ca": str(getattr(certificates, ca))})
    store.connect()
    try:
        assert session_cipher(store.connection)
        assert store.create_license({"license_key": "K-1"})
    finally:
        store.close()


def database_exists(admin_params, name) -> bool:
    conn = pymysql.connect(**admin_params)
    try:
        with conn.cursor() as cursor:
            cursor.execute("SHOW DATABASES LIKE %s", (name,))
            return cursor.fetchone() is not None
    finally:
        conn.close()


@pytest.mark.parametrize("tls", VERIFYING.values(), ids=VERIFYING)
def test_a_server_without_tls_is_refused_when_verification_is_asked(mysql_params, mysql_database, certificates,
                                                                    tls):
    store = store_on(mysql_params, tls(certificates.ca), mysql_database)
    with pytest.raises(pymysql.err.OperationalError) as raised:
        store.connect()
    assert raised.value.args[0] == SSL_CONNECTION_ERROR
    assert store.connection is None
    assert not database_exists(mysql_params, mysql_database)  # nothing was sent


class PlainSession:
    """A stand-in connection whose socket is plain text; it records its
    close."""

    _sock = object()
    closed = False

    def close(self):
        self.closed = True


class PlainTextClient:
    """pymysql as 1.0.2 behaves with a server that offers no TLS: the ssl
    keywords are taken and the session is plain text. Every connection it
    made is kept."""

    def __init__(self):
        self.made = []
        self.OperationalError = pymysql.err.OperationalError
        self.MySQLError = pymysql.MySQLError
        self.cursors = pymysql.cursors

    def connect(self, **config):
        plain = {key: value for key, value in config.items() if not key.startswith("ssl")}
        self.made.append(pymysql.connect(ssl_disabled=True, **plain))
        return self.made[-1]


@pytest.mark.parametrize("tls", VERIFYING.values(), ids=VERIFYING)
def test_the_store_itself_refuses_a_plain_text_session(monkeypatch, mysql_params, mysql_database, certificates,
                                                       tls):
    client = PlainTextClient()
    monkeypatch.setattr(relstore, "pymysql", client)
    store = store_on(mysql_params, tls(certificates.ca), mysql_database)
    with pytest.raises(pymysql.err.OperationalError) as raised:
        store.connect()
    assert raised.value.args[0] == SSL_CONNECTION_ERROR
    assert [conn.open for conn in client.made] == [False]  # closed unused
    assert not database_exists(mysql_params, mysql_database)


@pytest.mark.parametrize("client", ["pymysql", "plain-text client"])
def test_a_heal_that_meets_a_plain_text_session_fails_the_call(monkeypatch, tls_server, certificates,
                                                               mysql_params, mysql_admin, mysql_database, client):
    store = store_on(tls_server.params, VERIFYING["ssl_ca+verify_cert"](certificates.ca), mysql_database)
    store.connect()
    assert store.create_license({"license_key": "K-1"})
    # The same database on the shared server, which offers no TLS: the
    # store's next reconnect goes there.
    with mysql_admin.cursor() as cursor:
        cursor.execute(f"CREATE DATABASE `{mysql_database}`")
    if client != "pymysql":
        monkeypatch.setattr(relstore, "pymysql", PlainTextClient())
    store.config.update(host=mysql_params["host"], port=mysql_params["port"], user=mysql_params["user"],
                        password=mysql_params["password"])
    lost = store.connection
    lost.close()  # the heal reconnects before the call's work
    assert store.get_license("K-1") is None
    assert store.create_license({"license_key": "K-2"}) is False
    assert store.update_license("K-1", {"notes": "n"}) is False
    assert store.add_hwid("K-1", "hw-1") is False
    assert store.list_licenses() == []
    assert store.connection is lost
    with mysql_admin.cursor() as cursor:
        cursor.execute(f"SHOW TABLES FROM `{mysql_database}`")
        assert cursor.fetchall() == ()


@pytest.mark.parametrize(
    "keywords, asks",
    [
        ({"ssl_ca": "ca.pem"}, False),
        ({"ssl_ca": "ca.pem", "ssl_verify_cert": True}, True),
        ({"ssl_verify_identity": True}, True),
        ({"ssl_verify_cert": False, "ssl_ca": "ca.pem"}, False),
        ({"ssl": {"ca": "ca.pem"}}, True),
        ({"ssl": {"ca": "ca.pem", "verify_mode": False}}, False),
        ({"ssl": {"ca": "ca.pem", "verify_mode": "NONE"}}, False),
        ({"ssl": {"verify_mode": "required"}}, True),
        ({"ssl": {"cert": "c.pem"}}, False),
        ({"ssl": {"ca": "ca.pem"}, "ssl_cert": "c.pem"}, False),  # pymysql then ignores ssl
        ({"ssl": types.SimpleNamespace()}, None),
        ({}, False),
        ({"ssl_disabled": True}, False),
    ],
)
def test_which_configurations_ask_for_verification(monkeypatch, keywords, asks):
    # Read from the refusal of a stand-in connection that is plain text.
    made = []
    client = types.SimpleNamespace(OperationalError=pymysql.err.OperationalError, MySQLError=pymysql.MySQLError,
                                   connect=lambda **config: made.append(PlainSession()) or made[-1])
    monkeypatch.setattr(relstore, "pymysql", client)
    store = MySQLDatabase(database="d", **keywords)
    if asks is None:  # not a mapping: the error of reading it propagates
        with pytest.raises(AttributeError):
            store.connect()
        assert made[0].closed
        return
    if asks:
        with pytest.raises(pymysql.err.OperationalError):
            store.connect()
        assert made[0].closed
    else:
        with pytest.raises(AttributeError, match="cursor"):  # it went on to CREATE DATABASE
            store.connect()


@pytest.mark.parametrize("cipher, refused", [("", True), ("TLS_AES_256_GCM_SHA384", False)])
def test_a_client_without_a_socket_attribute_is_asked_through_the_session(monkeypatch, cipher, refused):
    # As mysqlclient's connections: no `_sock`; the session's Ssl_cipher tells.
    statements = []

    class Session(SelfCursor):
        closed = False

        def execute(self, sql):
            statements.append(sql)
            if not sql.startswith("SHOW SESSION STATUS"):
                raise pymysql.err.ProgrammingError(1064, "stop here")

        def fetchone(self):
            return ("Ssl_cipher", cipher)

        def close(self):
            self.closed = True

    session = Session()
    client = types.SimpleNamespace(OperationalError=pymysql.err.OperationalError, MySQLError=pymysql.MySQLError,
                                   connect=lambda **config: session)
    monkeypatch.setattr(relstore, "pymysql", client)
    store = MySQLDatabase(database="d", ssl_ca="ca.pem", ssl_verify_cert=True)
    with pytest.raises(pymysql.MySQLError) as raised:
        store.connect()
    assert (raised.value.args[0] == SSL_CONNECTION_ERROR) is refused
    assert statements[0] == "SHOW SESSION STATUS LIKE 'Ssl_cipher'"
    assert statements[1:] == ([] if refused else ["CREATE DATABASE IF NOT EXISTS `d`"])


@pytest.mark.parametrize("raised, expected", [(KeyboardInterrupt(), KeyboardInterrupt), (RuntimeError("gone"), ConnectionError)])
def test_the_refusal_of_a_client_without_its_error_class(monkeypatch, raised, expected):
    # A client whose OperationalError cannot be read: ConnectionError says
    # the same, unless what the read raised is no Exception.
    class Client:
        MySQLError = pymysql.MySQLError
        session = PlainSession()

        @property
        def OperationalError(self):
            raise raised

        def connect(self, **config):
            return self.session

    client = Client()
    monkeypatch.setattr(relstore, "pymysql", client)
    with pytest.raises(expected):
        MySQLDatabase(database="d", ssl_verify_cert=True).connect()
    assert client.session.closed
