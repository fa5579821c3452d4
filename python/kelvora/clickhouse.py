"""ClickHouse clients: the embedded engine (chDB) and servers over HTTP, one contract for both.

``connect(dsn)`` gives a client whose ``execute(query, params=None)`` binds ``%(name)s``
placeholders as ClickHouse literals (``%%`` is a percent sign) and answers a list of tuples of
Python values of the column types (``[]`` for statements without rows):

- ``"chdb:"`` (or ``"chdb::memory:"``): the embedded engine in memory;
  ``"chdb:<path>"``: the embedded engine on a data directory. One engine per process: the client
  of a path is shared, and a second path is refused. Mutations (``ALTER TABLE ... UPDATE/DELETE``)
  are applied before ``execute`` returns.
- ``"http://user:password@host:port/database"``: a ClickHouse server through its HTTP interface
  (``https://`` too). On a server, mutations run in the background unless the server supports
  ``mutations_sync``, which is then asked for.

Hosts that prefer the native protocol can pass a clickhouse-driver ``Client`` to the routers and
backends instead: its ``execute(query, params)`` has the same contract.
"""

from __future__ import annotations

import atexit
import base64
import http.client
import threading
import urllib.parse
import zoneinfo
from typing import IO, Any

from kelvora import _clickhouse

__all__ = ["Client", "ClickHouseError", "connect"]

_MEMORY = ":memory:"


class ClickHouseError(Exception):
    """A statement the engine or server refused; the text is the engine's own message.

    Not a RuntimeError: callers that give RuntimeError a meaning of their own (the config router
    answers 404 for a version the store cannot restore) must not mistake a database failure for it.
    """


class _Embedded:
    """The process's chDB engine on one data directory; statements run one at a time."""

    format = "RowBinaryWithNamesAndTypes"

    def __init__(self, path: str):
        from chdb import session

        self.path = path
        self._lock = threading.Lock()
        self._directory_lock = None if path == _MEMORY else _lock_directory(path)
        try:
            self._session = session.Session() if path == _MEMORY else session.Session(path)
        except Exception as error:
            self._release_directory()
            raise ClickHouseError(f"The embedded engine cannot open {path!r}: {error}") from None
        # Mutations are applied before the statement returns, so the next one sees them.
        self.run("SET mutations_sync = 2")

    def run(self, statement: str) -> bytes:
        with self._lock:
            try:
                result = self._session.query(statement, self.format)
            except Exception as error:
                raise ClickHouseError(str(error)) from None
            data: bytes = result.bytes()
            return data

    def close(self) -> None:
        with self._lock:
            self._session.close()
            self._release_directory()

    def _release_directory(self) -> None:
        if self._directory_lock is not None:
            self._directory_lock.close()
            self._directory_lock = None


def _lock_directory(path: str) -> IO[str]:
    """An exclusive lock on the data directory, so that a second process is refused clearly."""
    import fcntl
    import os

    os.makedirs(path, exist_ok=True)
    handle = open(os.path.join(path, ".kelvora.lock"), "a")  # noqa: SIM115 - held while open
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        handle.close()
        raise ClickHouseError(f"The data directory {path!r} is in use by another process") from None
    return handle


class _Server:
    """A ClickHouse server's HTTP interface; one keep-alive connection per thread."""

    def __init__(self, url: urllib.parse.SplitResult):
        self._https = url.scheme == "https"
        self._host = url.hostname or "127.0.0.1"
        self._port = url.port or (8443 if self._https else 8123)
        database = url.path.strip("/") or "default"
        user = urllib.parse.unquote(url.username or "default")
        password = urllib.parse.unquote(url.password or "")
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        self._headers = {"Authorization": "Basic " + token, "Content-Type": "text/plain"}
        # The whole statement runs before the answer is sent, so a failure is never appended to
        # rows already streamed.
        self._settings = {"database": database, "wait_end_of_query": "1"}
        self._local = threading.local()
        self._connections: list[http.client.HTTPConnection] = []
        self._connections_lock = threading.Lock()
        version = self._post("SELECT version()", "TabSeparated").decode().strip()
        major = int(version.split(".")[0])
        # RowBinaryWithNamesAndTypes and mutations_sync arrived in later server versions; the
        # text format is read by every version.
        self.format = (
            "RowBinaryWithNamesAndTypes" if major >= 21 else "TabSeparatedWithNamesAndTypes"
        )
        if major >= 21:
            self._settings["mutations_sync"] = "2"

    def _connection(self) -> http.client.HTTPConnection:
        connection = getattr(self._local, "connection", None)
        if connection is None:
            kind = http.client.HTTPSConnection if self._https else http.client.HTTPConnection
            connection = kind(self._host, self._port, timeout=300)
            self._local.connection = connection
            with self._connections_lock:
                self._connections.append(connection)
        return connection

    def _post(self, statement: str, answer_format: str) -> bytes:
        query = urllib.parse.urlencode({**self._settings, "default_format": answer_format})
        body = statement.encode("utf-8", "surrogatepass")
        for attempt in range(2):
            connection = self._connection()
            try:
                connection.request("POST", "/?" + query, body=body, headers=self._headers)
                response = connection.getresponse()
                data = response.read()
            except (http.client.HTTPException, ConnectionError):
                # A keep-alive connection the server closed: reconnect once.
                self._forget(connection)
                if attempt:
                    raise
                continue
            if response.status != 200:
                raise ClickHouseError(data.decode("utf-8", "replace").strip())
            return data
        raise AssertionError("unreachable")

    def _forget(self, connection: http.client.HTTPConnection) -> None:
        connection.close()
        self._local.connection = None
        with self._connections_lock:
            if connection in self._connections:
                self._connections.remove(connection)

    def run(self, statement: str) -> bytes:
        return self._post(statement, self.format)

    def close(self) -> None:
        # Every thread's connection, not only the caller's.
        with self._connections_lock:
            connections, self._connections = self._connections, []
        for connection in connections:
            connection.close()


class Client:
    """A ClickHouse client with ``execute(query, params=None)``; safe to share between threads."""

    def __init__(self, dsn: str, transport: _Embedded | _Server):
        self.dsn = dsn
        self._transport = transport
        self._decode = (
            _clickhouse.decode_row_binary
            if transport.format == "RowBinaryWithNamesAndTypes"
            else _clickhouse.decode_tab_separated
        )
        name = self._decode(transport.run("SELECT timezone()"))[0][0]
        self.timezone = None if name in ("UTC", "Etc/UTC") else zoneinfo.ZoneInfo(name)

    @property
    def process_local(self) -> bool:
        """True when no other process can reach this client's engine: the embedded engine, one per
        process and data directory. A server is shared with whoever else connects to it."""
        return isinstance(self._transport, _Embedded)

    @property
    def engine_path(self) -> str | None:
        """The embedded engine's data directory (":memory:" in memory); None for a server."""
        return self._transport.path if isinstance(self._transport, _Embedded) else None

    def execute(self, query: str, params: dict[str, Any] | None = None) -> list[tuple[Any, ...]]:
        """Run one statement; ``params`` fill its ``%(name)s`` placeholders as literals."""
        statement = _clickhouse.bind(query, params, self.timezone)
        return self._decode(self._transport.run(statement), self.timezone)

    def close(self) -> None:
        """Release the connection (HTTP) or the engine (embedded: the process may open another)."""
        self._transport.close()
        if isinstance(self._transport, _Embedded):
            with _engine_lock:
                if _engine is not None and _engine[1] is self:
                    _set_engine(None)

    def __repr__(self) -> str:
        return f"<kelvora.clickhouse.Client {self.dsn!r}>"


_engine_lock = threading.Lock()
_engine: tuple[str, Client] | None = None


def _set_engine(engine: tuple[str, Client] | None) -> None:
    global _engine
    _engine = engine


def connect(dsn: str = "chdb:") -> Client:
    """A client for ``dsn``: ``"chdb:"``, ``"chdb:<path>"`` or ``"http(s)://user:pw@host:port/db"``."""
    if not isinstance(dsn, str):
        raise TypeError(f"dsn must be a str, not {type(dsn).__name__}")
    if dsn.startswith("chdb:"):
        return _embedded(dsn[len("chdb:") :] or _MEMORY)
    url = urllib.parse.urlsplit(dsn)
    if url.scheme in ("http", "https") and url.hostname:
        return Client(dsn, _Server(url))
    raise ValueError(
        f"Unsupported ClickHouse DSN {dsn!r}: use 'chdb:', 'chdb:<path>' or "
        "'http://user:password@host:port/database'"
    )


def _embedded(path: str) -> Client:
    import os

    if path != _MEMORY:
        path = os.path.abspath(path)
    with _engine_lock:
        if _engine is not None:
            open_path, client = _engine
            if open_path == path:
                return client
            raise ClickHouseError(
                f"The embedded ClickHouse engine is already open on {open_path!r}; "
                f"a process can open one data directory, so {path!r} cannot be opened"
            )
        client = Client("chdb:" + path, _Embedded(path))
        _set_engine((path, client))
        # The engine is closed before the interpreter finalises, not torn down by it.
        atexit.register(_close_engine_at_exit, client)
        return client


def _close_engine_at_exit(client: Client) -> None:
    if _engine is not None and _engine[1] is client:
        client.close()
