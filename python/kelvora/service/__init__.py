"""The ready-made kelvora service: ``kelvora serve`` (also ``python -m kelvora``).

A FastAPI app built only from the package's public pieces:

- ``/config``: the configuration router over a ``ConfigStore`` (config name and environment
  chosen by the settings, seeded with a small built-in payload);
- one CRUD router with history per table (``/<table-name>``, "_" written as "-");
- ``/cache/<table>``: read-only views of the tables asked to be cached, served from DuckDB through
  ``DuckDbBackend`` (list, get by key, table info; ``POST /cache/<table>/refresh`` reloads);
- ``/healthz``, ``/readyz`` and Prometheus metrics at ``/metrics``; an ``X-Request-ID`` on every
  answer and in every log line;
- OpenAPI documentation at ``/docs``.

With no options it runs the embedded ClickHouse engine in ``./kelvora-data`` (created on first
start) with a demo table ``products``. Options come from flags or from a TOML file
(``--config kelvora.toml``)::

    data_dir = "./kelvora-data"
    dsn = "http://default:@127.0.0.1:8123/default"   # a server instead of the embedded engine
    config_name = "default"
    environment = "default"
    host = "127.0.0.1"
    port = 8000
    log_level = "info"
    log_format = "text"        # or "json": one object a line, with the request id
    ready_timeout = 2.0        # seconds /readyz waits for the engine
    api_keys = ["..."]         # keys for every route (X-API-Key or Authorization: Bearer)
    read_only_api_keys = []    # keys for GET only
    cors_origins = ["https://app.example.com"]
    show_error_details = false # true: 500 answers show the whole error (development)

    [[tables]]
    name = "events"
    key = "id"
    filterable = ["status", "region"]
    order_by = "created_at DESC"
    cache = true

Flags override the file. A start-up problem (bad DSN, missing table or key column, busy data
directory) ends the process with status 2 and one line saying what is wrong.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import decimal
import functools
import inspect
import keyword
import logging
import logging.config
import os
import re
import sys
import tomllib
from collections.abc import AsyncIterator
from dataclasses import dataclass
from typing import (
    TYPE_CHECKING,
    Annotated,
    Any,
    Callable,
    ClassVar,
    Dict,
    List,
    Literal,
    Optional,
    Tuple,
)

from pydantic import BaseModel, ConfigDict, Field, ValidationError, field_validator
from pydantic_settings import BaseSettings, SettingsConfigDict

if TYPE_CHECKING:
    from fastapi import APIRouter, FastAPI

    from kelvora.cache import DuckDbCacheManager
    from kelvora.clickhouse import Client

__all__ = [
    "Column",
    "Settings",
    "StartupError",
    "TableSettings",
    "create_app",
    "describe_table",
    "main",
    "table_models",
]

DEFAULT_CONFIG = {
    "service": {"name": "kelvora", "greeting": "Hello from kelvora"},
    "features": {"history": True, "cache": True},
    "limits": {"page_size": 100},
}

DEMO_TABLE = "products"
_DEMO_SCHEMA = """
    CREATE TABLE IF NOT EXISTS products (
        id UInt64,
        name String,
        category String,
        price Float64,
        created_at DateTime
    ) ENGINE = MergeTree ORDER BY (id, created_at)
"""
_DEMO_ROWS = [
    (1, "Kettle", "kitchen", 24.5),
    (2, "Desk lamp", "office", 31.0),
    (3, "Notebook", "office", 3.2),
    (4, "Teapot", "kitchen", 18.9),
    (5, "Backpack", "travel", 59.0),
]


class StartupError(Exception):
    """A problem with the settings or the engines that stops the service from starting."""


_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?")
_ENV_PREFIX = "KELVORA_"


class TableSettings(BaseModel):
    """One table served by a CRUD router (and, with ``cache``, by a cached read-only view)."""

    model_config = ConfigDict(extra="forbid")

    name: str
    key: str = "id"
    filterable: Optional[List[str]] = None
    order_by: Optional[str] = None
    cache: bool = False
    timestamp: Optional[str] = None  # the creation-time column; None: created_at if present

    @field_validator("name")
    @classmethod
    def _identifier(cls, name: str) -> str:
        if not _NAME.fullmatch(name):
            raise ValueError(f"table name {name!r} is not a ClickHouse identifier")
        return name


class Settings(BaseModel):
    """The service's settings, from flags, environment variables (``KELVORA_<NAME>``) and a
    TOML file, in that order of precedence, over the defaults."""

    model_config = ConfigDict(extra="forbid")

    data_dir: str = Field(
        default="./kelvora-data", description="the embedded engine's data directory"
    )
    dsn: Optional[str] = Field(
        default=None,
        description="a ClickHouse server instead: http://user:password@host:8123/database",
    )
    tables: List[TableSettings] = Field(default_factory=list, description="tables to serve")
    config_name: str = Field(default="default", description="the configuration's name")
    environment: str = Field(default="default", description="the configuration's environment")
    host: str = Field(default="127.0.0.1", description="the address to serve on")
    port: int = Field(default=8000, ge=1, le=65535, description="the port to serve on")
    log_level: Literal["critical", "error", "warning", "info", "debug"] = Field(
        default="info", description="how loudly to log"
    )
    log_format: Literal["text", "json"] = Field(
        default="text", description="log lines as text or as one JSON object each"
    )
    ready_timeout: float = Field(
        default=2.0, gt=0, description="seconds /readyz waits for the engine's answer"
    )
    api_keys: List[Annotated[str, Field(min_length=1)]] = Field(
        default_factory=list,
        description="keys that may call every route, sent as X-API-Key or Authorization: "
        "Bearer (none: no key is asked for)",
    )
    read_only_api_keys: List[Annotated[str, Field(min_length=1)]] = Field(
        default_factory=list, description="keys that may only read (GET)"
    )
    cors_origins: List[str] = Field(
        default_factory=list, description="origins whose browsers may call the service"
    )
    show_error_details: bool = Field(
        default=False, description="500 answers show the whole error (for development)"
    )

    @property
    def engine_dsn(self) -> str:
        return self.dsn or "chdb:" + os.path.join(self.data_dir, "clickhouse")

    @property
    def demo(self) -> bool:
        """The demo table is made on the embedded engine when no table is named."""
        return self.dsn is None and not self.tables


class _Environment(BaseSettings, Settings):
    """The settings the environment gives (``KELVORA_PORT=8001``; ``KELVORA_TABLES`` in JSON)."""

    model_config = SettingsConfigDict(env_prefix=_ENV_PREFIX, extra="ignore")


def _validation_text(error: ValidationError, origin: Callable[[Tuple[Any, ...]], str]) -> str:
    """Every problem on one line: where the value came from, and what was expected."""
    problems = []
    for entry in error.errors(include_url=False):
        message = entry["msg"].removeprefix("Value error, ")
        problems.append(f"{origin(entry['loc'])}: {message}")
    return "; ".join(problems)


def _dotted(location: Tuple[Any, ...]) -> str:
    return ".".join(str(part) for part in location)


def _table_flag(entry: str) -> TableSettings:
    name, _, key = entry.partition(":")
    try:
        return TableSettings(name=name, key=key or "id")
    except ValidationError as error:
        raise StartupError(_validation_text(error, lambda _: f"--table {entry}")) from None


def _parser() -> argparse.ArgumentParser:
    fields = Settings.model_fields

    def about(name: str) -> str:
        default = fields[name].get_default(call_default_factory=True)
        shown = "none" if default is None or default == [] else default
        return f"{fields[name].description} (default: {shown}; {_ENV_PREFIX}{name.upper()})"

    from kelvora import __version__

    parser = argparse.ArgumentParser(
        prog="kelvora serve",
        description=__doc__.split("\n\n")[0],
        epilog="Flags override environment variables, which override the file.",
    )
    parser.add_argument("--version", action="version", version=f"kelvora {__version__}")
    parser.add_argument("--config", help="a TOML file with the settings below and [[tables]]")
    parser.add_argument("--data-dir", help=about("data_dir"))
    parser.add_argument("--dsn", help=about("dsn"))
    parser.add_argument(
        "--table",
        action="append",
        metavar="NAME[:KEY]",
        help="serve a table with a CRUD router (repeatable; the key column defaults to id; "
        "default: the demo table products on the embedded engine)",
    )
    parser.add_argument("--cache", action="append", metavar="NAME", help="also cache this table")
    parser.add_argument("--config-name", help=about("config_name"))
    parser.add_argument("--environment", help=about("environment"))
    parser.add_argument("--host", help=about("host"))
    parser.add_argument("--port", type=int, help=about("port"))
    parser.add_argument(
        "--log-level",
        choices=["critical", "error", "warning", "info", "debug"],
        help=about("log_level"),
    )
    parser.add_argument("--log-format", choices=["text", "json"], help=about("log_format"))
    parser.add_argument("--ready-timeout", type=float, help=about("ready_timeout"))
    parser.add_argument(
        "--api-key", dest="api_keys", action="append", metavar="KEY", help=about("api_keys")
    )
    parser.add_argument(
        "--read-only-api-key",
        dest="read_only_api_keys",
        action="append",
        metavar="KEY",
        help=about("read_only_api_keys"),
    )
    parser.add_argument(
        "--cors-origin",
        dest="cors_origins",
        action="append",
        metavar="ORIGIN",
        help=about("cors_origins"),
    )
    parser.add_argument(
        "--show-error-details",
        action="store_true",
        default=None,
        help=about("show_error_details"),
    )
    return parser


def load_settings(argv: Optional[List[str]] = None) -> Settings:
    """Settings from flags, ``KELVORA_*`` environment variables and a TOML file (``--config``),
    each checked: a value of the wrong type or shape names its key and what was expected."""
    args = _parser().parse_args(argv)

    values: Dict[str, Any] = {}
    if args.config:
        try:
            with open(args.config, "rb") as handle:
                values = tomllib.load(handle)
        except (OSError, tomllib.TOMLDecodeError) as error:
            raise StartupError(f"cannot read {args.config}: {error}") from None
        try:
            # TOML has types of its own: a port written "8000" is a mistake, not a number.
            from_file = Settings.model_validate(values, strict=True)
        except ValidationError as error:
            text = _validation_text(error, lambda loc: f"{args.config}: {_dotted(loc)}")
            raise StartupError(text) from None
        values = from_file.model_dump(exclude_unset=True)
    try:
        environment = _Environment()
    except ValidationError as error:

        def variable(loc: Tuple[Any, ...]) -> str:
            name = _ENV_PREFIX + str(loc[0]).upper()
            return f"{name}: {_dotted(loc[1:])}" if loc[1:] else name

        text = _validation_text(error, variable)
        raise StartupError(text) from None
    values.update(environment.model_dump(include=environment.model_fields_set))
    flags = ("data_dir", "dsn", "config_name", "environment", "host", "port", "log_level")
    later = ("log_format", "ready_timeout", "api_keys", "read_only_api_keys", "cors_origins")
    for flag in (*flags, *later, "show_error_details"):
        if getattr(args, flag) is not None:
            values[flag] = getattr(args, flag)
    try:
        settings = Settings.model_validate(values)
    except ValidationError as error:
        raise StartupError(_validation_text(error, lambda loc: "--" + _dotted(loc))) from None
    settings.tables += [_table_flag(entry) for entry in args.table or []]
    for name in args.cache or []:
        matching = [table for table in settings.tables if table.name == name]
        if not matching:
            raise StartupError(f"--cache {name}: no such table among the served ones")
        matching[0].cache = True
    return settings


# --- Column types: annotations that admit exactly the values a ClickHouse column stores --------

_INTEGER = re.compile(r"(U?)Int(8|16|32|64|128|256)")
_DECIMAL = re.compile(r"Decimal(32|64|128|256)?")
_DECIMAL_PRECISION = {"32": 9, "64": 18, "128": 38, "256": 76}
_FLOAT32_MAX = 3.4028234663852886e38
_ENUM_LABEL = re.compile(r"'((?:[^'\\]|\\.)*)'\s*=\s*-?\d+")
_NAMED_ELEMENT = re.compile(r"([A-Za-z_][A-Za-z0-9_]*|`[^`]*`)\s+(\S.*)", re.S)
_ESCAPES = {"0": "\0", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}

# The ranges the engine stores without wrapping or clamping (naive times are taken as UTC).
_DATE = (datetime.date(1970, 1, 1), datetime.date(2149, 6, 6))
_DATE32 = (datetime.date(1900, 1, 1), datetime.date(2299, 12, 31))
_DATETIME = (datetime.datetime(1970, 1, 1), datetime.datetime(2106, 2, 7, 6, 28, 15))
_DATETIME64 = (datetime.datetime(1900, 1, 1), datetime.datetime(2299, 12, 31, 23, 59, 59, 999999))


def _split_type(type_name: str) -> Tuple[str, List[str]]:
    """A type's family and its top-level arguments: "Map(String, Array(UInt8))" gives
    ("Map", ["String", "Array(UInt8)"])."""
    family, _, rest = type_name.strip().partition("(")
    if not rest:
        return family.strip(), []
    arguments: List[str] = []
    depth, quoted, start, escaped = 0, False, 0, False
    body = rest[: rest.rfind(")")]
    for at, char in enumerate(body):
        if quoted:
            escaped, quoted = (False, True) if escaped else (char == "\\", char != "'")
        elif char == "'":
            quoted = True
        elif char in "([":
            depth += 1
        elif char in ")]":
            depth -= 1
        elif char == "," and depth == 0:
            arguments.append(body[start:at].strip())
            start = at + 1
    arguments.append(body[start:].strip())
    return family.strip(), arguments


def _unescape(label: str) -> str:
    return re.sub(r"\\(.)", lambda m: _ESCAPES.get(m.group(1), m.group(1)), label)


def _range_check(kind: str, low: Any, high: Any) -> Any:
    """A validator refusing values outside [low, high], with pydantic's wording."""
    from pydantic_core import PydanticCustomError

    def check(value: Any) -> Any:
        moment = value
        if isinstance(value, datetime.datetime) and value.tzinfo is not None:
            moment = value.astimezone(datetime.UTC).replace(tzinfo=None)
        if not low <= moment <= high:
            raise PydanticCustomError(
                "clickhouse_range",
                "Input should be from {low} to {high}, the range of {kind}",
                {"low": str(low), "high": str(high), "kind": kind},
            )
        return value

    return check


def _fixed_string_check(size: int) -> Any:
    from pydantic_core import PydanticCustomError

    def check(value: str) -> str:
        if len(value.encode("utf-8", "surrogatepass")) > size:
            raise PydanticCustomError(
                "clickhouse_fixed_string",
                "Input should be at most {size} bytes in UTF-8, the size of FixedString({size})",
                {"size": size},
            )
        return value

    return check


def _datetime_digits(type_name: str) -> Optional[int]:
    """The decimals of a second a DateTime or DateTime64 column keeps (None for other types)."""
    family, arguments = _split_type(type_name)
    while family in ("Nullable", "LowCardinality"):
        family, arguments = _split_type(arguments[0])
    if family == "DateTime":
        return 0
    if family == "DateTime64":
        return int(arguments[0]) if arguments else 3
    return None


def _truncated(value: datetime.datetime, digits: int) -> datetime.datetime:
    """A time cut to the decimals its column keeps, as the engine stores it."""
    step = 10 ** (6 - min(digits, 6))
    return value.replace(microsecond=value.microsecond // step * step)


def _annotation(type_name: str) -> Any:
    """The annotation of a column's values: a Python type narrowed to what the ClickHouse type
    holds (ranges, digits, sizes, labels), so pydantic refuses the rest with a 422 naming the
    field. Types it does not know are taken as they come (Any)."""
    import ipaddress
    import uuid
    from typing import Annotated, Literal

    from pydantic import AfterValidator, Field

    family, arguments = _split_type(type_name)
    element: Any  # annotations are built at run time
    if family == "Nullable":
        element = _annotation(arguments[0])
        return Optional[element]
    if family == "LowCardinality":
        return _annotation(arguments[0])
    if family == "SimpleAggregateFunction":
        return _annotation(arguments[-1])
    if family == "Array":
        element = _annotation(arguments[0])
        return List[element]
    if family == "Map":
        key: Any = _annotation(arguments[0])
        element = _annotation(arguments[1])
        return Dict[key, element]
    if family == "Tuple":
        elements = []
        for argument in arguments:
            named = _NAMED_ELEMENT.fullmatch(argument)
            elements.append(_annotation(named.group(2) if named else argument))
        return Tuple[tuple(elements)]
    integer = _INTEGER.fullmatch(family)
    if integer:
        bits = int(integer.group(2))
        low, high = (
            (0, 2**bits - 1) if integer.group(1) else (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)
        )
        return Annotated[int, Field(ge=low, le=high)]
    if family == "Float32":
        return Annotated[
            float, AfterValidator(_range_check("Float32", -_FLOAT32_MAX, _FLOAT32_MAX))
        ]
    if family in ("Float64", "BFloat16"):
        return float
    if family == "Bool":
        return bool
    decimal_ = _DECIMAL.fullmatch(family)
    if decimal_ and arguments:
        if decimal_.group(1):
            precision, scale = _DECIMAL_PRECISION[decimal_.group(1)], int(arguments[0])
        else:
            precision, scale = int(arguments[0]), int(arguments[1]) if len(arguments) > 1 else 0
        return Annotated[decimal.Decimal, Field(max_digits=precision, decimal_places=scale)]
    if family == "String":
        return str
    if family == "FixedString":
        size = int(arguments[0])
        return Annotated[str, Field(max_length=size), AfterValidator(_fixed_string_check(size))]
    if family == "Date":
        return Annotated[datetime.date, Field(ge=_DATE[0], le=_DATE[1])]
    if family == "Date32":
        return Annotated[datetime.date, Field(ge=_DATE32[0], le=_DATE32[1])]
    if family in ("DateTime", "DateTime64"):
        low, high = _DATETIME if family == "DateTime" else _DATETIME64
        digits = _datetime_digits(type_name) or 0
        return Annotated[
            datetime.datetime,
            AfterValidator(_range_check(family, low, high)),
            AfterValidator(functools.partial(_truncated, digits=digits)),
        ]
    if family == "UUID":
        return uuid.UUID
    if family == "IPv4":
        return ipaddress.IPv4Address
    if family == "IPv6":
        return ipaddress.IPv6Address
    if family in ("Enum8", "Enum16", "Enum"):
        labels = tuple(_unescape(label) for label in _ENUM_LABEL.findall(type_name))
        return Literal[labels] if labels else str
    return Any


# --- Table models: request bodies built from DESCRIBE ---------------------------------------


@dataclass(frozen=True)
class Column:
    """One column as DESCRIBE and system.columns give it."""

    name: str
    type: str
    default_kind: str = ""  # DEFAULT, MATERIALIZED, ALIAS, EPHEMERAL or ""
    default_expression: str = ""
    in_key: bool = False  # in the sorting, primary or partition key, which no mutation updates

    @property
    def nullable(self) -> bool:
        family, arguments = _split_type(self.type)
        if family == "LowCardinality":
            family, arguments = _split_type(arguments[0])
        return family == "Nullable"

    @property
    def insertable(self) -> bool:
        """The engine refuses values for MATERIALIZED and ALIAS columns."""
        return self.default_kind not in ("MATERIALIZED", "ALIAS")

    @property
    def description(self) -> str:
        """The column's type on one line, with its default where the engine fills one in."""
        text = re.sub(r"\(\s+", "(", re.sub(r"\s+", " ", self.type))
        if self.default_kind in ("DEFAULT", "EPHEMERAL") and self.default_expression:
            return f"{text}, {self.default_kind} {self.default_expression}"
        return text


def _without_default(schema: Dict[str, Any]) -> None:
    """A field that may be left out but not sent as null: its schema shows no default."""
    schema.pop("default", None)


def _now(digits: int) -> datetime.datetime:
    """The current time in UTC to `digits` decimals of a second, as a DateTime column keeps it
    (servers before 20 refuse a DateTime literal with a fraction)."""
    return _truncated(datetime.datetime.now(datetime.UTC), digits)


@functools.cache
def _body_base() -> type[BaseModel]:
    from pydantic import BaseModel, ConfigDict

    class Body(BaseModel):
        """A request body of table columns. Its dump leaves out what the client left out, so
        the engine's default applies, names the columns, and carries the creation time in the
        timestamp column of a create body."""

        model_config = ConfigDict(extra="forbid", protected_namespaces=())
        # The creation-time column a create body fills, with its decimals of a second.
        __kelvora_timestamp__: ClassVar[Tuple[str, int]] = ("", 0)

        def model_dump(self, **options: Any) -> Dict[str, Any]:
            options.setdefault("exclude_unset", True)
            options.setdefault("by_alias", True)
            data = super().model_dump(**options)
            column, digits = self.__kelvora_timestamp__
            if column and column not in data:
                data[column] = _now(digits)
            return data

    return Body


def _field_name(column: str, index: int) -> Tuple[str, Optional[str]]:
    """The model field of a column, with the column as alias where it cannot be the name."""
    from pydantic import BaseModel

    usable = column.isidentifier() and not keyword.iskeyword(column)
    if usable and not column.startswith("_") and not hasattr(BaseModel, column):
        return column, None
    return f"column_{index}", column


def table_models(
    title: str, columns: List[Column], key: str, timestamp: str
) -> Tuple[type[BaseModel], type[BaseModel]]:
    """The create and update models of a table.

    Create: the key and every column without a default are required; columns with a default
    and Nullable ones may be left out (the engine's default applies); the timestamp column is
    the router's to fill; MATERIALIZED and ALIAS columns are the engine's. Update: every column
    the engine can update (not in the sorting, primary or partition key), each optional.
    Unknown fields are refused."""
    from pydantic import Field, create_model

    create: Dict[str, Any] = {}
    update: Dict[str, Any] = {}
    for index, column in enumerate(columns):
        if not column.insertable:
            continue
        name, alias = _field_name(column.name, index)
        annotation = _annotation(column.type)
        about = column.description
        if column.name == key:
            create[name] = (annotation, Field(alias=alias, description=about))
        elif column.name != timestamp:
            if column.nullable:
                create[name] = (annotation, Field(None, alias=alias, description=about))
            elif column.default_kind:
                optional = Field(
                    None, alias=alias, description=about, json_schema_extra=_without_default
                )
                create[name] = (annotation, optional)
            else:
                create[name] = (annotation, Field(alias=alias, description=about))
        if not column.in_key and column.name != key and column.default_kind != "EPHEMERAL":
            update[name] = (Optional[annotation], Field(None, alias=alias, description=about))
    base = _body_base()
    stamped = base
    for column in columns:
        if column.name == timestamp:
            filled = (timestamp, _datetime_digits(column.type) or 0)
            stamped = type(title + "Body", (base,), {"__kelvora_timestamp__": filled})
    return (
        create_model(title + "Create", __base__=stamped, **create),
        create_model(title + "Update", __base__=base, **update),
    )


def _timestamp_column(table: TableSettings, columns: List[Column]) -> str:
    """The column the router fills with the creation time: the table's setting, else
    ``created_at`` where it is a plain DateTime column, else none ("")."""
    if table.timestamp is not None:
        return table.timestamp
    for column in columns:
        family, arguments = _split_type(column.type)
        if family == "Nullable":
            family, _ = _split_type(arguments[0])
        plain = column.default_kind in ("", "DEFAULT")
        if column.name == "created_at" and plain and family in ("DateTime", "DateTime64"):
            return column.name
    return ""


def describe_table(client: Client, name: str) -> List[Column]:
    """The columns of a table, with their defaults and whether a key holds them."""
    rows = client.execute("DESCRIBE TABLE " + name)
    database, _, table = name.rpartition(".")
    where = "database = %(database)s" if database else "database = currentDatabase()"
    in_key = {
        row[0]
        for row in client.execute(
            "SELECT name FROM system.columns WHERE " + where + " AND table = %(table)s "
            "AND (is_in_sorting_key OR is_in_primary_key OR is_in_partition_key)",
            {"database": database, "table": table},
        )
    }
    return [Column(row[0], row[1], row[2], row[3], row[0] in in_key) for row in rows]


def _describe(client: Client, table: TableSettings) -> List[Column]:
    try:
        columns = describe_table(client, table.name)
    except Exception as error:
        raise StartupError(f"table {table.name!r} cannot be served: {error}") from None
    names = [column.name for column in columns]
    if table.key not in names:
        raise StartupError(f"table {table.name!r} has no key column {table.key!r}")
    for name in table.filterable or []:
        if name not in names:
            raise StartupError(f"table {table.name!r} has no column {name!r} to filter by")
    if table.timestamp and table.timestamp not in names:
        raise StartupError(f"table {table.name!r} has no timestamp column {table.timestamp!r}")
    return columns


def _seed_demo(client: Client) -> None:
    client.execute(_DEMO_SCHEMA)
    if client.execute("SELECT count() FROM " + DEMO_TABLE)[0][0]:
        return
    created = datetime.datetime(2024, 1, 1)
    for key, name, category, price in _DEMO_ROWS:
        client.execute(
            "INSERT INTO products (id, name, category, price, created_at) "
            "VALUES (%(id)s, %(name)s, %(category)s, %(price)s, %(created_at)s)",
            {"id": key, "name": name, "category": category, "price": price, "created_at": created},
        )


# --- Cached views: read-only copies of tables in DuckDB --------------------------------------


def _cache_form(type_name: str) -> str:
    """How a column is kept in the cached copy: a nullable pandas dtype DuckDB stores natively,
    "text", or "json" (the value as the CRUD routes answer it, as JSON text)."""
    family, arguments = _split_type(type_name)
    while family in ("Nullable", "LowCardinality"):
        family, arguments = _split_type(arguments[0])
    integer = _INTEGER.fullmatch(family)
    if integer and int(integer.group(2)) <= 64:
        return "UInt64" if integer.group(1) else "Int64"
    if family in ("Float32", "Float64"):
        return "Float64"
    if family == "Bool":
        return "boolean"
    if family in ("String", "FixedString", "Enum8", "Enum16", "Enum"):
        return "text"
    return "json"


def _as_json_text(value: Any) -> Optional[str]:
    """A value as the CRUD routes answer it (FastAPI writes answers with pydantic), in JSON."""
    from pydantic_core import to_json

    return None if value is None else to_json(value).decode()


def _signature(
    function: Any, parameters: List[inspect.Parameter], returns: Any = inspect.Signature.empty
) -> Any:
    """`function` with the parameters FastAPI is to see."""
    function.__signature__ = inspect.Signature(parameters, return_annotation=returns)
    return function


def _cache_router(
    table: TableSettings, columns: List[Column], client: Client, cache: DuckDbCacheManager
) -> APIRouter:
    """Read-only routes over the cached copy of one table: the CRUD routes' paging bounds,
    answer shape, key and filter types, with every column type answered as JSON."""
    import pandas
    from fastapi import APIRouter, HTTPException, Query

    from kelvora.backends import DuckDbBackend
    from kelvora.rowplane import GenericListResponse

    database = "clickhouse"
    backend = DuckDbBackend(cache, database, table.key)
    router = APIRouter(prefix="/cache/" + table.name, tags=["cache: " + table.name])
    # What SELECT * answers: the columns the engine computes on reading are not in it.
    stored = [
        column for column in columns if column.insertable and column.default_kind != "EPHEMERAL"
    ]
    forms = {column.name: _cache_form(column.type) for column in stored}
    as_json = [name for name, form in forms.items() if form == "json"]

    def load() -> int:
        rows = client.execute("SELECT * FROM " + table.name + " ORDER BY " + table.key)
        frame: Dict[str, Any] = {}
        for at, (name, form) in enumerate(forms.items()):
            values = [row[at] for row in rows]
            if form == "json":
                frame[name] = pandas.array([_as_json_text(v) for v in values], dtype="string")
            elif form == "text":
                frame[name] = pandas.array(values, dtype="string")
            else:
                frame[name] = pandas.array(values, dtype=form)
        cache.store(database=database, table=table.name, df=pandas.DataFrame(frame))
        return len(rows)

    def decoded(records: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
        import json

        for record in records:
            for name in as_json:
                if record[name] is not None:
                    record[name] = json.loads(record[name])
        return records

    def condition(column: str, value: Any) -> Any:
        return _as_json_text(value) if forms[column] == "json" else value

    def page(filters: Dict[str, Any], limit: int, offset: int) -> Tuple[int, List[Dict[str, Any]]]:
        equal = {column: condition(column, v) for column, v in filters.items() if v is not None}
        total, records = cache.page(
            database=database, table=table.name, equal=equal, limit=limit, offset=offset
        )
        return total, decoded(records)

    annotations = {column.name: _annotation(column.type) for column in stored}
    filterable = list(dict.fromkeys(table.filterable or []))
    named = inspect.Parameter.KEYWORD_ONLY

    def list_cached(limit: int, offset: int, **filters: Any) -> Dict[str, Any]:
        """Rows of the cached copy in stored order, with equality filters, and their total."""
        chosen = {column: filters[f"filter_{at}"] for at, column in enumerate(filterable)}
        total, items = page(chosen, limit, offset)
        return {"total": total, "items": items, "limit": limit, "offset": offset}

    list_parameters = [
        inspect.Parameter("limit", named, default=Query(100, ge=1, le=1000), annotation=int),
        inspect.Parameter("offset", named, default=Query(0, ge=0), annotation=int),
    ] + [
        inspect.Parameter(
            f"filter_{at}",
            named,
            default=Query(None, alias=column),
            annotation=Optional[annotations.get(column, str)],
        )
        for at, column in enumerate(filterable)
    ]
    router.get("/", response_model=GenericListResponse)(_signature(list_cached, list_parameters))

    @router.get("/info", response_model=None)
    def cached_info() -> Dict[str, Any]:
        """Metadata of the cached copy: columns, row count, last refresh."""
        return backend.get_info(table.name)

    @router.post("/refresh", response_model=None)
    def refresh_cache() -> Dict[str, Any]:
        """Reload the cached copy from ClickHouse."""
        return {"status": "success", "rows": load()}

    def get_cached(**key: Any) -> Dict[str, Any]:
        """One row of the cached copy by its key."""
        _, records = page(key, 1, 0)
        if not records:
            value = key[table.key]
            raise HTTPException(
                status_code=404, detail=f"Record with {table.key}={value} not found in cache"
            )
        return records[0]

    # Named as the column (a path parameter name, as the CRUD router requires), without a
    # default: FastAPI would take a default's field for the annotation's constraints.
    key_parameter = inspect.Parameter(table.key, named, annotation=annotations[table.key])
    router.get("/{" + table.key + "}", response_model=None)(_signature(get_cached, [key_parameter]))

    load()
    return router


_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


class _RefuseControlCharacters:
    """ASGI middleware answering 400 to a path with a control character, before any routing:
    a routing pattern's `$` matches before a trailing newline, so `PUT /config/%0A` would
    otherwise reach `PUT /config/`."""

    def __init__(self, app: Any) -> None:
        self.app = app

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] in ("http", "websocket") and _CONTROL.search(scope.get("path", "")):
            from starlette.responses import JSONResponse

            if scope["type"] == "websocket":
                await send({"type": "websocket.close", "code": 1008})
                return
            answer = JSONResponse({"detail": "The path holds a control character"}, 400)
            await answer(scope, receive, send)
            return
        await self.app(scope, receive, send)


def _refuse_a_stranger(dsn: str) -> None:
    """Raises StartupError when the server a DSN names is not a ClickHouse server: every
    ClickHouse server answers ``GET /ping`` with "Ok."."""
    import urllib.error
    import urllib.parse
    import urllib.request

    url = urllib.parse.urlsplit(dsn)
    where = f"{url.scheme}://{url.hostname}:{url.port or (443 if url.scheme == 'https' else 80)}"
    try:
        with urllib.request.urlopen(where + "/ping", timeout=10) as answer:
            status, body = answer.status, answer.read(64)
    except urllib.error.HTTPError as error:
        status, body = error.code, b""
    except (OSError, ValueError):
        return  # the client's own error says what is wrong
    if (status, body) != (200, b"Ok.\n"):
        raise StartupError(
            f"{where} is not a ClickHouse server (GET /ping answered {status}, not 200 Ok.)"
        )


def create_app(settings: Settings) -> FastAPI:
    """The service's FastAPI app; engines open here and close when the app shuts down."""
    from fastapi import FastAPI

    from kelvora.backend import ConfigStore
    from kelvora.backends import ClickHouseBackend
    from kelvora.cache import DuckDbCacheManager
    from kelvora.clickhouse import ClickHouseConnectionError, ClickHouseError, connect
    from kelvora.rowplane import create_crud_router
    from kelvora.setplane import create_config_router

    from .observability import Metrics, Observe, add_probes
    from .security import add_cors, hide_error_details, key_dependency

    try:
        client = connect(settings.engine_dsn)
    except ClickHouseConnectionError as error:
        raise StartupError(str(error)) from None
    except Exception as error:
        if settings.dsn and settings.dsn.startswith(("http://", "https://")):
            _refuse_a_stranger(settings.dsn)
        if isinstance(error, (ClickHouseError, ValueError, OSError)):
            raise StartupError(str(error)) from None
        raise
    resources = contextlib.ExitStack()
    resources.callback(client.close)
    metrics = Metrics()
    metrics.instrument(client)
    try:
        if settings.demo:
            _seed_demo(client)
        tables = settings.tables or [
            TableSettings(name=DEMO_TABLE, filterable=["category"], order_by="id", cache=True)
        ]
        described = {table.name: _describe(client, table) for table in tables}
        store = ConfigStore(
            DEFAULT_CONFIG,
            client=client,
            config_name=settings.config_name,
            environment=settings.environment,
        )
        store.get_config()

        @contextlib.asynccontextmanager
        async def lifespan(app: FastAPI) -> AsyncIterator[None]:
            yield
            resources.close()

        app = FastAPI(title="kelvora", lifespan=lifespan)
        app.add_middleware(_RefuseControlCharacters)
        if settings.cors_origins:
            add_cors(app, settings.cors_origins)
        # Outermost, so that refusals and preflight answers carry a request id and are counted.
        app.add_middleware(Observe, metrics=metrics)
        hide_error_details(app, settings.show_error_details)
        authorize = None
        guard: List[Any] = []
        if settings.api_keys or settings.read_only_api_keys:
            from fastapi import Depends

            authorize = key_dependency(settings.api_keys, settings.read_only_api_keys)
            guard = [Depends(authorize)]
        add_probes(app, client, metrics, settings.ready_timeout, guard)
        app.include_router(create_config_router(store, auth_dependency=authorize))
        cache = None
        for table in tables:
            columns = described[table.name]
            title = table.name.replace(".", "_").title().replace("_", "")
            timestamp = _timestamp_column(table, columns)
            create_model, update_model = table_models(title, columns, table.key, timestamp)
            app.include_router(
                create_crud_router(
                    table.name,
                    ClickHouseBackend(client, primary_key=table.key),
                    create_model=create_model,
                    update_model=update_model if update_model.model_fields else None,
                    # Pages need an order to follow one another: the key's, unless one is given.
                    order_by=table.order_by or table.key,
                    filterable_fields=table.filterable,
                    enable_history=True,
                    timestamp_field=timestamp,
                ),
                dependencies=guard,
            )
            if table.cache:
                if cache is None:
                    cache = DuckDbCacheManager()
                    resources.callback(cache.close)
                app.include_router(_cache_router(table, columns, client, cache), dependencies=guard)
        return app
    except BaseException:
        resources.close()
        raise


def main(argv: Optional[List[str]] = None) -> int:
    """Entry point of ``kelvora serve``."""
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["serve"]:
        argv = argv[1:]
    fresh_data_dir: Optional[str] = None
    try:
        settings = load_settings(argv)
        import uvicorn

        from .observability import logging_config

        log_config = logging_config(settings.log_format, settings.log_level)
        logging.config.dictConfig(log_config)
        # The port first: a start that cannot serve touches nothing on disk.
        listener = _listen(settings.host, settings.port)
        if settings.dsn is None and not os.path.lexists(settings.data_dir):
            fresh_data_dir = settings.data_dir
        app = create_app(settings)
    except ImportError as error:
        print(f"kelvora: {error.name} is missing: pip install 'kelvora[serve]'", file=sys.stderr)
        return 2
    except Exception as error:  # noqa: BLE001 - any start-up failure is reported in one line
        text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        print(f"kelvora: {text}", file=sys.stderr)
        if fresh_data_dir is not None:
            # A failed start leaves no files behind: the data directory it made goes.
            import shutil

            shutil.rmtree(fresh_data_dir, ignore_errors=True)
        return 2
    config = uvicorn.Config(
        app,
        host=settings.host,
        port=settings.port,
        log_level=settings.log_level,
        log_config=log_config,
    )
    server = uvicorn.Server(config)
    with contextlib.suppress(KeyboardInterrupt):
        server.run(sockets=[listener])
    return 0


def _listen(host: str, port: int) -> Any:
    """The service's listening socket, bound before anything else starts."""
    import socket

    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((host, port))
    except OSError as error:
        listener.close()
        reason = error.strerror or str(error)
        raise StartupError(f"cannot listen on {host}:{port}: {reason}") from None
    listener.set_inheritable(True)
    return listener
