"""A private MariaDB with TLS, on certificates made for the run: a CA, a
server certificate it signs for 127.0.0.1, and a second CA that signed
nothing (the wrong CA). One server per test module; it is stopped by its
own pid when the module ends."""

import shutil
import subprocess
from pathlib import Path

import pytest

from faults.servers import PrivateMariaDB

SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
"""


def openssl(*args: str, cwd: Path) -> None:
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, check=False)
    if done.returncode != 0:
        pytest.fail(f"openssl {args[0]} failed: {done.stderr}", pytrace=False)


def make_ca(directory: Path, name: str) -> None:
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", "-subj", f"/CN=ridadov test {name}",
            "-addext", "basicConstraints = critical, CA:TRUE", "-addext", "keyUsage = critical, keyCertSign, cRLSign",
            cwd=directory)


class Certificates:
    def __init__(self, directory: Path):
        self.directory = directory
        self.ca = directory / "ca.pem"
        self.wrong_ca = directory / "wrong-ca.pem"
        self.server_cert = directory / "server.pem"
        self.server_key = directory / "server.key"


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.fail("the openssl command is missing (Debian package openssl)", pytrace=False)
    directory = tmp_path_factory.mktemp("tls")
    make_ca(directory, "ca")
    make_ca(directory, "wrong-ca")
    (directory / "server.ext").write_text(SERVER_EXTENSIONS)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1", cwd=directory)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-sha256", "-days", "2", "-extfile", "server.ext", "-out", "server.pem", cwd=directory)
    return Certificates(directory)


class TlsMariaDB(PrivateMariaDB):
    """The private mariadbd, with TLS on the certificates of the run."""

    def __init__(self, datadir: Path, rundir: Path, certificates: Certificates):
        super().__init__(datadir, rundir)
        self.certificates = certificates

    def command(self) -> list[str]:
        return [
            *super().command(),
            f"--ssl-ca={self.certificates.ca}",
            f"--ssl-cert={self.certificates.server_cert}",
            f"--ssl-key={self.certificates.server_key}",
        ]


@pytest.fixture(scope="session")
def tls_datadir(tmp_path_factory):
    base = tmp_path_factory.mktemp("tls-mariadb")
    datadir = base / "data"
    try:
        PrivateMariaDB.initialise(datadir, base / "install.log")
    except RuntimeError as exc:
        pytest.fail(str(exc), pytrace=False)
    yield datadir
    shutil.rmtree(datadir, ignore_errors=True)


@pytest.fixture(scope="module")
def tls_server(tls_datadir, certificates, tmp_path_factory):
    server = TlsMariaDB(tls_datadir, tmp_path_factory.mktemp("tls-run"), certificates)
    try:
        server.start()
    except RuntimeError as exc:
        pytest.fail(str(exc), pytrace=False)
    try:
        yield server
    finally:
        server.shutdown()
