"""A stand-in for a MySQL 8 server on loopback: enough of its wire protocol
for a client to log in and send statements, so that the login paths and the
error packets a real MySQL 8 sends can be tested without one.

It speaks the protocol handshake v10 as MySQL 8 does, with
caching_sha2_password as the default authentication, without TLS: a login
whose password the server has not cached (after a restart, FLUSH PRIVILEGES
or a password change) gets "perform full authentication"; over plain TCP
the client then asks for the server's RSA public key and sends the password
encrypted with it; a login after a successful one takes the fast path.
`plugin` makes it ask for another authentication method instead;
`restart_after_logins` makes it forget the cached password after that many
logins, as a restart would.

Every statement (COM_QUERY) is answered by the ERR packet of the first rule
in `errors` whose start it matches: a rule is (start of the statement,
error number, message, how many times); else by the rows of the first
entry of `answers` whose start it matches (a list of rows of texts or None,
in columns named c0, c1, ...); else by an OK packet. Every statement lands
in `statements` as (connection number, text).

Bounded: it listens on 127.0.0.1 only, takes at most MAX_CONNECTIONS
connections, gives each socket a timeout, and `stop()` ends it.
"""

import hashlib
import socket
import struct
import threading

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

MAX_CONNECTIONS = 50
SOCKET_TIMEOUT = 10.0  # seconds for any one read or write
SERVER_VERSION = "8.0.36-standin"

# Capabilities: long password, found rows, long flag, connect with db,
# protocol 4.1, transactions, secure connection, multi results, plugin auth,
# connect attributes, length-encoded auth data. No CLIENT_SSL: plain TCP.
CAPABILITIES = 0x1 | 0x2 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000 | 0x100000 | 0x200000
UTF8MB4_0900_AI_CI = 255
STATUS_AUTOCOMMIT = 0x0002
COM_QUIT, COM_QUERY = 0x01, 0x03

FAST_AUTH_OK, FULL_AUTH_NEEDED, PUBLIC_KEY_REQUEST = 3, 4, b"\x02"


def _sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def caching_sha2_scramble(password: bytes, nonce: bytes) -> bytes:
    """What the client sends for `password` on the fast path."""
    first = _sha256(password)
    return bytes(a ^ b for a, b in zip(first, _sha256(_sha256(first) + nonce)))


def _lenenc_int(value: int) -> bytes:
    if value < 251:
        return bytes([value])
    if value < 1 << 16:
        return b"\xfc" + struct.pack("<H", value)
    return b"\xfd" + struct.pack("<I", value)[:3]


def _lenenc_str(data: bytes) -> bytes:
    return _lenenc_int(len(data)) + data


def _read_lenenc_int(data: bytes, at: int) -> tuple[int, int]:
    first = data[at]
    if first < 251:
        return first, at + 1
    size = {0xFC: 2, 0xFD: 3, 0xFE: 8}[first]
    return int.from_bytes(data[at + 1 : at + 1 + size], "little"), at + 1 + size


class _Session:
    """One client connection: packets with their sequence numbers."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.sequence = 0

    def read(self) -> bytes:
        header = self._exactly(4)
        length = int.from_bytes(header[:3], "little")
        self.sequence = (header[3] + 1) & 0xFF
        return self._exactly(length)

    def send(self, payload: bytes) -> None:
        self.sock.sendall(len(payload).to_bytes(3, "little") + bytes([self.sequence]) + payload)
        self.sequence = (self.sequence + 1) & 0xFF

    def ok(self, status: int) -> None:
        self.send(b"\x00" + _lenenc_int(0) + _lenenc_int(0) + struct.pack("<HH", status, 0))

    def result_set(self, rows: list[tuple[str | None, ...]], status: int) -> None:
        """A text result set of VARCHAR columns, with the EOF packets of a
        client that does not ask for their deprecation."""
        width = len(rows[0]) if rows else 1
        self.send(_lenenc_int(width))
        for column in range(width):
            name = f"c{column}".encode()
            self.send(
                _lenenc_str(b"def") + _lenenc_str(b"") * 3 + _lenenc_str(name) + _lenenc_str(b"")
                + b"\x0c" + struct.pack("<HIBHBH", UTF8MB4_0900_AI_CI, 1024, 0xFD, 0, 0, 0)
            )
        eof = b"\xfe" + struct.pack("<HH", 0, status)
        self.send(eof)
        for row in rows:
            self.send(b"".join(b"\xfb" if value is None else _lenenc_str(str(value).encode()) for value in row))
        self.send(eof)

    def error(self, number: int, message: str, state: str = "HY000") -> None:
        self.send(b"\xff" + struct.pack("<H", number) + b"#" + state.encode() + message.encode())

    def _exactly(self, size: int) -> bytes:
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise ConnectionError("the client went away")
            data += chunk
        return data


class MySQL8StandIn:
    def __init__(self, user="app", password="pw", plugin="caching_sha2_password", errors=(), answers=None,
                 restart_after_logins=None):
        self.user = user
        self.password = password.encode()
        self.plugin = plugin
        self.errors = [list(rule) for rule in errors]
        self.answers = dict(answers or {})
        self.restart_after_logins = restart_after_logins
        self.cached = False  # whether a full authentication has cached the password
        self.statements: list[tuple[int, str]] = []
        self.logins: list[str] = []  # "fast", "full", "refused", per login
        self._key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self._stopping = threading.Event()
        self._threads: list[threading.Thread] = []
        self._lock = threading.Lock()
        self.port = self._listener.getsockname()[1]

    # --- the server's life ---------------------------------------------------

    def start(self) -> "MySQL8StandIn":
        thread = threading.Thread(target=self._accept, name="mysql8-standin", daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def stop(self) -> None:
        self._stopping.set()
        for thread in list(self._threads):
            thread.join(SOCKET_TIMEOUT)
        self._listener.close()

    def forget_passwords(self) -> None:
        """As a server restart or FLUSH PRIVILEGES: the next login needs a
        full authentication."""
        self.cached = False

    def _accept(self) -> None:
        for number in range(1, MAX_CONNECTIONS + 1):
            while not self._stopping.is_set():
                try:
                    sock, _ = self._listener.accept()
                    break
                except TimeoutError:
                    continue
            else:
                return
            sock.settimeout(SOCKET_TIMEOUT)
            thread = threading.Thread(target=self._serve, args=(sock, number), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _serve(self, sock: socket.socket, number: int) -> None:
        with sock:
            session = _Session(sock)
            try:
                if self._log_in(session, number):
                    self._commands(session, number)
            except (ConnectionError, OSError):
                pass

    # --- the login -------------------------------------------------------------

    def _greeting(self, nonce: bytes, number: int) -> bytes:
        return (
            b"\x0a" + SERVER_VERSION.encode() + b"\x00" + struct.pack("<I", number) + nonce[:8] + b"\x00"
            + struct.pack("<HBHH", CAPABILITIES & 0xFFFF, UTF8MB4_0900_AI_CI, STATUS_AUTOCOMMIT, CAPABILITIES >> 16)
            + bytes([len(nonce) + 1]) + b"\x00" * 10 + nonce[8:] + b"\x00" + self.plugin.encode() + b"\x00"
        )

    def _log_in(self, session: _Session, number: int) -> bool:
        nonce = bytes(byte % 94 + 33 for byte in hashlib.sha256(struct.pack("<I", number)).digest()[:20])
        session.send(self._greeting(nonce, number))
        user, response = self._handshake_response(session.read())
        if self.plugin != "caching_sha2_password":
            # The client named a method this server does not take: switch.
            session.send(b"\xfe" + self.plugin.encode() + b"\x00" + nonce + b"\x00")
            session.read()
            return self._refuse(session, user, "refused")
        if user != self.user:
            return self._refuse(session, user, "refused")
        if not self.password:
            return self._accept_login(session, "fast" if not response else "refused")
        if self.cached:
            right = response == caching_sha2_scramble(self.password, nonce)
            session.send(bytes([1, FAST_AUTH_OK]))
            return self._accept_login(session, "fast") if right else self._refuse(session, user, "refused")
        session.send(bytes([1, FULL_AUTH_NEEDED]))
        request = session.read()
        if request != PUBLIC_KEY_REQUEST:
            return self._refuse(session, user, "refused")
        public = self._key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
        )
        session.send(b"\x01" + public)
        sealed = session.read()
        plain = self._key.decrypt(
            sealed, padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
        )
        password = bytes(a ^ nonce[i % len(nonce)] for i, a in enumerate(plain))
        if password != self.password + b"\x00":
            return self._refuse(session, user, "refused")
        self.cached = True
        return self._accept_login(session, "full")

    @staticmethod
    def _handshake_response(payload: bytes) -> tuple[str, bytes]:
        capabilities = struct.unpack_from("<I", payload)[0]
        at = 32
        end = payload.index(b"\x00", at)
        user = payload[at:end].decode()
        at = end + 1
        if capabilities & 0x200000:
            size, at = _read_lenenc_int(payload, at)
        else:
            size, at = payload[at], at + 1
        return user, payload[at : at + size]

    def _accept_login(self, session: _Session, how: str) -> bool:
        if how == "refused":
            return self._refuse(session, self.user, how)
        self.logins.append(how)
        if len(self.logins) == self.restart_after_logins:
            self.forget_passwords()
        session.ok(STATUS_AUTOCOMMIT)
        return True

    def _refuse(self, session: _Session, user: str, how: str) -> bool:
        self.logins.append(how)
        session.error(1045, f"Access denied for user '{user}'@'127.0.0.1' (using password: YES)", "28000")
        return False

    # --- statements ------------------------------------------------------------

    def _commands(self, session: _Session, number: int) -> None:
        status = STATUS_AUTOCOMMIT
        while not self._stopping.is_set():
            packet = session.read()
            if not packet or packet[0] == COM_QUIT:
                return
            if packet[0] != COM_QUERY:
                session.ok(status)
                continue
            sql = packet[1:].decode(errors="replace")
            with self._lock:
                self.statements.append((number, sql))
                rule = next((r for r in self.errors if r[3] > 0 and sql.upper().startswith(r[0].upper())), None)
                if rule:
                    rule[3] -= 1
            if rule:
                session.error(rule[1], rule[2])
                continue
            rows = next((rows for start, rows in self.answers.items() if sql.startswith(start)), None)
            if rows is not None:
                session.result_set(rows, status)
                continue
            upper = sql.strip().upper().replace(" ", "")
            if upper == "SETAUTOCOMMIT=0":
                status &= ~STATUS_AUTOCOMMIT
            elif upper == "SETAUTOCOMMIT=1":
                status |= STATUS_AUTOCOMMIT
            session.ok(status)
