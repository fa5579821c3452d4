"""ClickHouse clients: the embedded engine (chDB) and servers over HTTP, one contract for both.

``connect(dsn)`` gives a client whose ``execute(query, params=None)`` binds ``%(name)s``
placeholders as ClickHouse literals (``%%`` is a percent sign) and answers a list of rows of
Python values of the column types (``[]`` for statements without rows). A ``Row`` is a tuple that
also reads by column name: ``row[0]``, ``row["id"]``, ``dict(row)``, ``row.keys()``:

- ``"chdb:"`` (or ``"chdb::memory:"``): the embedded engine in memory;
  ``"chdb:<path>"``: the embedded engine on a data directory. One engine per process: the client
  of a path is shared, and a second path is refused. Mutations (``ALTER TABLE ... UPDATE/DELETE``)
  are applied before ``execute`` returns.
- ``"http://user:password@host:port/database"``: a ClickHouse server through its HTTP interface
  (``https://`` too), through a bounded pool of keep-alive connections. Options in the query
  string (``?read_timeout=30&pool_size=8``, see ``_Options``) set the timeouts, the statement
  time limit sent to the server, the pool, the retries of reads and compressed answers; only reads
  and inserts carrying an ``insert_deduplication_token`` the server has are ever sent twice. The
  password travels in a header and is left out of ``Client.dsn``. On a server, mutations run in
  the background unless the server supports ``mutations_sync``, which is then asked for.

Values: integers, floats (BFloat16 too), str (bytes where not UTF-8), Decimal, date, naive
datetime in the column's zone, UUID, IPv4Address/IPv6Address, lists, tuples, dicts (Map), None.
Time, Time64 and the Intervals of a fixed length (weeks down to microseconds) are timedeltas;
IntervalMonth, IntervalQuarter, IntervalYear and IntervalNanosecond their counts. The geometric
types are their tuples of two floats and lists of them, Nested the list of its rows as tuples,
SimpleAggregateFunction(f, T) a T, Variant and Dynamic the value of the type each holds, JSON
nested dicts. A type the client cannot read (AggregateFunction states) raises ClickHouseError
naming it.

Hosts that prefer the native protocol can pass a clickhouse-driver ``Client`` to the routers and
backends instead: its ``execute(query, params)`` has the same contract.
"""

from __future__ import annotations

import atexit
import base64
import dataclasses
import math
import os
import queue
import re
import threading
import urllib.parse
import zlib
import zoneinfo
from collections.abc import Mapping
from typing import IO, TYPE_CHECKING, Any

import urllib3

from kelvora import _clickhouse
from kelvora._clickhouse import Row

try:
    import zstandard

    _HAS_ZSTD = True
except ImportError:  # optional: answers then come gzip-compressed
    _HAS_ZSTD = False

if TYPE_CHECKING:
    from kelvora.cluster import Cluster

__all__ = [
    "Client",
    "Row",
    "ClickHouseConnectionError",
    "ClickHouseError",
    "ClickHouseTimeout",
    "connect",
]

_MEMORY = ":memory:"


class ClickHouseError(Exception):
    """A statement the engine or server refused; the text is the engine's own message.

    Not a RuntimeError: callers that give RuntimeError a meaning of their own (the config router
    answers 404 for a version the store cannot restore) must not mistake a database failure for it.
    """


class _Embedded:
    """The process's chDB engine on one data directory.

    The engine answers several connections at once, so reads run side by side on a few
    connections of their own, one per core at most, while every other statement runs on the
    first connection, one at a time. A statement that sets the connection's own state (SET, USE,
    temporary tables) is run there too, and from then on every statement is, so that each one
    sees the state the client's statements made."""

    format = "RowBinaryWithNamesAndTypes"
    # The engine has DateTime64, in which a datetime's fraction binds.
    datetime64 = True

    def __init__(self, path: str):
        self.path = path
        self._lock = threading.Lock()
        self._directory_lock = None if path == _MEMORY else _lock_directory(path)
        try:
            self._session = self._connect()
        except Exception as error:
            self._release_directory()
            raise ClickHouseError(f"The embedded engine cannot open {path!r}: {error}") from None
        # Mutations are applied before the statement returns, so the next one sees them.
        self._session.query("SET mutations_sync = 2")
        # Idle reader connections; None once the engine is closed, for those waiting for one.
        self._readers: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._readers_lock = threading.Lock()
        self._reader_count = 0
        self._most_readers = os.cpu_count() or 1
        self._own_state = False
        self._closed = False

    def _connect(self) -> Any:
        from chdb import session

        return session.Session() if self.path == _MEMORY else session.Session(self.path)

    def run(self, statement: str) -> bytes:
        if self._closed:
            raise ClickHouseError(f"The embedded engine on {self.path!r} is closed")
        if _SESSION_STATE.match(statement):
            self._own_state = True
        elif not self._own_state and _READ.match(statement):
            return self._read(statement)
        with self._lock:
            return self._query(self._session, statement)

    def _query(self, connection: Any, statement: str) -> bytes:
        if self._closed:
            raise ClickHouseError(f"The embedded engine on {self.path!r} is closed")
        try:
            result = connection.query(statement, self.format)
        except Exception as error:
            raise ClickHouseError(str(error)) from None
        data: bytes = result.bytes()
        return data

    def _read(self, statement: str) -> bytes:
        reader = self._reader()
        try:
            return self._query(reader, statement)
        finally:
            if self._closed:
                reader.close()
                self._readers.put(None)
            else:
                self._readers.put(reader)

    def _reader(self) -> Any:
        """An idle reader connection; a new one while fewer than one per core are open, else
        the next one another read gives back."""
        with self._readers_lock:
            opens = self._readers.empty() and self._reader_count < self._most_readers
            self._reader_count += opens
        if opens:
            try:
                return self._connect()
            except Exception as error:
                with self._readers_lock:
                    self._reader_count -= 1
                raise ClickHouseError(f"The embedded engine cannot connect: {error}") from None
        reader = self._readers.get()
        if reader is None:
            # Closed meanwhile: the mark stays for whoever waits next.
            self._readers.put(None)
            raise ClickHouseError(f"The embedded engine on {self.path!r} is closed")
        return reader

    def rows(self, statement: str, zone: zoneinfo.ZoneInfo | None) -> list[Row]:
        return _clickhouse.decode_row_binary(self.run(statement), zone)

    def close(self) -> None:
        with self._lock:
            self._closed = True
            while not self._readers.empty():
                reader = self._readers.get_nowait()
                if reader is not None:
                    reader.close()
            self._readers.put(None)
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


class ClickHouseConnectionError(ClickHouseError):
    """The server could not be reached, or it closed the connection before answering in full.

    The text names the server (host and port) and what failed; it never holds credentials.
    """


class ClickHouseTimeout(ClickHouseConnectionError, TimeoutError):
    """A limit the DSN sets ran out: connecting, waiting for a free pooled connection, or waiting
    for the server's answer. The text names the server and the option with its value."""


# Options a server DSN takes in its query string, with their defaults (see _Options).
_OPTIONS = (
    "compression",
    "connect_timeout",
    "max_execution_time",
    "pool_size",
    "pool_timeout",
    "read_timeout",
    "retries",
    "shard_http_ports",
)
_COMPRESSIONS = ("auto", "zstd", "gzip", "none")


@dataclasses.dataclass(frozen=True)
class _Options:
    """How a server client connects, waits and retries; every field is a DSN option."""

    connect_timeout: float = 10.0
    """Seconds to open a TCP (and TLS) connection."""
    read_timeout: float = 70.0
    """Seconds to wait for the server's answer (and for each part of it)."""
    max_execution_time: int = 60
    """The server stops a statement after this many seconds (0: no limit)."""
    pool_size: int = 16
    """Connections kept open at most; more threads wait for a free one."""
    pool_timeout: float = 30.0
    """Seconds a statement waits for a free connection when all are in use."""
    retries: int = 2
    """Times a read (SELECT, WITH, DESCRIBE, SHOW, EXISTS) is sent again after the connection
    failed before its answer, and an INSERT whose SETTINGS carry an insert_deduplication_token
    where the server has that setting (its table then applies one of them: a Replicated table, or
    a MergeTree with a non_replicated_deduplication_window). Other statements are never sent
    twice."""
    compression: str = "none"
    """Compressed answers: "auto" asks for zstd (when zstandard is installed) or gzip, as the
    server offers; "zstd" or "gzip" for one; "none" (on loopback and fast links compressing costs
    more than it saves)."""
    shard_http_ports: tuple[tuple[int, int], ...] = ()
    """A shard's HTTP port for its native port, as ``system.clusters`` lists it: pairs written
    ``9000:8123,9001:8124``, for shards whose HTTP port is not the DSN's (kelvora.cluster)."""


def _parse_options(query: str) -> _Options:
    given: dict[str, str] = {}
    for item in query.split("&") if query else []:
        name, equals, value = item.partition("=")
        name, value = urllib.parse.unquote(name), urllib.parse.unquote(value)
        if name not in _OPTIONS:
            raise ValueError(
                f"Unknown ClickHouse DSN option {name!r}: the options are {', '.join(_OPTIONS)}"
            )
        if name in given:
            raise ValueError(f"The ClickHouse DSN option {name} is given twice")
        if not equals:
            raise ValueError(f"The ClickHouse DSN option {name} has no value")
        given[name] = value
    values: dict[str, Any] = {}
    for name in ("connect_timeout", "read_timeout", "pool_timeout"):
        if name in given:
            values[name] = _seconds(name, given[name])
    for name, least in (("max_execution_time", 0), ("pool_size", 1), ("retries", 0)):
        if name in given:
            values[name] = _whole(name, given[name], least)
    if "read_timeout" not in values:
        # Long enough for a statement the server lets run to its limit to answer.
        limit = values.get("max_execution_time", _Options.max_execution_time)
        values["read_timeout"] = limit + 10.0 if limit else 300.0
    compression = given.get("compression", _Options.compression)
    if compression not in _COMPRESSIONS:
        raise ValueError(
            f"The ClickHouse DSN option compression={compression!r} must be one of "
            f"{', '.join(_COMPRESSIONS)}"
        )
    if compression == "zstd" and not _HAS_ZSTD:
        raise ValueError(
            "The ClickHouse DSN option compression=zstd needs the zstandard package "
            "(pip install kelvora[zstd])"
        )
    values["compression"] = compression
    if "shard_http_ports" in given:
        values["shard_http_ports"] = _port_pairs(given["shard_http_ports"])
    return _Options(**values)


def _port_pairs(text: str) -> tuple[tuple[int, int], ...]:
    pairs: dict[int, int] = {}
    for item in text.split(","):
        native, colon, http = item.partition(":")
        ports = [int(port) if port.isascii() and port.isdigit() else 0 for port in (native, http)]
        if not (colon and all(0 < port < 65536 for port in ports)):
            raise ValueError(
                f"The ClickHouse DSN option shard_http_ports={text!r} must be pairs of a "
                "native port and an HTTP port, e.g. 9000:8123,9001:8124"
            )
        if ports[0] in pairs:
            raise ValueError(
                f"The ClickHouse DSN option shard_http_ports={text!r} gives the native port "
                f"{ports[0]} twice"
            )
        pairs[ports[0]] = ports[1]
    return tuple(pairs.items())


def _seconds(name: str, text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (0 < value < math.inf):
        raise ValueError(
            f"The ClickHouse DSN option {name}={text!r} must be a number of seconds above 0"
        )
    return value


def _whole(name: str, text: str, least: int) -> int:
    if not (text.isascii() and text.isdigit()) or int(text) < least:
        raise ValueError(
            f"The ClickHouse DSN option {name}={text!r} must be a whole number from {least}"
        )
    return int(text)


def _without_password(dsn: str, url: urllib.parse.SplitResult) -> str:
    """The DSN as given, but for the password."""
    credentials, at, address = url.netloc.rpartition("@")
    if not at:
        return dsn
    user = credentials.partition(":")[0]
    netloc = f"{user}@{address}" if user else address
    return urllib.parse.urlunsplit(url._replace(netloc=netloc))


# A statement whose first word is one of these only reads, so sending it again is harmless.
# The spaces, comments and parentheses before it are taken once, never given back: split every
# way, a run of them would take exponential time to refuse.
_READ = re.compile(
    r"(?:\s|--[^\n]*|/\*.*?\*/|\()*+(?:SELECT|WITH|DESCRIBE|DESC|SHOW|EXISTS)\b",
    re.IGNORECASE | re.DOTALL,
)

# An INSERT whose SETTINGS clause, before its data, carries a deduplication token: a server that
# has the setting applies the rows once however often they are sent.
_NAME = r"(?:`(?:[^`\\]|\\.)*`|\w+)"
_TEXT = r"'(?:[^'\\]|\\.)*'"
_DEDUPLICATED_INSERT = re.compile(
    rf"(?:\s|--[^\n]*|/\*.*?\*/)*+INSERT\s+INTO\s+(?:TABLE\s+)?{_NAME}(?:\.{_NAME})?\s*"
    rf"(?:\((?:`(?:[^`\\]|\\.)*`|[^`)])*\)\s*)?SETTINGS\s+(?:\w+\s*=\s*(?:{_TEXT}|[^\s,']+)\s*,\s*)*"
    rf"insert_deduplication_token\s*=\s*'(?:[^'\\]|\\.)+'",
    re.IGNORECASE | re.DOTALL,
)
# Statements that set state of the connection itself rather than of the data.
_SESSION_STATE = re.compile(
    r"(?:\s|--[^\n]*|/\*.*?\*/)*+(?:SET|USE|(?:CREATE|DROP)\s+(?:OR\s+REPLACE\s+)?TEMPORARY)\b",
    re.IGNORECASE | re.DOTALL,
)


class _Server:
    """A ClickHouse server's HTTP interface through a bounded pool of keep-alive connections."""

    def __init__(self, url: urllib.parse.SplitResult, options: _Options):
        https = url.scheme == "https"
        host = url.hostname or "127.0.0.1"
        port = url.port or (8443 if https else 8123)
        self.address = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        self._options = options
        pool = urllib3.HTTPSConnectionPool if https else urllib3.HTTPConnectionPool
        self._pool = pool(
            host,
            port,
            maxsize=options.pool_size,
            block=True,
            timeout=urllib3.Timeout(connect=options.connect_timeout, read=options.read_timeout),
            retries=False,
        )
        database = url.path.strip("/") or "default"
        user = urllib.parse.unquote(url.username or "default")
        password = urllib.parse.unquote(url.password or "")
        # Credentials travel in a header, never in the URL (which urllib3 logs).
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        self._headers = {"Authorization": "Basic " + token, "Content-Type": "text/plain"}
        # The whole statement runs before the answer is sent, so a failure is never appended to
        # rows already streamed.
        self._settings = {"database": database, "wait_end_of_query": "1"}
        if options.max_execution_time:
            self._settings["max_execution_time"] = str(options.max_execution_time)
        accepted = _accepted_encodings(options.compression)
        if accepted:
            self._headers["Accept-Encoding"] = accepted
            self._settings["enable_http_compression"] = "1"
        self._deduplicates = False
        try:
            self._learn_server()
        except BaseException:
            self._pool.close()
            raise

    def _learn_server(self) -> None:
        version = self._post("SELECT version()", "TabSeparated").decode().strip()
        major = int(version.split(".")[0])
        # DateTime64 arrived in 20: before it a datetime binds as whole seconds.
        self.datetime64 = major >= 20
        # RowBinaryWithNamesAndTypes and mutations_sync arrived in later server versions; older
        # ones answer in Native, their columns' binary form (a third of the text's size, and read
        # without parsing).
        self.format = "RowBinaryWithNamesAndTypes" if major >= 21 else "Native"
        if major >= 21:
            self._settings["mutations_sync"] = "2"
            # Later still (version 22), so asked of the server itself.
            self._deduplicates = self._has_setting("insert_deduplication_token")

    def _has_setting(self, name: str) -> bool:
        query = f"SELECT count() FROM system.settings WHERE name = '{name}'"
        return self._post(query, "TabSeparated").strip() != b"0"

    def rows(
        self,
        statement: str,
        zone: zoneinfo.ZoneInfo | None,
        settings: dict[str, str] | None = None,
    ) -> list[Row]:
        answer = self._post(statement, self.format, settings)
        if self.format == "RowBinaryWithNamesAndTypes":
            return _clickhouse.decode_row_binary(answer, zone)
        return _clickhouse.decode_native(answer, zone, lambda: self._column_types(statement))

    def _column_types(self, statement: str) -> list[str] | None:
        """The statement's column types as the server describes them (a Native answer leaves
        DateTime columns' zones out); None for a statement it cannot describe."""
        # On lines of their own, so that a comment ending the statement ends there.
        described = f"DESCRIBE TABLE (\n{statement.rstrip().rstrip(';')}\n)"
        try:
            answer = self._post(described, "TabSeparatedWithNamesAndTypes")
        except ClickHouseConnectionError:
            raise
        except ClickHouseError:
            return None
        return [row[1] for row in _clickhouse.decode_tab_separated(answer)]

    def close(self) -> None:
        # Idle connections close now, those in use when their statement ends.
        self._pool.close()

    def _post(
        self, statement: str, answer_format: str, settings: dict[str, str] | None = None
    ) -> bytes:
        given = {**self._settings, **(settings or {}), "default_format": answer_format}
        path = "/?" + urllib.parse.urlencode(given)
        body = statement.encode("utf-8", "surrogatepass")
        repeatable = _READ.match(statement) is not None or (
            self._deduplicates and _DEDUPLICATED_INSERT.match(statement) is not None
        )
        attempts = 1 + self._options.retries if repeatable else 1
        for attempt in range(1, attempts + 1):
            try:
                response = self._pool.urlopen(
                    "POST",
                    path,
                    body=body,
                    headers=self._headers,
                    retries=False,
                    # Annotated as int, but the pool's queue waits any number of seconds.
                    pool_timeout=self._options.pool_timeout,  # type: ignore[arg-type]
                    decode_content=False,
                )
            except urllib3.exceptions.ProtocolError:
                # The connection broke after the statement may have reached the server.
                if attempt < attempts:
                    continue
                raise self._broken(repeatable, attempts) from None
            except urllib3.exceptions.HTTPError as error:
                raise self._failure(error) from None
            data = self._decoded(response)
            if response.status != 200:
                raise ClickHouseError(data.decode("utf-8", "replace").strip())
            return data
        raise AssertionError("unreachable")

    def _broken(self, repeatable: bool, attempts: int) -> ClickHouseConnectionError:
        where = f"The ClickHouse server at {self.address} closed the connection before answering"
        if repeatable:
            return ClickHouseConnectionError(f"{where} ({attempts} attempts)")
        return ClickHouseConnectionError(
            f"{where}; the statement was not sent again, as it may have been applied"
        )

    def _failure(self, error: urllib3.exceptions.HTTPError) -> ClickHouseError:
        options, where = self._options, f"the ClickHouse server at {self.address}"
        if isinstance(error, urllib3.exceptions.ReadTimeoutError):
            return ClickHouseTimeout(
                f"No answer from {where} within read_timeout={options.read_timeout:g} s"
            )
        if isinstance(error, urllib3.exceptions.NewConnectionError):
            cause = error.__cause__
            reason = cause.strerror if isinstance(cause, OSError) and cause.strerror else cause
            return ClickHouseConnectionError(f"Cannot connect to {where}: {reason}")
        if isinstance(error, urllib3.exceptions.ConnectTimeoutError):
            return ClickHouseTimeout(
                f"No connection to {where} within connect_timeout={options.connect_timeout:g} s"
            )
        if isinstance(error, urllib3.exceptions.EmptyPoolError):
            return ClickHouseTimeout(
                f"No free connection to {where} within pool_timeout={options.pool_timeout:g} s "
                f"(all pool_size={options.pool_size} in use)"
            )
        if isinstance(error, urllib3.exceptions.ClosedPoolError):
            return ClickHouseError(f"The client of {where} is closed")
        return ClickHouseConnectionError(f"Cannot talk to {where}: {error}")

    def _decoded(self, response: urllib3.BaseHTTPResponse) -> bytes:
        data = response.data
        encoding = response.headers.get("Content-Encoding", "identity")
        if not data or encoding == "identity":
            return data
        try:
            if encoding == "gzip":
                return zlib.decompress(data, wbits=31)
            if encoding == "deflate":
                return zlib.decompress(data)
            if encoding == "zstd" and _HAS_ZSTD:
                reader = zstandard.ZstdDecompressor().decompressobj(read_across_frames=True)
                return reader.decompress(data)
        except (zlib.error, ValueError) as error:
            raise ClickHouseConnectionError(
                f"The ClickHouse server at {self.address} sent a {encoding} answer that cannot "
                f"be decompressed: {error}"
            ) from None
        raise ClickHouseConnectionError(
            f"The ClickHouse server at {self.address} sent an answer in {encoding!r}, "
            "which was not asked for"
        )


def _accepted_encodings(compression: str) -> str:
    """The Accept-Encoding header for the compression option ("" for none)."""
    if compression == "auto":
        return "zstd, gzip" if _HAS_ZSTD else "gzip"
    return "" if compression == "none" else compression


class Client:
    """A ClickHouse client with ``execute(query, params=None)``; safe to share between threads."""

    def __init__(self, dsn: str, transport: _Embedded | _Server, cluster: Cluster | None = None):
        self.dsn = dsn
        self._transport = transport
        self._cluster = cluster
        name = transport.rows("SELECT timezone()", None)[0][0]
        self.timezone = None if name in ("UTC", "Etc/UTC") else zoneinfo.ZoneInfo(name)

    @property
    def process_local(self) -> bool:
        """True when no other process can reach this client's engine: the embedded engine, one per
        process and data directory. A server is shared with whoever else connects to it."""
        return isinstance(self._transport, _Embedded)

    @property
    def cluster(self) -> Cluster | None:
        """How a server client serves Distributed tables (kelvora.cluster); None for the
        embedded engine."""
        return self._cluster

    @property
    def engine_path(self) -> str | None:
        """The embedded engine's data directory (":memory:" in memory); None for a server."""
        return self._transport.path if isinstance(self._transport, _Embedded) else None

    def execute(self, query: str, params: dict[str, Any] | None = None) -> list[Row]:
        """Run one statement; ``params`` fill its ``%(name)s`` placeholders as literals."""
        statement = _clickhouse.bind(query, params, datetime64=self._transport.datetime64)
        try:
            if self._cluster is not None:
                return self._cluster.run(statement, self.timezone)
            return self._transport.rows(statement, self.timezone)
        except ValueError as error:
            # An answer of a type this client cannot read (the text names it), malformed, or
            # holding a value Python's types cannot (a year beyond 9999).
            raise ClickHouseError(str(error)) from None

    def close(self) -> None:
        """Release the connection (HTTP) or the engine (embedded: the process may open another)."""
        self._transport.close()
        if self._cluster is not None:
            self._cluster.close()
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


def connect(dsn: str = "chdb:", *, shard_http_ports: Mapping[int, int] | None = None) -> Client:
    """A client for ``dsn``: ``"chdb:"``, ``"chdb:<path>"`` or ``"http(s)://user:pw@host:port/db"``.

    ``shard_http_ports`` maps a shard's native port (as ``system.clusters`` lists it) to its HTTP
    port, for shards whose HTTP port is not the DSN's (see kelvora.cluster); the DSN option of
    that name gives them too, but not both."""
    if not isinstance(dsn, str):
        raise TypeError(f"dsn must be a str, not {type(dsn).__name__}")
    if dsn.startswith("chdb:"):
        return _embedded(dsn[len("chdb:") :] or _MEMORY)
    url = urllib.parse.urlsplit(dsn)
    if url.scheme in ("http", "https") and url.hostname:
        options = _parse_options(url.query)
        if options.shard_http_ports and shard_http_ports is not None:
            raise ValueError(
                "shard_http_ports is given both in the DSN and to connect(): give it once"
            )
        return _server_client(dsn, url, options, shard_http_ports)
    raise ValueError(
        f"Unsupported ClickHouse DSN {dsn!r}: use 'chdb:', 'chdb:<path>' or "
        "'http://user:password@host:port/database'"
    )


def _server_client(
    dsn: str,
    url: urllib.parse.SplitResult,
    options: _Options,
    shard_http_ports: Mapping[int, int] | None,
) -> Client:
    from kelvora.cluster import Cluster, checked_http_ports, shard_url

    http_ports = checked_http_ports(dict(options.shard_http_ports) or shard_http_ports or {})
    server = _Server(url, options)

    def connect_shard(host: str, port: int, database: str) -> _Server:
        return _Server(shard_url(url, host, port, database), options)

    port = url.port or (8443 if url.scheme == "https" else 8123)
    database = url.path.strip("/") or "default"
    cluster = Cluster(server, database, port, http_ports, connect_shard)
    return Client(_without_password(dsn, url), server, cluster)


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
