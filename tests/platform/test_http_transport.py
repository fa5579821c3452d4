"""The server client's HTTP transport: DSN options, credentials kept out of sight, retries only
of reads, timeouts, the bounded pool, close(), compressed answers.

A small HTTP server in a thread stands in for ClickHouse where the server's side must misbehave
(drop a connection after reading a statement, hold a statement); the real server is stalled
with SIGSTOP."""

import contextlib
import http.server
import logging
import os
import re
import signal
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import zstandard
from processes import run_python

from kelvora import clickhouse
from kelvora.clickhouse import (
    ClickHouseConnectionError,
    ClickHouseError,
    ClickHouseTimeout,
    connect,
)

# One column of one row, and the server's zone: in Native (18.16) and RowBinaryWithNamesAndTypes.
ANSWERS = {
    "Native": (b"\x01\x01\x01x\x05UInt8\x01", b"\x01\x01\x0atimezone()\x06String\x03UTC"),
    "RowBinaryWithNamesAndTypes": (
        b"\x01\x01x\x05UInt8\x01",
        b"\x01\x0atimezone()\x06String\x03UTC",
    ),
}


class FakeServer:
    """Answers `SELECT version()` and `SELECT timezone()` as a server of `version` does (18.16
    unless told), anything else with one row; `drop(body)` says which statements lose their
    connection after being read, `gate` holds statements until set, `settings` are the ones the
    server has."""

    def __init__(self, version="18.16.1"):
        self.version = version
        self.settings = ["insert_deduplication_token"]
        self.requests = []
        self.drop = lambda body: False
        self.gate = None
        self.close_after_answer = False
        self.connections = 0
        self.lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with fake.lock:
                    fake.connections += 1

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with fake.lock:
                    fake.requests.append((self.path, dict(self.headers), body))
                if fake.drop(body):
                    self.close_connection = True
                    return
                if fake.gate is not None:
                    fake.gate.wait(30)
                # Plain TabSeparated for the version and the settings, answered below.
                answer_format = re.search(r"default_format=(\w+)", self.path)[1]
                one, zone = ANSWERS.get(answer_format, ANSWERS["Native"])
                answer = {b"SELECT version()": fake.version.encode() + b"\n",
                          b"SELECT timezone()": zone}.get(body, one)  # fmt: skip
                if body.startswith(b"SELECT count() FROM system.settings WHERE name = "):
                    name = body.split(b"'")[1].decode()
                    answer = b"1\n" if name in fake.settings else b"0\n"
                headers = {}
                if "zstd" in self.headers.get("Accept-Encoding", ""):
                    answer = zstandard.ZstdCompressor().compress(answer)
                    headers["Content-Encoding"] = "zstd"
                self.send_response(200)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)
                # As a server does whose keep-alive timeout ran out.
                self.close_connection = fake.close_after_answer

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def shutdown_request(self, request):
                # Counted as closed once the socket is.
                super().shutdown_request(request)
                with fake.lock:
                    fake.connections -= 1

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def bodies(self):
        with self.lock:
            return [body for _, _, body in self.requests]

    def close(self):
        if self.gate is not None:
            self.gate.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def fake():
    server = FakeServer()
    yield server
    server.close()


def fake_client(fake, options=""):
    return connect(f"http://u:s3cret@127.0.0.1:{fake.port}/db{options}")


# ---- DSN options ----------------------------------------------------------------------------


def test_default_options(fake):
    client = fake_client(fake)
    assert client._transport._options == clickhouse._Options(
        connect_timeout=10.0,
        read_timeout=70.0,
        max_execution_time=60,
        pool_size=16,
        pool_timeout=30.0,
        retries=2,
        compression="none",
    )
    path, headers, _ = fake.requests[-1]
    assert path == "/?database=db&wait_end_of_query=1&max_execution_time=60&default_format=Native"
    assert headers["Accept-Encoding"] == "identity"
    client.close()


def test_options_from_the_dsn(fake):
    options = (
        "?connect_timeout=2.5&read_timeout=7&max_execution_time=0&pool_size=3"
        "&pool_timeout=0.25&retries=0&compression=gzip"
    )
    client = fake_client(fake, options)
    assert client._transport._options == clickhouse._Options(2.5, 7.0, 0, 3, 0.25, 0, "gzip")
    path, headers, _ = fake.requests[-1]
    # No limit is sent when there is none.
    assert path == (
        "/?database=db&wait_end_of_query=1&enable_http_compression=1&default_format=Native"
    )
    assert headers["Accept-Encoding"] == "gzip"
    client.close()


@pytest.mark.parametrize(
    "limit, read_timeout", [("1", 11.0), ("600", 610.0), ("0", 300.0)], ids=["1", "600", "none"]
)
def test_read_timeout_outlasts_the_statement_limit(fake, limit, read_timeout):
    client = fake_client(fake, f"?max_execution_time={limit}")
    assert client._transport._options.read_timeout == read_timeout
    client.close()


KNOWN = (
    "compression, connect_timeout, max_execution_time, pool_size, pool_timeout, read_timeout, "
    "retries, shard_http_ports"
)


@pytest.mark.parametrize(
    "query, text",
    [
        ("?timeout=1", f"Unknown ClickHouse DSN option 'timeout': the options are {KNOWN}"),
        ("?password=x", f"Unknown ClickHouse DSN option 'password': the options are {KNOWN}"),
        ("?retries=1&retries=2", "The ClickHouse DSN option retries is given twice"),
        ("?retries", "The ClickHouse DSN option retries has no value"),
        (
            "?read_timeout=0",
            "The ClickHouse DSN option read_timeout='0' must be a number of seconds above 0",
        ),
        (
            "?connect_timeout=inf",
            "The ClickHouse DSN option connect_timeout='inf' must be a number of seconds above 0",
        ),
        (
            "?pool_timeout=soon",
            "The ClickHouse DSN option pool_timeout='soon' must be a number of seconds above 0",
        ),
        ("?pool_size=0", "The ClickHouse DSN option pool_size='0' must be a whole number from 1"),
        ("?retries=-1", "The ClickHouse DSN option retries='-1' must be a whole number from 0"),
        (
            "?max_execution_time=1.5",
            "The ClickHouse DSN option max_execution_time='1.5' must be a whole number from 0",
        ),
        (
            "?compression=brotli",
            "The ClickHouse DSN option compression='brotli' must be one of auto, zstd, gzip, none",
        ),
    ],
)
def test_bad_options(query, text):
    # Refused before any connection is made (nothing listens on port 9).
    with pytest.raises(ValueError) as e:
        connect(f"http://u:s3cret@127.0.0.1:9/db{query}")
    assert str(e.value) == text


# ---- credentials ------------------------------------------------------------------------------


def test_password_stays_out_of_dsn_repr_url_and_logs(fake, caplog):
    caplog.set_level(logging.DEBUG)
    client = fake_client(fake, "?retries=1")
    assert client.dsn == f"http://u@127.0.0.1:{fake.port}/db?retries=1"
    assert (
        repr(client) == f"<kelvora.clickhouse.Client 'http://u@127.0.0.1:{fake.port}/db?retries=1'>"
    )
    assert client.execute("SELECT 1") == [(1,)]
    for path, headers, _ in fake.requests:
        assert "s3cret" not in path
        assert headers["Authorization"] == "Basic dTpzM2NyZXQ="  # u:s3cret
    assert caplog.records and "s3cret" not in caplog.text
    client.close()


def test_user_without_password(fake):
    client = connect(f"http://reader:@127.0.0.1:{fake.port}")
    assert client.dsn == f"http://reader@127.0.0.1:{fake.port}"
    assert fake.requests[-1][1]["Authorization"] == "Basic cmVhZGVyOg=="  # reader:
    client.close()


# ---- no statement sent twice ------------------------------------------------------------------


def test_a_write_whose_connection_broke_is_not_sent_again(fake):
    client = fake_client(fake)
    insert = b"INSERT INTO t VALUES (1)"
    fake.drop = lambda body: body == insert
    with pytest.raises(ClickHouseConnectionError) as e:
        client.execute(insert.decode())
    assert str(e.value) == (
        f"The ClickHouse server at 127.0.0.1:{fake.port} closed the connection before "
        "answering; the statement was not sent again, as it may have been applied"
    )
    assert fake.bodies().count(insert) == 1
    # The client goes on with a new connection.
    assert client.execute("SELECT 1") == [(1,)]
    client.close()


@pytest.mark.parametrize(
    "statement",
    [
        "CREATE TABLE t (x UInt8) ENGINE = Log",
        "ALTER TABLE t DELETE WHERE 1",
        "INSERT INTO t SELECT 1",
        "DROP TABLE t",
        "OPTIMIZE TABLE t",
        "SELECTED",  # a word that only starts like a read
    ],
)
def test_no_other_statement_is_repeated(fake, statement):
    client = fake_client(fake, "?retries=5")
    fake.drop = lambda body: body == statement.encode()
    with pytest.raises(ClickHouseConnectionError):
        client.execute(statement)
    assert fake.bodies().count(statement.encode()) == 1
    client.close()


@pytest.mark.parametrize(
    "statement",
    [
        "SELECT 1",
        "  /* a comment */ -- and another\n ( select 1)",
        "WITH 1 AS x SELECT x",
        "DESCRIBE TABLE t",
        "DESC t",
        "SHOW TABLES",
        "EXISTS TABLE t",
    ],
)
def test_a_read_is_sent_again_after_a_broken_connection(fake, statement):
    client = fake_client(fake)
    dropped = []

    def drop_once(body):
        if body == statement.encode() and not dropped:
            dropped.append(body)
            return True
        return False

    fake.drop = drop_once
    assert client.execute(statement) == [(1,)]
    assert fake.bodies().count(statement.encode()) == 2
    client.close()


DEDUPLICATED = [
    "INSERT INTO t SETTINGS insert_deduplication_token = 'a,b\\'c' VALUES (1)",
    " -- a comment\n insert into db.`t x` (a, `b)`) settings max_threads = 1, "
    "min_insert_block_size_rows = '9', INSERT_DEDUPLICATION_TOKEN='k' FORMAT TSV\n1\t2",
]


@pytest.mark.parametrize("statement", DEDUPLICATED)
@pytest.mark.parametrize(
    "version, settings, sent",
    [("23.8.1", ["insert_deduplication_token"], 2), ("23.8.1", [], 1), ("18.16.1", [], 1)],
    ids=["server with the setting", "server without", "18.16"],
)
def test_an_insert_with_a_deduplication_token_is_sent_again_where_the_server_has_it(
    statement, version, settings, sent
):
    fake = FakeServer(version)
    fake.settings = settings
    client = fake_client(fake)
    # The first one sent loses its connection.
    fake.drop = lambda body: body == statement.encode() and fake.bodies().count(body) == 1
    if sent == 2:
        assert client.execute(statement) == [(1,)]
    else:
        with pytest.raises(ClickHouseConnectionError):
            client.execute(statement)
    assert fake.bodies().count(statement.encode()) == sent
    client.close()
    fake.close()


@pytest.mark.parametrize(
    "statement",
    [
        # The words in the data or after it, in another setting's value, or a token that is empty
        # (which deduplicates nothing).
        "INSERT INTO t VALUES ('SETTINGS insert_deduplication_token = \\'x\\'')",
        "INSERT INTO t SELECT 1 SETTINGS insert_deduplication_token = 'x'",
        "INSERT INTO t SETTINGS a = 'insert_deduplication_token = \\'x\\'' VALUES (1)",
        "INSERT INTO t SETTINGS insert_deduplication_token = '' VALUES (1)",
    ],
)
def test_no_other_insert_is_sent_again_on_a_server_with_the_setting(statement):
    fake = FakeServer("23.8.1")
    client = fake_client(fake, "?retries=5")
    fake.drop = lambda body: body == statement.encode()
    with pytest.raises(ClickHouseConnectionError):
        client.execute(statement)
    assert fake.bodies().count(statement.encode()) == 1
    client.close()
    fake.close()


def test_statements_are_told_apart_in_time_whatever_they_start_with():
    # Spaces and comments split every way took exponential time before the first word: 60 of
    # them held a thread for ever.
    done = run_python(
        """
        from kelvora import clickhouse

        for head in [" " * 60, "-- a -- b" * 60, "/* a */ /*" * 60]:
            insert = head + "INSERT INTO t (" + "a" * 60
            print(bool(clickhouse._READ.match(head + "x")),
                  bool(clickhouse._DEDUPLICATED_INSERT.match(insert)))
    """,
        timeout=30,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "False False\n" * 3, "")


@pytest.mark.parametrize("retries, sent", [("0", 1), ("2", 3)])
def test_a_read_is_sent_at_most_retries_more_times(fake, retries, sent):
    client = fake_client(fake, f"?retries={retries}")
    fake.drop = lambda body: body == b"SELECT 2"
    with pytest.raises(ClickHouseConnectionError) as e:
        client.execute("SELECT 2")
    assert str(e.value) == (
        f"The ClickHouse server at 127.0.0.1:{fake.port} closed the connection before "
        f"answering ({sent} attempts)"
    )
    assert fake.bodies().count(b"SELECT 2") == sent
    client.close()


def test_a_connection_the_server_closed_is_replaced_before_sending(fake):
    fake.close_after_answer = True
    client = fake_client(fake)
    for n in range(3):
        # The server's close reaches the client before its next statement.
        assert wait_until(lambda: fake.connections == 0)
        assert client.execute(f"INSERT INTO t VALUES ({n})") == [(1,)]
    inserts = [body for body in fake.bodies() if body.startswith(b"INSERT")]
    assert inserts == [
        b"INSERT INTO t VALUES (0)",
        b"INSERT INTO t VALUES (1)",
        b"INSERT INTO t VALUES (2)",
    ]
    client.close()


# ---- the pool and close() ---------------------------------------------------------------------


def wait_until(condition, seconds=20.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_pool_is_bounded_and_waits_are_limited(fake):
    client = fake_client(fake, "?pool_size=2&pool_timeout=0.2")
    fake.gate = threading.Event()
    with ThreadPoolExecutor(2) as pool:
        held = [pool.submit(client.execute, "SELECT 1") for _ in range(2)]
        assert wait_until(lambda: fake.bodies().count(b"SELECT 1") == 2)
        with pytest.raises(ClickHouseTimeout) as e:
            client.execute("SELECT 3")
        assert isinstance(e.value, TimeoutError) and isinstance(e.value, ClickHouseError)
        assert str(e.value) == (
            f"No free connection to the ClickHouse server at 127.0.0.1:{fake.port} within "
            "pool_timeout=0.2 s (all pool_size=2 in use)"
        )
        fake.gate.set()
        assert [future.result(30) for future in held] == [[(1,)], [(1,)]]
    assert b"SELECT 3" not in fake.bodies()
    assert fake.connections <= 2
    client.close()


def test_close_releases_every_connection(fake):
    client = fake_client(fake, "?pool_size=4")
    fake.gate = threading.Event()
    with ThreadPoolExecutor(4) as pool:
        running = [pool.submit(client.execute, "SELECT 1") for _ in range(4)]
        assert wait_until(lambda: fake.bodies().count(b"SELECT 1") == 4)
        assert fake.connections == 4
        # Closed while statements run: their connections close when they end.
        client.close()
        fake.gate.set()
        assert [future.result(30) for future in running] == [[(1,)]] * 4
    assert wait_until(lambda: fake.connections == 0)
    with pytest.raises(ClickHouseError) as e:
        client.execute("SELECT 1")
    assert str(e.value) == f"The client of the ClickHouse server at 127.0.0.1:{fake.port} is closed"


def test_a_refused_connection_names_the_server():
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
        with pytest.raises(ClickHouseConnectionError) as e:
            connect(f"http://u:s3cret@127.0.0.1:{port}/db")
    assert str(e.value) == (
        f"Cannot connect to the ClickHouse server at 127.0.0.1:{port}: Connection refused"
    )


def test_a_connection_never_accepted_times_out():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        # Fill the listener's queue, so that the kernel answers no further connection.
        queued = [socket.socket() for _ in range(3)]
        try:
            for sock in queued:
                sock.setblocking(False)
                with contextlib.suppress(BlockingIOError):
                    sock.connect(("127.0.0.1", port))
            with pytest.raises(ClickHouseTimeout) as e:
                connect(f"http://u:s3cret@127.0.0.1:{port}/db?connect_timeout=0.3")
        finally:
            for sock in queued:
                sock.close()
    assert str(e.value) == (
        f"No connection to the ClickHouse server at 127.0.0.1:{port} within connect_timeout=0.3 s"
    )


# ---- compressed answers -----------------------------------------------------------------------


def test_zstd_answers_are_asked_for_and_read(fake):
    client = fake_client(fake, "?compression=auto")
    assert client.execute("SELECT 1") == [(1,)]
    path, headers, _ = fake.requests[-1]
    assert headers["Accept-Encoding"] == "zstd, gzip"
    assert "enable_http_compression=1" in path
    client.close()


def test_without_zstandard_gzip_is_asked_for(fake, monkeypatch):
    monkeypatch.setattr(clickhouse, "_HAS_ZSTD", False)
    client = fake_client(fake, "?compression=auto")
    assert fake.requests[-1][1]["Accept-Encoding"] == "gzip"
    client.close()
    with pytest.raises(ValueError) as e:
        fake_client(fake, "?compression=zstd")
    assert str(e.value) == (
        "The ClickHouse DSN option compression=zstd needs the zstandard package "
        "(pip install kelvora[zstd])"
    )


def test_the_package_imports_without_zstandard():
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['zstandard'] = None\n"
        "from kelvora import clickhouse\n"
        "print(clickhouse._HAS_ZSTD, clickhouse._accepted_encodings('auto'))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "False gzip\n"


# ---- the real server --------------------------------------------------------------------------


@pytest.mark.parametrize("compression", ["gzip", "auto", "none"])
def test_server_answers_compressed(clickhouse_server, server_database, compression):
    client = connect(clickhouse_server.dsn(server_database) + f"?compression={compression}")
    rows = client.execute("SELECT number, toString(number) FROM numbers(20000)")
    assert rows == [(n, str(n)) for n in range(20000)]
    with pytest.raises(ClickHouseError) as e:
        client.execute("SELEC 1")
    assert str(e.value).startswith("Code: 62, e.displayText() = DB::Exception: Syntax error")
    client.close()


def test_server_stops_a_statement_at_max_execution_time(clickhouse_server, server_database):
    client = connect(clickhouse_server.dsn(server_database) + "?max_execution_time=1")
    with pytest.raises(ClickHouseError) as e:
        client.execute("SELECT count() FROM numbers(100000000000)")
    assert re.fullmatch(
        r"Code: 159, e\.displayText\(\) = DB::Exception: Timeout exceeded: elapsed [0-9.]+ "
        r"seconds, maximum: 1, e\.what\(\) = DB::Exception",
        str(e.value),
    )
    client.close()


@contextlib.contextmanager
def stalled(server):
    os.kill(server.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(server.pid, signal.SIGCONT)


def test_a_stalled_server_gives_a_clear_error(clickhouse_server, server_database):
    client = connect(clickhouse_server.dsn(server_database) + "?read_timeout=0.5&retries=2")
    address = f"127.0.0.1:{clickhouse_server.http_port}"
    with stalled(clickhouse_server), ThreadPoolExecutor(4) as pool:
        # A keep-alive connection and new ones alike; the bound is pytest's, not the client's.
        attempts = [pool.submit(client.execute, "SELECT 1") for _ in range(4)]
        errors = [future.exception(timeout=60) for future in attempts]
    for error in errors:
        assert isinstance(error, ClickHouseTimeout)
        assert (
            str(error)
            == f"No answer from the ClickHouse server at {address} within read_timeout=0.5 s"
        )
    # Once the server goes on, so does the client.
    assert wait_until(lambda: _answers(client))
    client.close()


def _answers(client):
    try:
        return client.execute("SELECT 1") == [(1,)]
    except ClickHouseTimeout:
        return False
