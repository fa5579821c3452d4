"""The ready-made kelvora service: ``kelvora serve`` (also ``python -m kelvora``).

A FastAPI app built only from the package's public pieces:

- ``/config``: the configuration router over a ``ConfigStore`` (config name and environment
  chosen by the settings, seeded with a small built-in payload);
- one CRUD router with history per table (``/<table-name>``, "_" written as "-");
- ``/cache/<table>``: read-only views of the tables asked to be cached, served from DuckDB through
  ``DuckDbBackend`` (list, get by key, table info; ``POST /cache/<table>/refresh`` reloads);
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
import os
import re
import sys
import tomllib
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

if TYPE_CHECKING:
    from fastapi import APIRouter, FastAPI
    from pydantic import BaseModel

    from kelvora.cache import DuckDbCacheManager
    from kelvora.clickhouse import Client

__all__ = ["Settings", "StartupError", "TableSettings", "create_app", "main"]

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


@dataclass
class TableSettings:
    """One table served by a CRUD router (and, with ``cache``, by a cached read-only view)."""

    name: str
    key: str = "id"
    filterable: Optional[List[str]] = None
    order_by: Optional[str] = None
    cache: bool = False


@dataclass
class Settings:
    data_dir: str = "./kelvora-data"
    dsn: Optional[str] = None
    tables: List[TableSettings] = field(default_factory=list)
    config_name: str = "default"
    environment: str = "default"
    host: str = "127.0.0.1"
    port: int = 8000
    log_level: str = "info"

    @property
    def engine_dsn(self) -> str:
        return self.dsn or "chdb:" + os.path.join(self.data_dir, "clickhouse")

    @property
    def demo(self) -> bool:
        """The demo table is made on the embedded engine when no table is named."""
        return self.dsn is None and not self.tables


_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?")


def _table_settings(entry: Any) -> TableSettings:
    if isinstance(entry, str):
        name, _, key = entry.partition(":")
        entry = {"name": name, "key": key or "id"}
    if not isinstance(entry, dict) or "name" not in entry:
        raise StartupError(f"a table needs at least a name, got {entry!r}")
    unknown = set(entry) - {"name", "key", "filterable", "order_by", "cache"}
    if unknown:
        raise StartupError(f"unknown table setting(s) {sorted(unknown)} for {entry['name']!r}")
    table = TableSettings(**entry)
    if not _NAME.fullmatch(table.name):
        raise StartupError(f"table name {table.name!r} is not a ClickHouse identifier")
    return table


def load_settings(argv: Optional[List[str]] = None) -> Settings:
    """Settings from a TOML file (``--config``) and flags; flags win."""
    parser = argparse.ArgumentParser(prog="kelvora serve", description=__doc__.split("\n\n")[0])
    parser.add_argument("--config", help="a TOML file with the settings below and [[tables]]")
    parser.add_argument("--data-dir", help="the embedded engine's data directory")
    parser.add_argument("--dsn", help="a ClickHouse server, http://user:password@host:port/db")
    parser.add_argument(
        "--table",
        action="append",
        metavar="NAME[:KEY]",
        help="serve a table with a CRUD router (repeatable; key column defaults to id)",
    )
    parser.add_argument("--cache", action="append", metavar="NAME", help="also cache this table")
    parser.add_argument("--config-name", help="the configuration's name (default: default)")
    parser.add_argument("--environment", help="the configuration's environment")
    parser.add_argument("--host")
    parser.add_argument("--port", type=int)
    parser.add_argument("--log-level", choices=["critical", "error", "warning", "info", "debug"])
    args = parser.parse_args(argv)

    values: Dict[str, Any] = {}
    if args.config:
        try:
            with open(args.config, "rb") as handle:
                values = tomllib.load(handle)
        except (OSError, tomllib.TOMLDecodeError) as error:
            raise StartupError(f"cannot read {args.config}: {error}") from None
    unknown = set(values) - {f for f in Settings.__dataclass_fields__}
    if unknown:
        raise StartupError(f"unknown setting(s) in {args.config}: {sorted(unknown)}")
    tables = [_table_settings(entry) for entry in values.pop("tables", [])]
    settings = Settings(**values, tables=tables)
    for flag in ("data_dir", "dsn", "config_name", "environment", "host", "port", "log_level"):
        if getattr(args, flag) is not None:
            setattr(settings, flag, getattr(args, flag))
    settings.tables += [_table_settings(entry) for entry in args.table or []]
    for name in args.cache or []:
        matching = [table for table in settings.tables if table.name == name]
        if not matching:
            raise StartupError(f"--cache {name}: no such table among the served ones")
        matching[0].cache = True
    return settings


_SCALARS = [
    (re.compile(r"U?Int\d+"), int),
    (re.compile(r"Float\d+"), float),
    (re.compile(r"Decimal.*"), decimal.Decimal),
    (re.compile(r"Bool"), bool),
    (re.compile(r"Date32|Date"), datetime.date),
    (re.compile(r"DateTime.*"), datetime.datetime),
    (re.compile(r"String|FixedString.*|UUID|Enum.*|IPv\d"), str),
]


def _python_type(type_name: str) -> Any:
    """The Python type a column's values are given in, for the request-body models."""
    element: Any  # a type made at run time, not an alias
    inner = re.fullmatch(r"(Nullable|LowCardinality)\((.*)\)", type_name)
    if inner:
        element = _python_type(inner.group(2))
        return Optional[element] if inner.group(1) == "Nullable" else element
    array = re.fullmatch(r"Array\((.*)\)", type_name)
    if array:
        element = _python_type(array.group(1))
        return List[element]
    for pattern, python_type in _SCALARS:
        if pattern.fullmatch(type_name):
            return python_type
    return Any


def _model(name: str, columns: List[Tuple[str, str]], required: bool) -> type[BaseModel]:
    """A request-body model of the table's columns (all optional for updates)."""
    from pydantic import create_model

    fields: Dict[str, Any] = {}
    for column, type_name in columns:
        python_type = _python_type(type_name)
        fields[column] = (python_type, ...) if required else (Optional[python_type], None)
    return create_model(name, **fields)


def _describe(client: Client, table: TableSettings) -> List[Tuple[str, str]]:
    try:
        rows = client.execute("DESCRIBE TABLE " + table.name)
    except Exception as error:
        raise StartupError(f"table {table.name!r} cannot be served: {error}") from None
    columns = [(row[0], row[1]) for row in rows]
    if table.key not in [name for name, _ in columns]:
        raise StartupError(f"table {table.name!r} has no key column {table.key!r}")
    for name in table.filterable or []:
        if name not in [column for column, _ in columns]:
            raise StartupError(f"table {table.name!r} has no column {name!r} to filter by")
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


def _cache_router(table: TableSettings, client: Client, cache: DuckDbCacheManager) -> APIRouter:
    """Read-only routes over the cached copy of one table."""
    import pandas
    from fastapi import APIRouter, HTTPException, Query

    from kelvora.backends import DuckDbBackend

    backend = DuckDbBackend(cache, "clickhouse", table.key)
    router = APIRouter(prefix="/cache/" + table.name, tags=["cache: " + table.name])

    def load() -> int:
        columns = [row[0] for row in client.execute("DESCRIBE TABLE " + table.name)]
        rows = client.execute("SELECT * FROM " + table.name + " ORDER BY " + table.key)
        cache.store(
            database="clickhouse",
            table=table.name,
            df=pandas.DataFrame.from_records(rows, columns=columns),
        )
        return len(rows)

    # The answers go out as the backend gives them: the return annotations make no response model.
    @router.get("/", response_model=None)
    def list_cached(
        limit: int = Query(100, ge=0, le=10000), offset: int = Query(0, ge=0)
    ) -> List[Dict[str, Any]]:
        """Rows of the cached copy, in stored order."""
        return backend.query(table.name, {}, limit, offset)

    @router.get("/info", response_model=None)
    def cached_info() -> Dict[str, Any]:
        """Metadata of the cached copy: columns, row count, last refresh."""
        return backend.get_info(table.name)

    @router.post("/refresh", response_model=None)
    def refresh_cache() -> Dict[str, Any]:
        """Reload the cached copy from ClickHouse."""
        return {"status": "success", "rows": load()}

    @router.get("/{key}", response_model=None)
    def get_cached(key: str) -> Dict[str, Any]:
        """One row of the cached copy by its key."""
        value: Any = int(key) if key.lstrip("-").isdigit() else key
        try:
            return backend.get_by_id(table.name, value)
        except ValueError as error:
            raise HTTPException(status_code=404, detail=str(error)) from None

    load()
    return router


def create_app(settings: Settings) -> FastAPI:
    """The service's FastAPI app; engines open here and close when the app shuts down."""
    from fastapi import FastAPI

    from kelvora.backend import ConfigStore
    from kelvora.backends import ClickHouseBackend
    from kelvora.cache import DuckDbCacheManager
    from kelvora.clickhouse import ClickHouseError, connect
    from kelvora.rowplane import create_crud_router
    from kelvora.setplane import create_config_router

    try:
        client = connect(settings.engine_dsn)
    except (ClickHouseError, ValueError, OSError) as error:
        raise StartupError(str(error)) from None
    resources = contextlib.ExitStack()
    resources.callback(client.close)
    try:
        if settings.demo:
            _seed_demo(client)
        tables = settings.tables or [
            TableSettings(DEMO_TABLE, "id", ["category"], "id", cache=True)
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
        app.include_router(create_config_router(store))
        cache = None
        for table in tables:
            columns = described[table.name]
            title = table.name.replace(".", "_").title().replace("_", "")
            app.include_router(
                create_crud_router(
                    table.name,
                    ClickHouseBackend(client, primary_key=table.key),
                    create_model=_model(title + "Create", columns, required=False),
                    update_model=_model(title + "Update", columns, required=False),
                    order_by=table.order_by,
                    filterable_fields=table.filterable,
                    enable_history=True,
                    timestamp_field="created_at"
                    if "created_at" in [name for name, _ in columns]
                    else "updated_at",
                )
            )
            if table.cache:
                if cache is None:
                    cache = DuckDbCacheManager()
                    resources.callback(cache.close)
                app.include_router(_cache_router(table, client, cache))
        return app
    except BaseException:
        resources.close()
        raise


def main(argv: Optional[List[str]] = None) -> int:
    """Entry point of ``kelvora serve``."""
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["serve"]:
        argv = argv[1:]
    try:
        settings = load_settings(argv)
        import uvicorn

        app = create_app(settings)
    except ImportError as error:
        print(f"kelvora: {error.name} is missing: pip install 'kelvora[serve]'", file=sys.stderr)
        return 2
    except Exception as error:  # noqa: BLE001 - any start-up failure is reported in one line
        text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        print(f"kelvora: {text}", file=sys.stderr)
        return 2
    uvicorn.run(app, host=settings.host, port=settings.port, log_level=settings.log_level)
    return 0
