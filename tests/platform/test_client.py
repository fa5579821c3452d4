"""kelvora.clickhouse: every column type in both answer formats, connect(), threads, mutations,
and a real server over HTTP."""

import os
import struct
import subprocess
import sys
import uuid
from concurrent.futures import ThreadPoolExecutor
from datetime import date, datetime
from decimal import Decimal
from ipaddress import IPv4Address, IPv6Address
from zoneinfo import ZoneInfo

import pytest
from clickhouse_server import QueryError

from kelvora._clickhouse import decode_row_binary, decode_tab_separated
from kelvora.clickhouse import ClickHouseError, connect


def answer(client, sql, answer_format="TabSeparatedWithNamesAndTypes"):
    """The embedded engine's raw answer in another format than the client's."""
    with client._transport._lock:
        return client._transport._session.query(sql, answer_format).bytes()


def quoted(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


TRICKY = "tab\tnew\nline back\\slash quote' \\N NULL [1,2] {a:b} (x)"
ENUM = quoted("Enum8('it\\'s' = -1, 'b' = 2)")
ESCAPED_ENUM = quoted("Enum8('a\\tb' = 1, 'x\\\\y' = 2, 'q\\'' = 3, 'A\\x42' = 4)")
F32_TENTH = struct.unpack("<f", struct.pack("<f", 0.1))[0]
NAN, INF = float("nan"), float("inf")
BEFORE_1970 = datetime(1969, 12, 31, 23, 59, 59, 999000)
SOME_UUID = uuid.UUID("12345678-1234-5678-9abc-def012345678")

# fmt: off
TYPE_CASES = [
    ("toUInt8(255)", 255), ("toUInt16(65535)", 65535), ("toUInt32(4294967295)", 2**32 - 1),
    ("toUInt64('18446744073709551615')", 2**64 - 1), (f"toUInt128('{2**128 - 1}')", 2**128 - 1),
    (f"toUInt256('{2**256 - 1}')", 2**256 - 1), ("toInt8(-128)", -128), ("toInt16(-32768)", -32768),
    ("toInt32(-2147483648)", -(2**31)), ("toInt64('-9223372036854775808')", -(2**63)),
    (f"toInt128('{-(2**127)}')", -(2**127)), (f"toInt256('{-(2**255)}')", -(2**255)),
    (f"toInt256('{2**255 - 1}')", 2**255 - 1),
    ("toFloat32(1.5)", 1.5), ("toFloat32(0.1)", F32_TENTH), ("toFloat32(-inf)", -INF),
    ("toFloat32(nan)", NAN), ("toFloat64(0.1)", 0.1),
    ("1.7976931348623157e308", 1.7976931348623157e308),
    ("5e-324", 5e-324), ("-0.0", -0.0), ("inf", INF), ("nan", NAN),
    ("true", True), ("false", False),
    (quoted(TRICKY), TRICKY), ("''", ""), ("'ünï ☃ 😀'", "ünï ☃ 😀"),
    ("unhex('ff00fe0a09')", b"\xff\x00\xfe\n\t"), ("toFixedString('ab', 5)", "ab"),
    ("toFixedString('a\\0b', 4)", "a\x00b"), ("toFixedString(unhex('ff'), 2)", b"\xff"),
    ("toDate('2024-02-29')", date(2024, 2, 29)), ("toDate('2149-06-06')", date(2149, 6, 6)),
    ("toDate32('1900-01-01')", date(1900, 1, 1)), ("toDate32('2299-12-31')", date(2299, 12, 31)),
    ("toDateTime('2024-01-02 03:04:05', 'UTC')", datetime(2024, 1, 2, 3, 4, 5)),
    ("toDateTime(4294967295, 'UTC')", datetime(2106, 2, 7, 6, 28, 15)),
    ("toDateTime64('1969-12-31 23:59:59.999', 3, 'UTC')", BEFORE_1970),
    ("toDateTime64('2024-01-02 03:04:05.000001', 6, 'UTC')", datetime(2024, 1, 2, 3, 4, 5, 1)),
    ("toDateTime64('1960-01-02 03:04:05.123456789', 9, 'UTC')",
     datetime(1960, 1, 2, 3, 4, 5, 123456)),
    ("toTimeZone(toDateTime('2024-01-02 03:04:05', 'UTC'), 'Asia/Tokyo')",
     datetime(2024, 1, 2, 12, 4, 5)),
    ("toTimeZone(toDateTime64('2024-07-01 12:00:00.5', 1, 'UTC'), 'America/New_York')",
     datetime(2024, 7, 1, 8, 0, 0, 500000)),
    ("toNullable(toTimeZone(toDateTime(0, 'UTC'), 'Asia/Tokyo'))", datetime(1970, 1, 1, 9)),
    (f"toUUID('{SOME_UUID}')", SOME_UUID), ("toIPv4('10.0.0.255')", IPv4Address("10.0.0.255")),
    ("toIPv6('2001:db8::1')", IPv6Address("2001:db8::1")),
    ("toIPv6('::ffff:1.2.3.4')", IPv6Address("::ffff:1.2.3.4")),
    ("toDecimal32('-1.5', 3)", Decimal("-1.500")), ("toDecimal32(0, 3)", Decimal("0.000")),
    ("toDecimal32(12, 0)", Decimal("12")), ("toDecimal64('-0.0001', 4)", Decimal("-0.0001")),
    ("toDecimal128('-12345678901234567.5', 20)", Decimal("-12345678901234567.5" + "0" * 19)),
    ("toDecimal256('-0.0000000001', 40)", Decimal("-0.0000000001" + "0" * 30)),
    (f"CAST('it\\'s', {ENUM})", "it's"),
    ("CAST('b', 'Enum16(\\'a\\' = 1000, \\'b\\' = -1000)')", "b"),
    # Labels with escapes in the type name: a tab, a backslash, a quote.
    (f"CAST('a\tb', {ESCAPED_ENUM})", "a\tb"), (f"CAST('x\\\\y', {ESCAPED_ENUM})", "x\\y"),
    (f"CAST('q\\'', {ESCAPED_ENUM})", "q'"),
    ("CAST(NULL, 'Nullable(Int32)')", None), ("toNullable(toInt32(-7))", -7),
    ("toNullable('\\\\N')", "\\N"), ("NULL", None), ("[]", []), ("[NULL]", [None]),
    (f"splitByChar('|', {quoted(TRICKY + '|')})", [TRICKY, ""]),
    ("[NULL, 'NULL', 'a']", [None, "NULL", "a"]),
    ("[[1, NULL], [], [NULL]]::Array(Array(Nullable(Int32)))", [[1, None], [], [None]]),
    ("[nan, inf, -inf, 1.25]", [NAN, INF, -INF, 1.25]), ("[true, false]", [True, False]),
    ("[toDate32('1900-01-01')]", [date(1900, 1, 1)]),
    ("[toDateTime64('1969-12-31 23:59:59.999', 3, 'UTC')]", [BEFORE_1970]),
    ("[toDecimal64('1.5', 4), toDecimal64('-0.0001', 4)]", [Decimal("1.5000"), Decimal("-0.0001")]),
    ("[toUUID('00000000-0000-0000-0000-000000000001')]", [uuid.UUID(int=1)]),
    ("[toIPv4('1.2.3.4')]", [IPv4Address("1.2.3.4")]), (f"[CAST('b', {ENUM})]", ["b"]),
    ("[toFixedString('a', 3)]", ["a"]), ("[unhex('ff'), 'x']", [b"\xff", "x"]),
    ("tuple(1, 'x', [2])", (1, "x", [2])), ("((1, 2), 'x')", ((1, 2), "x")),
    ("tuple(NULL, 'q''', 1.5)::Tuple(Nullable(Int8), String, Float64)", (None, "q'", 1.5)),
    ("CAST((1, 'a,b'), 'Tuple(x Int32, y String)')", (1, "a,b")),
    ("[(1, 'a'), (2, 'b,c')]::Array(Tuple(Int32, String))", [(1, "a"), (2, "b,c")]),
    ("map('k', [1], 'k2', [])", {"k": [1], "k2": []}),
    ("map('a:b', 'c,d', '}', '{', '', '''')", {"a:b": "c,d", "}": "{", "": "'"}),
    ("map(1, (1, 'x'), 2, (2, ''))", {1: (1, "x"), 2: (2, "")}),
    ("CAST(map(), 'Map(String, UInt8)')", {}), ("toLowCardinality('lc')", "lc"),
    ("CAST(NULL, 'LowCardinality(Nullable(String))')", None),
]
# fmt: on


@pytest.mark.parametrize("expression, expected", TYPE_CASES, ids=[e for e, _ in TYPE_CASES])
def test_both_formats_decode_each_type(engine, expression, expected):
    sql = f"SELECT {expression} AS v"
    row_binary = engine.execute(sql)
    tab_separated = decode_tab_separated(answer(engine, sql))
    # repr tells apart what == does not (1 and True, Decimal scales, -0.0, str and bytes), and
    # makes nan equal to nan.
    assert repr(row_binary) == repr([(expected,)])
    assert repr(tab_separated) == repr(row_binary)


@pytest.mark.parametrize(
    "sql, expected",
    [
        (
            "SELECT number, toString(number), [number] FROM numbers(2)",
            [(0, "0", [0]), (1, "1", [1])],
        ),
        ("SELECT 1 AS v WHERE 0", []),
        ("SELECT 'a\tb' AS `odd\tname`, 2 AS `x`", [("a\tb", 2)]),
    ],
)
def test_rows_and_columns(engine, sql, expected):
    assert engine.execute(sql) == expected
    assert decode_tab_separated(answer(engine, sql)) == expected


def test_datetimes_without_zone_use_the_given_zone(engine):
    sql = "SELECT toDateTime(0) AS a, toDateTime(0, 'UTC') AS b, [toDateTime64(0, 3)] AS c"
    raw = answer(engine, sql, "RowBinaryWithNamesAndTypes")
    epoch, nine = datetime(1970, 1, 1), datetime(1970, 1, 1, 9)
    assert decode_row_binary(raw, ZoneInfo("Asia/Tokyo")) == [(nine, epoch, [nine])]
    assert decode_row_binary(raw) == [(epoch, epoch, [epoch])]


# ---- connect() ---------------------------------------------------------------------------------


def test_embedded_client_is_shared(engine):
    assert connect("chdb:") is engine
    assert connect("chdb::memory:") is engine
    assert connect() is engine


@pytest.mark.parametrize(
    "dsn", ["", "chdb", "mysql://u:p@h:1/db", "http://", "https:///db", "clickhouse://h:9000/db"]
)
def test_unsupported_dsn(dsn):
    with pytest.raises(ValueError) as e:
        connect(dsn)
    assert str(e.value) == (
        f"Unsupported ClickHouse DSN {dsn!r}: use 'chdb:', 'chdb:<path>' or "
        "'http://user:password@host:port/database'"
    )


@pytest.mark.parametrize("dsn, type_name", [(b"chdb:", "bytes"), (None, "NoneType")])
def test_dsn_must_be_text(dsn, type_name):
    with pytest.raises(TypeError) as e:
        connect(dsn)
    assert str(e.value) == f"dsn must be a str, not {type_name}"


ONE_ENGINE = """
import sys
from kelvora.clickhouse import ClickHouseError, connect

def attempt(dsn):
    try:
        connect(dsn)
    except ClickHouseError as error:
        print(error)

first = connect("chdb:")
attempt("chdb:data")
print(first.execute("SELECT 1"))
first.close()
other = connect("chdb:data")
print(other.execute("SELECT 2"), connect("chdb:" + sys.argv[1]) is other)
attempt("chdb:")
"""


def test_one_engine_per_process(tmp_path):
    # In a process of its own, so that this one's engine is left alone.
    path = str(tmp_path / "data")
    command = [sys.executable, "-c", ONE_ENGINE, path]
    done = subprocess.run(
        command, cwd=tmp_path, env=os.environ.copy(), capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    refusal = (
        "The embedded ClickHouse engine is already open on {!r}; a process can open one data "
        "directory, so {!r} cannot be opened"
    )
    assert done.stdout.splitlines() == [
        refusal.format(":memory:", path),
        "[(1,)]",
        "[(2,)] True",
        refusal.format(path, ":memory:"),
    ]


# ---- statements on the embedded engine ---------------------------------------------------------


def test_errors(engine):
    with pytest.raises(ClickHouseError) as e:
        engine.execute("SELEC 1")
    assert not isinstance(e.value, RuntimeError) and "Syntax error" in str(e.value)
    assert engine.execute("SELECT 1") == [(1,)]
    # Binding errors come before the engine is asked.
    with pytest.raises(TypeError) as e:
        engine.execute("SELEC %(x)s", {"x": {1}})
    assert str(e.value) == "Parameter 'x': a value of type set has no ClickHouse literal"


def test_threads_share_one_client(engine, database):
    table = f"{database}.t"
    engine.execute(
        f"CREATE TABLE {table} (t UInt8, n UInt16, s String) ENGINE = MergeTree ORDER BY n"
    )

    def work(thread):
        for n in range(50):
            params = {"t": thread, "n": thread * 100 + n, "s": f"{thread}'\\{n}"}
            engine.execute(f"INSERT INTO {table} VALUES (%(t)s, %(n)s, %(s)s)", params)
            assert engine.execute("SELECT %(t)s, %(s)s", params) == [(thread, params["s"])]

    with ThreadPoolExecutor(16) as pool:
        list(pool.map(work, range(16)))
    rows = engine.execute(f"SELECT t, n, s FROM {table} ORDER BY n")
    assert rows == [(t, t * 100 + n, f"{t}'\\{n}") for t in range(16) for n in range(50)]


def test_mutations_are_visible_to_the_next_statement(engine, database):
    table = f"{database}.t"
    engine.execute(f"CREATE TABLE {table} (id UInt64, name String) ENGINE = MergeTree ORDER BY id")
    assert engine.execute(f"INSERT INTO {table} VALUES (1, 'a'), (2, 'b'), (3, 'c')") == []
    engine.execute(f"ALTER TABLE {table} UPDATE name = %(n)s WHERE id = 1", {"n": "z'\\"})
    select = f"SELECT * FROM {table} ORDER BY id"
    assert engine.execute(select) == [(1, "z'\\"), (2, "b"), (3, "c")]
    engine.execute(f"ALTER TABLE {table} DELETE WHERE name = %(n)s", {"n": "b"})
    assert engine.execute(select) == [(1, "z'\\"), (3, "c")]


# ---- a server over HTTP ------------------------------------------------------------------------

TYPED_TABLE = """
CREATE TABLE {table} (
    id UInt64, i8 Int8, u64 UInt64, i64 Int64, f32 Float32, f64 Float64, s String, raw String,
    fs FixedString(4), d Date, dt DateTime, dtz DateTime('Asia/Tokyo'), u UUID, dec Decimal64(4),
    e Enum8('a' = 1, 'b' = -2), ns Nullable(String), arr Array(Nullable(Int32)),
    arrs Array(String), tp Tuple(Int32, String)
) ENGINE = MergeTree ORDER BY id
"""
# fmt: off
TYPED_ROWS = [
    (1, -128, 2**64 - 1, -(2**63), -2.25, 0.1, TRICKY, b"\xff\x00'\\", "ab", date(2024, 2, 29),
     datetime(2024, 1, 2, 3, 4, 5), datetime(2024, 1, 2, 3, 4, 5), uuid.UUID(int=2**128 - 1),
     Decimal("-1.2345"), "b", None, [1, None], [TRICKY, "a,b", "c]'"], (1, "x'y")),
    (2, 127, 0, 2**63 - 1, INF, NAN, "ünï ☃ 😀", "", "abcd", date(1970, 1, 2),
     datetime(2105, 12, 31, 23, 59, 59), datetime(2000, 6, 1), uuid.UUID(int=0),
     Decimal("99999999999999.9999"), "a", "NULL", [], [], (-1, "")),
]
# fmt: on


def fill_typed_table(client, table):
    client.execute(TYPED_TABLE.format(table=table))
    for row in TYPED_ROWS:
        values = ", ".join(f"%(v{i})s" for i in range(len(row)))
        client.execute(
            f"INSERT INTO {table} VALUES ({values})", {f"v{i}": v for i, v in enumerate(row)}
        )
    return client.execute(f"SELECT * FROM {table} ORDER BY id")


@pytest.fixture
def server_client(clickhouse_server, server_database):
    client = connect(clickhouse_server.dsn(server_database))
    yield client
    client.close()


def test_server_answers_like_the_embedded_engine(engine, database, server_client):
    embedded = fill_typed_table(engine, f"{database}.typed")
    assert repr(embedded) == repr(TYPED_ROWS)
    assert repr(fill_typed_table(server_client, "typed")) == repr(embedded)


def test_server_epoch_dates(server_client):
    # Old servers write the first day of the epoch as 0000-00-00 in their text answers.
    assert server_client.execute(
        "SELECT toDate(0), toDateTime(0, 'UTC'), [toDate(0)], toNullable(toDate(0))"
    ) == [(date(1970, 1, 1), datetime(1970, 1, 1), [date(1970, 1, 1)], date(1970, 1, 1))]


def test_server_refusal_has_the_server_text(clickhouse_server, server_database, server_client):
    for sql in ["SELEC 1", "SELECT * FROM missing_table"]:
        with pytest.raises(QueryError) as direct:
            clickhouse_server.query(sql, database=server_database)
        with pytest.raises(ClickHouseError) as e:
            server_client.execute(sql)
        assert str(e.value) == direct.value.body.strip()
    # The connection is still usable after a refusal.
    assert server_client.execute("SELECT %(v)s", {"v": TRICKY}) == [(TRICKY,)]


def test_server_statements_and_threads(server_client):
    assert server_client.execute("CREATE TABLE t (n UInt16, s String) ENGINE = Log") == []
    assert server_client.execute("SELECT n FROM t") == []

    def work(thread):
        for n in range(20):
            params = {"n": thread * 100 + n, "s": f"{thread}'\\\t{n}"}
            assert server_client.execute("INSERT INTO t VALUES (%(n)s, %(s)s)", params) == []
            assert server_client.execute("SELECT %(s)s", params) == [(params["s"],)]

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(work, range(8)))
    rows = server_client.execute("SELECT n, s FROM t ORDER BY n")
    assert rows == [(t * 100 + n, f"{t}'\\\t{n}") for t in range(8) for n in range(20)]


# Expressions of every type 18.16 has, in the forms its text answers have trouble with.
# fmt: off
SERVER_CASES = [
    "toUInt8(255)", "toUInt64('18446744073709551615')", "toInt8(-128)",
    "toInt64('-9223372036854775808')", "toFloat32(0.1)", "toFloat64(-0.0)", "[nan, inf, -inf]",
    "toFloat32(-inf)", quoted(TRICKY), "unhex('ff00fe0a09')", "toFixedString('ab', 5)",
    "toFixedString(unhex('ff'), 2)", "toDate(0)", "toDate('2149-06-06')", "toDateTime(0)",
    "toDateTime('2024-01-02 03:04:05', 'Asia/Tokyo')", "toDateTime('2105-12-31 23:59:59', 'UTC')",
    f"toUUID('{SOME_UUID}')", "toDecimal32('-1.5', 3)", "toDecimal64('-0.0001', 4)",
    "toDecimal128('-12345678901234567.5', 20)", f"CAST('it\\'s', {ENUM})",
    "CAST('b', 'Enum16(\\'a\\' = 1000, \\'b\\' = -1000)')", "NULL", "[NULL]", "[]",
    "CAST(NULL, 'Nullable(String)')", "toNullable('\\\\N')", "[NULL, 'NULL', 'a']",
    "[[1, NULL], [], [NULL]]", "tuple(NULL, 'q''', 1.5)", "((1, 2), 'x')",
    "[(1, 'a'), (2, 'b,c')]", "toLowCardinality('lc')", "[toLowCardinality('a')]",
    "toLowCardinality(toNullable('x'))", "CAST(NULL, 'LowCardinality(Nullable(String))')",
    "toIntervalDay(3)", "number", "toString(number % 3)", "toLowCardinality(toString(number % 3))",
    "if(number % 2 = 0, NULL, toString(number))", "[if(number % 2 = 0, NULL, number)]",
    "toDate(number)",
]
# fmt: on


@pytest.mark.parametrize("expression", SERVER_CASES)
def test_server_native_answers_equal_its_text_answers(clickhouse_server, server_client, expression):
    # Several blocks of three rows: each block has its own LowCardinality dictionary.
    sql = f"SELECT {expression} AS v FROM system.numbers LIMIT 7 SETTINGS max_block_size = 3"
    text = clickhouse_server.query_bytes(sql, default_format="TabSeparatedWithNamesAndTypes")
    assert server_client._transport.format == "Native"
    assert repr(server_client.execute(sql)) == repr(decode_tab_separated(text))


@pytest.mark.parametrize(
    "expression, expected",
    [
        # 18.16's text shows these in the server's zone, or wrapped around.
        ("toDateTime(4294967295, 'UTC')", datetime(2106, 2, 7, 6, 28, 15)),
        ("[toDateTime(0, 'Asia/Tokyo')]", [datetime(1970, 1, 1, 9)]),
        ("toNullable(toDateTime(0, 'America/New_York'))", datetime(1969, 12, 31, 19)),
        ("(toDateTime(0, 'Asia/Tokyo'), 1)", (datetime(1970, 1, 1, 9), 1)),
    ],
)
def test_server_native_answers_where_its_text_is_wrong(server_client, expression, expected):
    assert server_client.execute(f"SELECT {expression}") == [(expected,)]


def test_server_zones_of_datetime_columns_are_described(server_client, server_database):
    # The Native answer names a zoned column "DateTime"; its zone comes from DESCRIBE, which a
    # statement ending in a comment or a semicolon does not break.
    server_client.execute("CREATE TABLE z (t DateTime('Asia/Tokyo'), u DateTime) ENGINE = Memory")
    server_client.execute("INSERT INTO z VALUES (0, 0)")
    expected = [(datetime(1970, 1, 1, 9), datetime(1970, 1, 1))]
    for sql in ["SELECT t, u FROM z", "SELECT t, u FROM z; ", "SELECT t, u FROM z -- both"]:
        assert server_client.execute(sql) == expected


def test_a_datetime_with_microseconds_binds_in_whole_seconds_before_datetime64(server_client):
    # 18.16 has no DateTime64: the client tells the binder so, and the fraction is dropped.
    server_client.execute("CREATE TABLE stamps (at DateTime) ENGINE = Memory")
    moment = datetime(2024, 5, 6, 7, 8, 9, 654321)
    server_client.execute("INSERT INTO stamps (at) VALUES (%(at)s)", {"at": moment})
    found = server_client.execute("SELECT at FROM stamps WHERE at = %(at)s", {"at": moment})
    assert found == [(moment.replace(microsecond=0),)]
