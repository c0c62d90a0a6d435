"""Private database servers that the fault tests kill, stop and restart.

Each server runs as a child process of the test run, on a free loopback port
of its own, and every signal goes to that child's pid: the shared servers
are never touched.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pymysql

ROOT = Path(__file__).resolve().parents[2]
START_LIMIT = 30.0  # seconds for a server to answer after its start
STOP_LIMIT = 20.0  # seconds for a clean shutdown before it is killed

# Small and quick: a few MB of buffer pool and redo log, no name lookups
# (connections come from 127.0.0.1 only), synchronous I/O that works in any
# container. Durability settings stay at their defaults, so a committed row
# survives SIGKILL.
MARIADB_SIZING = [
    "--innodb-buffer-pool-size=16M",
    "--innodb-log-file-size=4M",
    "--innodb-use-native-aio=0",
    "--skip-name-resolve",
]


PR_SET_PDEATHSIG = 1


def die_with_parent() -> None:
    # Runs in the child before exec: the kernel kills the server when the
    # test run dies, so that no server outlives a crashed run.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def listening_socket_inodes(port: int) -> set[str]:
    """The inodes of the sockets listening on `port` on any address."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                inodes.add(inode)
    return inodes


def socket_inodes_of(pid: int) -> set[str]:
    inodes = set()
    fd_dir = Path(f"/proc/{pid}/fd")
    try:
        links = [os.readlink(fd) for fd in fd_dir.iterdir()]
    except OSError:
        return inodes
    for link in links:
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    return inodes


def thread_states(pid: int) -> list[str]:
    """The state letter of every thread of process `pid` (see proc(5))."""
    states = []
    for stat in Path(f"/proc/{pid}/task").glob("*/stat"):
        try:
            text = stat.read_text()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        # The command name is in parentheses and may hold spaces: the state
        # is the first field after the last ")".
        states.append(text[text.rindex(")") + 2])
    return states


def all_threads_stopped(pid: int) -> bool:
    states = thread_states(pid)
    return bool(states) and all(state in "tT" for state in states)


def find_program(name: str) -> str:
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin")
    if path is None:
        raise RuntimeError(f"{name} is not installed (Debian package mariadb-server)")
    return path


def run_as_root_flags() -> list[str]:
    # mariadbd refuses to run as root unless told to.
    return ["--user=root"] if os.geteuid() == 0 else []


def log_tail(path: Path, lines: int = 20) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return "(no log)"


class ServerProcess:
    """A server started by this process and addressed only by its own pid."""

    def __init__(self, name: str, port: int, log: Path):
        self.name = name
        self.port = port
        self.log = log
        self.process: subprocess.Popen | None = None

    def command(self) -> list[str]:
        raise NotImplementedError

    def answers(self) -> bool:
        raise NotImplementedError

    def start(self) -> None:
        """Starts the server and waits until it answers."""
        assert self.process is None, f"{self.name} is already running"
        with self.log.open("a") as log:
            self.process = subprocess.Popen(
                self.command(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                preexec_fn=die_with_parent,
            )
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.process = None
                raise RuntimeError(
                    f"{self.name} exited at start:\n{log_tail(self.log)}"
                )
            # Another process may have taken the port between choosing it and
            # the start; its server must not pass for this one.
            if self.owns_port() and self.answers():
                return
            time.sleep(0.05)
        self.shutdown()
        raise RuntimeError(
            f"{self.name} did not answer within {START_LIMIT} s:\n{log_tail(self.log)}"
        )

    def owns_port(self) -> bool:
        """True when this server's own process listens on its port."""
        listening = listening_socket_inodes(self.port)
        return bool(listening & socket_inodes_of(self.process.pid))

    def kill(self) -> None:
        """SIGKILL, and reap the process."""
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(STOP_LIMIT)
        self.process = None

    def pause(self) -> None:
        """SIGSTOP, and wait until every thread of the server has stopped:
        the signal is delivered to each thread on its own, and one still
        running could answer a query after `pause` returned."""
        self.process.send_signal(signal.SIGSTOP)
        deadline = time.monotonic() + STOP_LIMIT
        while not all_threads_stopped(self.process.pid):
            if time.monotonic() > deadline:
                raise RuntimeError(
                    f"{self.name}: threads still running {STOP_LIMIT} s after SIGSTOP"
                )
            time.sleep(0.005)

    def resume(self) -> None:
        self.process.send_signal(signal.SIGCONT)

    def shutdown(self) -> None:
        """Ends the server if it runs: SIGTERM, then SIGKILL after a while."""
        if self.process is None:
            return
        self.resume()  # a stopped process would not act on SIGTERM
        self.process.terminate()
        try:
            self.process.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(STOP_LIMIT)
        self.process = None


class PrivateMariaDB(ServerProcess):
    """A mariadbd of its own on a data directory made by `initialise`."""

    def __init__(self, datadir: Path, rundir: Path):
        super().__init__("private mariadbd", free_port(), rundir / "mariadbd.log")
        self.datadir = datadir
        self.rundir = rundir

    @staticmethod
    def initialise(datadir: Path, log: Path) -> None:
        """A fresh data directory where root logs in without a password."""
        command = [
            find_program("mariadb-install-db"),
            "--no-defaults",
            f"--datadir={datadir}",
            "--auth-root-authentication-method=normal",
            "--skip-test-db",
            *run_as_root_flags(),
            *MARIADB_SIZING,
        ]
        with log.open("a") as out:
            done = subprocess.run(
                command, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                timeout=120, check=False,
            )
        if done.returncode != 0:
            raise RuntimeError(f"mariadb-install-db failed:\n{log_tail(log)}")

    @property
    def params(self) -> dict:
        return {"host": "127.0.0.1", "port": self.port, "user": "root", "password": ""}

    def command(self) -> list[str]:
        return [
            find_program("mariadbd"),
            "--no-defaults",  # must come first
            f"--datadir={self.datadir}",
            f"--port={self.port}",
            f"--socket={self.rundir / 'mariadbd.sock'}",
            f"--pid-file={self.rundir / 'mariadbd.pid'}",
            "--bind-address=127.0.0.1",
            *run_as_root_flags(),
            *MARIADB_SIZING,
        ]

    def answers(self) -> bool:
        try:
            pymysql.connect(connect_timeout=1, read_timeout=1, **self.params).close()
        except pymysql.MySQLError:
            return False
        return True

    def admin(self) -> pymysql.Connection:
        """A connection of the test's own, beside the store's."""
        return pymysql.connect(
            autocommit=True, connect_timeout=5, read_timeout=10, write_timeout=10,
            **self.params,
        )


class PrivateJongodb(ServerProcess):
    """The in-memory MongoDB-compatible test server, on a port of its own."""

    def __init__(self, program: str, rundir: Path):
        super().__init__("private jongodb", free_port(), rundir / "jongodb.log")
        self.program = program

    @staticmethod
    def install() -> str:
        """The server's program, installed by the project's script if missing."""
        done = subprocess.run(
            ["bash", "-c", 'source scripts/services.sh && install_jongodb >&2 && echo "$JONGODB_BIN"'],
            cwd=ROOT, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=300, check=False,
        )
        if done.returncode != 0:
            raise RuntimeError(f"installing jongodb failed:\n{done.stderr}")
        return done.stdout.strip()

    @property
    def uri(self) -> str:
        return f"mongodb://127.0.0.1:{self.port}/"

    def command(self) -> list[str]:
        return [self.program, "--host=127.0.0.1", f"--port={self.port}"]

    def answers(self) -> bool:
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            return False
        return True
