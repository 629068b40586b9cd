"""Delays packets the way a slow network does, for a kernel without netem:
`python nfqueue_delay.py QUEUE LOW HIGH`, run in the router's namespace.

An iptables rule there sends packets to the NFQUEUE queue QUEUE (`-j NFQUEUE
--queue-num QUEUE`). This reader binds that queue over a netfilter netlink socket and
holds each packet for a delay drawn uniformly from LOW to HIGH seconds, then accepts
it. Verdicts go out in the order the delays end, each naming its packet, so jitter
reorders packets as it would on a real path. Loss is left to the router's own rules
(a `statistic` drop placed before the NFQUEUE rule).

The rule has no --queue-bypass: while no reader is bound the kernel drops what the
rule queues, so a reader that dies never lets packets through undelayed.

Prints `ready` once bound. On SIGTERM it accepts what it still holds at once, prints
`delayed N late MS dropped-in-kernel K` (N packets, the latest verdict MS after its
packet's due time, K packets the kernel dropped because the queue or the socket was
full) and exits. Standard library only: the messages are those of
linux/netfilter/nfnetlink_queue.h.
"""

from __future__ import annotations

import errno
import heapq
import os
import random
import select
import signal
import socket
import struct
import sys
import time

NETLINK_NETFILTER = 12
NFNL_SUBSYS_QUEUE = 3
NFQNL_MSG_PACKET, NFQNL_MSG_VERDICT, NFQNL_MSG_CONFIG = 0, 1, 2
NFQA_PACKET_HDR, NFQA_VERDICT_HDR = 1, 2
NFQA_CFG_CMD, NFQA_CFG_PARAMS, NFQA_CFG_QUEUE_MAXLEN, NFQA_CFG_MASK, NFQA_CFG_FLAGS = 1, 2, 3, 4, 5
NFQNL_CFG_CMD_BIND, NFQNL_CFG_CMD_UNBIND = 1, 2
NFQNL_COPY_META = 1
NFQA_CFG_F_GSO = 1 << 2  # whole GSO packets, not the kernel's segments of them
NLM_F_REQUEST, NLM_F_ACK = 1, 4
NLMSG_ERROR, NLMSG_DONE = 2, 3
NF_ACCEPT = 1
NLA_TYPE_MASK = ~((1 << 15) | (1 << 14)) & 0xFFFF
SOL_NETLINK, NETLINK_NO_ENOBUFS = 270, 5
SO_RCVBUFFORCE = 33
QUEUE_MAXLEN = 8192


def attribute(kind: int, data: bytes) -> bytes:
    body = struct.pack("=HH", 4 + len(data), kind) + data
    return body + b"\0" * (-len(body) % 4)


def attributes(data: bytes, offset: int) -> dict[int, bytes]:
    found = {}
    while offset + 4 <= len(data):
        length, kind = struct.unpack_from("=HH", data, offset)
        if length < 4:
            break
        found[kind & NLA_TYPE_MASK] = data[offset + 4 : offset + length]
        offset += (length + 3) & ~3
    return found


class Queue:
    def __init__(self, number: int):
        self.number = number
        self.seq = 0
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
        self.sock.bind((0, 0))
        # Room for every packet the queue holds: a full buffer is a packet the kernel drops.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        self.sock.setsockopt(SOL_NETLINK, NETLINK_NO_ENOBUFS, 1)

    def message(self, kind: int, body: bytes, flags: int = 0) -> bytes:
        self.seq += 1
        header = struct.pack("=BBH", socket.AF_UNSPEC, 0, socket.htons(self.number))
        payload = header + body
        return (
            struct.pack(
                "=IHHII",
                16 + len(payload),
                (NFNL_SUBSYS_QUEUE << 8) | kind,
                NLM_F_REQUEST | flags,
                self.seq,
                0,
            )
            + payload
        )

    def configure(self, *attrs: bytes) -> None:
        """Sends one configuration request and waits for the kernel's answer."""
        self.sock.send(self.message(NFQNL_MSG_CONFIG, b"".join(attrs), NLM_F_ACK))
        data = self.sock.recv(65536)
        length, kind = struct.unpack_from("=IH", data)
        if kind == NLMSG_ERROR:
            (code,) = struct.unpack_from("=i", data, 16)
            if code:
                raise OSError(-code, f"binding queue {self.number}: {os.strerror(-code)}")

    def bind(self) -> None:
        self.configure(attribute(NFQA_CFG_CMD, struct.pack("!BxH", NFQNL_CFG_CMD_BIND, 0)))
        self.configure(
            attribute(NFQA_CFG_PARAMS, struct.pack("!IB", 0, NFQNL_COPY_META)),
            attribute(NFQA_CFG_QUEUE_MAXLEN, struct.pack("!I", QUEUE_MAXLEN)),
            attribute(NFQA_CFG_MASK, struct.pack("!I", NFQA_CFG_F_GSO)),
            attribute(NFQA_CFG_FLAGS, struct.pack("!I", NFQA_CFG_F_GSO)),
        )
        self.sock.setblocking(False)

    def packets(self) -> list[int]:
        """The ids of the packets queued since the last call."""
        ids = []
        while True:
            try:
                data = self.sock.recv(1 << 16)
            except BlockingIOError:
                return ids
            offset = 0
            while offset + 16 <= len(data):
                length, kind = struct.unpack_from("=IH", data, offset)
                if length < 16:
                    break
                if kind == (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET:
                    header = attributes(data[offset : offset + length], 20).get(NFQA_PACKET_HDR)
                    if header:
                        ids.append(struct.unpack_from("!I", header)[0])
                elif kind == NLMSG_ERROR:
                    (code,) = struct.unpack_from("=i", data, offset + 16)
                    if code:
                        print(f"verdict refused: {os.strerror(-code)}", file=sys.stderr)
                offset += (length + 3) & ~3

    def accept(self, ids: list[int]) -> None:
        """One datagram of verdicts: netlink takes several messages in one send."""
        for start in range(0, len(ids), 256):
            batch = b"".join(
                self.message(
                    NFQNL_MSG_VERDICT, attribute(NFQA_VERDICT_HDR, struct.pack("!II", NF_ACCEPT, i))
                )
                for i in ids[start : start + 256]
            )
            while True:
                try:
                    self.sock.send(batch)
                    break
                except OSError as error:  # the send buffer is full for a moment
                    if error.errno not in (errno.EAGAIN, errno.ENOBUFS):
                        raise
                    select.select([], [self.sock], [], 0.01)

    def kernel_drops(self) -> int:
        """Packets the kernel dropped for this queue: the queue full, or the socket."""
        try:
            with open("/proc/net/netfilter/nfnetlink_queue") as table:
                for line in table:
                    fields = line.split()
                    if fields and int(fields[0]) == self.number:
                        return int(fields[5]) + int(fields[6])
        except OSError:
            pass
        return 0


def main() -> None:
    number, low, high = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    queue = Queue(number)
    queue.bind()

    # The signal only wakes the loop, which ends after a whole pass: no verdict is half sent.
    wake, woken = socket.socketpair()
    wake.setblocking(False)
    signal.set_wakeup_fd(wake.fileno(), warn_on_full_buffer=False)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: None)
    held: list[tuple[float, int]] = []  # (due, packet id), soonest first
    delayed = 0
    late = 0.0
    print("ready", flush=True)
    while True:
        wait = max(0.0, held[0][0] - time.monotonic()) if held else None
        ready = select.select([queue.sock, woken], [], [], wait)[0]
        now = time.monotonic()
        for packet in queue.packets():
            heapq.heappush(held, (now + random.uniform(low, high), packet))
        due = []
        while held and held[0][0] <= now:
            at, packet = heapq.heappop(held)
            late = max(late, now - at)
            due.append(packet)
        if due:
            queue.accept(due)
            delayed += len(due)
        if woken in ready:
            break
    queue.accept([packet for _, packet in held])
    delayed += len(held)
    print(
        f"delayed {delayed} late {late * 1000:.1f} dropped-in-kernel {queue.kernel_drops()}",
        flush=True,
    )


if __name__ == "__main__":
    main()
