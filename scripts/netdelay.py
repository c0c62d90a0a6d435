"""A user-space delay line for packets, on a netfilter queue: every packet
that an iptables rule sends to the queue is let through DELAY ms after it
arrived, in its order. The kit uses it inside each node's network namespace
of scripts/cluster.sh to delay the traffic between nodes, where the kernel
has no netem.

    python3 netdelay.py --queue N --delay-ms MS [--ready FILE]

Standard library only: it speaks nfnetlink_queue over a netlink socket. It
asks only for the packets' metadata (their ids), never their contents, and
lets them through with batch verdicts: one verdict accepts every packet
queued up to an id, so a lost notification never strands a packet. The
queue is configured to fail open (a full queue lets packets pass), and the
iptables rule should carry --queue-bypass, so that packets pass while no
delayer listens. On SIGTERM or SIGINT every packet still held is let
through before the delayer exits.
"""

import argparse
import collections
import errno
import os
import select
import signal
import socket
import struct
import sys
import time

NETLINK_NETFILTER = 12
SOL_NETLINK = 270
NETLINK_NO_ENOBUFS = 5
NLM_F_REQUEST = 0x1
NLM_F_ACK = 0x4
NLMSG_ERROR = 0x2
NFNL_SUBSYS_QUEUE = 3
NFQNL_MSG_PACKET = 0
NFQNL_MSG_CONFIG = 2
NFQNL_MSG_VERDICT_BATCH = 3
NFQA_PACKET_HDR = 1
NFQA_VERDICT_HDR = 2
NFQA_CFG_CMD = 1
NFQA_CFG_PARAMS = 2
NFQA_CFG_QUEUE_MAXLEN = 3
NFQA_CFG_MASK = 4
NFQA_CFG_FLAGS = 5
NFQNL_CFG_CMD_BIND = 1
NFQNL_COPY_META = 1
NFQA_CFG_F_FAIL_OPEN = 0x1
NFQA_CFG_F_GSO = 0x4
NF_ACCEPT = 1
QUEUE_LENGTH = 20000
RECEIVE_BUFFER = 8 << 20

NLMSG_HEADER = struct.Struct("=IHHII")  # length, type, flags, sequence, port id
NFGEN_HEADER = struct.Struct("!BBH")  # family, version, queue number (big-endian)
ATTRIBUTE_HEADER = struct.Struct("=HH")  # length, type


def attribute(kind: int, data: bytes) -> bytes:
    length = ATTRIBUTE_HEADER.size + len(data)
    return ATTRIBUTE_HEADER.pack(length, kind) + data + b"\0" * (-length % 4)


def attributes(data: bytes):
    """(type, payload) of each netlink attribute in `data`."""
    offset = 0
    while offset + ATTRIBUTE_HEADER.size <= len(data):
        length, kind = ATTRIBUTE_HEADER.unpack_from(data, offset)
        if length < ATTRIBUTE_HEADER.size:
            return
        yield kind & 0x3FFF, data[offset + ATTRIBUTE_HEADER.size: offset + length]
        offset += (length + 3) & ~3


class Queue:
    def __init__(self, number: int):
        self.number = number
        self.sequence = 0
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
        self.sock.setsockopt(socket.SOL_SOCKET, 33, RECEIVE_BUFFER)  # SO_RCVBUFFORCE (root)
        self.sock.setsockopt(SOL_NETLINK, NETLINK_NO_ENOBUFS, 1)
        self.sock.bind((0, 0))

    def send(self, message_type: int, attrs: bytes, flags: int = NLM_F_REQUEST) -> int:
        self.sequence += 1
        payload = NFGEN_HEADER.pack(socket.AF_UNSPEC, 0, self.number) + attrs
        header = NLMSG_HEADER.pack(NLMSG_HEADER.size + len(payload), (NFNL_SUBSYS_QUEUE << 8) | message_type,
                                   flags, self.sequence, 0)
        self.sock.send(header + payload)
        return self.sequence

    def configure(self, attrs: bytes) -> None:
        """One configuration message, acknowledged by the kernel."""
        sequence = self.send(NFQNL_MSG_CONFIG, attrs, NLM_F_REQUEST | NLM_F_ACK)
        while True:
            data = self.sock.recv(65536)
            for message_type, message_sequence, body in self.messages(data):
                if message_type == NLMSG_ERROR and message_sequence == sequence:
                    code = struct.unpack_from("=i", body)[0]
                    if code:
                        raise OSError(-code, f"netfilter queue {self.number}: {os.strerror(-code)}")
                    return

    def bind(self) -> None:
        self.configure(attribute(NFQA_CFG_CMD, struct.pack("!BxH", NFQNL_CFG_CMD_BIND, socket.AF_UNSPEC)))
        self.configure(attribute(NFQA_CFG_PARAMS, struct.pack("!IB", 0, NFQNL_COPY_META)))
        self.configure(attribute(NFQA_CFG_QUEUE_MAXLEN, struct.pack("!I", QUEUE_LENGTH)))
        flags = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO
        self.configure(attribute(NFQA_CFG_MASK, struct.pack("!I", flags))
                       + attribute(NFQA_CFG_FLAGS, struct.pack("!I", flags)))

    @staticmethod
    def messages(data: bytes):
        """(type, sequence, body) of each netlink message in `data`."""
        offset = 0
        while offset + NLMSG_HEADER.size <= len(data):
            length, message_type, _, sequence, _ = NLMSG_HEADER.unpack_from(data, offset)
            if length < NLMSG_HEADER.size:
                return
            yield message_type, sequence, data[offset + NLMSG_HEADER.size: offset + length]
            offset += (length + 3) & ~3

    def packet_ids(self) -> list[int]:
        """The ids of the packets queued since the last call (nothing
        blocks: the socket is read only when select says so)."""
        try:
            data = self.sock.recv(RECEIVE_BUFFER)
        except OSError as exc:
            if exc.errno in (errno.ENOBUFS, errno.EAGAIN, errno.EINTR):
                return []
            raise
        ids = []
        for message_type, _, body in self.messages(data):
            if message_type != (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET:
                continue
            for kind, value in attributes(body[NFGEN_HEADER.size:]):
                if kind == NFQA_PACKET_HDR:
                    ids.append(struct.unpack_from("!I", value)[0])
        return ids

    def accept_through(self, packet_id: int) -> None:
        """Lets every packet queued up to `packet_id` through."""
        self.send(NFQNL_MSG_VERDICT_BATCH, attribute(NFQA_VERDICT_HDR, struct.pack("!II", NF_ACCEPT, packet_id)))


def run(queue: Queue, delay: float) -> None:
    held: collections.deque = collections.deque()  # (due, id), in arrival order
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    newest = None
    while not stopping:
        timeout = max(0.0, held[0][0] - time.monotonic()) if held else 1.0
        try:
            readable, _, _ = select.select([queue.sock], [], [], timeout)
        except InterruptedError:
            continue
        if readable:
            arrived = time.monotonic()
            for packet_id in queue.packet_ids():
                held.append((arrived + delay, packet_id))
                newest = packet_id
        now = time.monotonic()
        due = None
        while held and held[0][0] <= now:
            due = held.popleft()[1]
        if due is not None:
            queue.accept_through(due)
    if newest is not None:
        queue.accept_through(newest)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queue", type=int, default=0)
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("--ready", help="a file written once the queue is bound")
    args = parser.parse_args()
    queue = Queue(args.queue)
    queue.bind()
    if args.ready:
        with open(args.ready, "w", encoding="utf-8") as file:
            file.write(f"{os.getpid()}\n")
    run(queue, args.delay_ms / 1000)
    return 0


if __name__ == "__main__":
    sys.exit(main())
