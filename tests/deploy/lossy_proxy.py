"""A TCP proxy on 127.0.0.1 that loses what a network can lose, on cue.

It forwards every connection to a server on 127.0.0.1. `lose_replies(marker)`: once a
request carrying `marker` has passed on a connection, whatever the server sends back
on that connection goes nowhere, so the client waits for the reply to a request the
server has carried out. The flag is raised before the request is sent on, so the
reply is lost every time, not by the luck of timing. `cut()`: nothing passes either
way, on any connection, until `heal()`; new connections are still accepted, as a
kernel would before its application reads them, and go nowhere.
"""

from __future__ import annotations

import socket
import threading
from collections.abc import Iterator
from contextlib import contextmanager


class LossyProxy:
    def __init__(self, target_port: int):
        self.target_port = target_port
        self.lost = 0  # connections whose replies were dropped by lose_replies()
        self._marker = b""
        self._times = 0
        self._cut = threading.Event()
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._threads: list[threading.Thread] = []
        self._sockets: list[socket.socket] = []

    def lose_replies(self, marker: bytes, times: int = 1) -> None:
        """Loses every reply after a request with `marker`, on `times` connections (-1: all)."""
        with self._lock:
            self._marker, self._times, self.lost = marker, times, 0

    def cut(self) -> None:
        self._cut.set()

    def heal(self) -> None:
        self._cut.clear()

    def _start(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept(self) -> None:
        while not self._closing.is_set():
            try:
                client, _ = self._listener.accept()
            except TimeoutError:
                continue
            server = socket.create_connection(("127.0.0.1", self.target_port))
            with self._lock:
                self._sockets += [client, server]
            dropping = threading.Event()
            self._start(self._requests, client, server, dropping)
            self._start(self._replies, server, client, dropping)

    def _arm(self, dropping: threading.Event) -> None:
        with self._lock:
            if self._times == -1 or self.lost < self._times:
                self.lost += 1
                dropping.set()

    def _requests(self, source, sink, dropping) -> None:
        tail = b""
        for chunk in self._chunks(source):
            if self._marker and not dropping.is_set() and self._marker in tail + chunk:
                self._arm(dropping)
            tail = chunk[-len(self._marker) :] if self._marker else b""
            if not self._cut.is_set() and not self._send(sink, chunk):
                break
        self._close(sink)

    def _replies(self, source, sink, dropping) -> None:
        for chunk in self._chunks(source):
            if dropping.is_set() or self._cut.is_set():
                continue
            if not self._send(sink, chunk):
                break
        self._close(sink)

    def _chunks(self, source: socket.socket) -> Iterator[bytes]:
        source.settimeout(0.1)
        while not self._closing.is_set():
            try:
                chunk = source.recv(65536)
            except TimeoutError:
                continue
            except OSError:
                return
            if not chunk:
                return
            yield chunk

    @staticmethod
    def _send(sink: socket.socket, chunk: bytes) -> bool:
        try:
            sink.sendall(chunk)
            return True
        except OSError:
            return False

    @staticmethod
    def _close(sock: socket.socket) -> None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self) -> None:
        self._closing.set()
        for thread in self._threads:
            thread.join(5)
        self._listener.close()
        with self._lock:
            for sock in self._sockets:
                sock.close()


@contextmanager
def lossy_proxy(target_port: int) -> Iterator[LossyProxy]:
    """A LossyProxy in front of 127.0.0.1:`target_port`, closed with all its connections."""
    proxy = LossyProxy(target_port)
    proxy._start(proxy._accept)
    try:
        yield proxy
    finally:
        proxy.close()
