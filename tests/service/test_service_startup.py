"""Start-up failures, against the service as a real process: each ends with status 2 and one
line saying what is wrong (the server's host and port, not its password), and leaves no files."""

import http.server
import os
import socket
import subprocess
import sys
import threading

import pytest
from test_service import Service, free_port


def serve(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "kelvora", "serve", *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def stranger():
    """An HTTP server that is not ClickHouse: its port."""

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("user", ["", "reader:secret@"], ids=["no user", "with password"])
def test_an_unreachable_server_is_named_by_host_and_port(tmp_path, user):
    port = free_port()
    done = serve("--dsn", f"http://{user}127.0.0.1:{port}/default", cwd=tmp_path)
    line = f"kelvora: Cannot connect to the ClickHouse server at 127.0.0.1:{port}: "
    assert (done.returncode, done.stderr) == (2, line + "Connection refused\n")
    assert os.listdir(tmp_path) == []


def test_a_server_that_is_not_clickhouse_says_so(tmp_path, stranger):
    done = serve("--dsn", f"http://u:secret@127.0.0.1:{stranger}/default", cwd=tmp_path)
    line = (
        f"kelvora: http://127.0.0.1:{stranger} is not a ClickHouse server "
        "(GET /ping answered 404, not 200 Ok.)\n"
    )
    assert (done.returncode, done.stderr) == (2, line)
    assert os.listdir(tmp_path) == []


def test_a_port_in_use_is_one_line(tmp_path):
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        done = serve("--port", str(port), cwd=tmp_path)
    line = f"kelvora: cannot listen on 127.0.0.1:{port}: Address already in use\n"
    assert (done.returncode, done.stderr) == (2, line)
    # Refused before the engine started: no data directory was made.
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "args",
    [["--table", "nosuch"], ["--table", "system.one:id"]],
    ids=["missing table", "missing key column"],
)
def test_a_failed_start_leaves_no_data_directory_behind(tmp_path, args):
    done = serve("--data-dir", "kelvora-data", *args, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert len(done.stderr.splitlines()) == 1
    assert os.listdir(tmp_path) == []


def test_a_failed_start_keeps_a_data_directory_it_did_not_make(tmp_path):
    with Service("--data-dir", "kelvora-data", cwd=tmp_path) as service:
        assert service.stop() == 0
    before = sorted(os.listdir(tmp_path / "kelvora-data"))
    done = serve("--data-dir", "kelvora-data", "--table", "nosuch", cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert sorted(os.listdir(tmp_path / "kelvora-data")) == before
    with Service("--data-dir", "kelvora-data", cwd=tmp_path) as service:
        assert service.http.get("/products/1").status_code == 200
        assert service.stop() == 0


def test_accepted_connections_send_small_answers_at_once():
    # With Nagle's algorithm on, each answer after the first on a kept-alive connection waits
    # for the client's delayed ACK: the event loop turns it off on the listener's connections.
    import asyncio

    from kelvora.service import _listen

    async def accept_one():
        listener = _listen("127.0.0.1", 0)
        accepted = asyncio.get_running_loop().create_future()

        class Protocol(asyncio.Protocol):
            def connection_made(self, transport):
                sock = transport.get_extra_info("socket")
                accepted.set_result(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
                transport.close()

        server = await asyncio.get_running_loop().create_server(Protocol, sock=listener)
        _, writer = await asyncio.open_connection(*listener.getsockname())
        try:
            return await asyncio.wait_for(accepted, 10)
        finally:
            writer.close()
            server.close()

    assert asyncio.run(accept_one()) == 1
