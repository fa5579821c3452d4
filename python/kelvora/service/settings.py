"""The service's settings: one validated model for flags, ``KELVORA_*`` environment variables and
a TOML file, in that order of precedence, over the defaults."""

from __future__ import annotations

import argparse
import os
import re
import tomllib
from typing import Annotated, Any, Callable, Dict, List, Literal, Optional, Tuple

from pydantic import BaseModel, ConfigDict, Field, ValidationError, field_validator
from pydantic_settings import BaseSettings, SettingsConfigDict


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
    config_schema: Optional[str] = Field(
        default=None,
        description="a JSON Schema file every configuration write is checked against",
    )

    def config_schema_document(self) -> Optional[Dict[str, Any]]:
        """The JSON Schema of the configuration, read and checked; StartupError when the file
        cannot be read or holds no valid schema."""
        if self.config_schema is None:
            return None
        import json

        try:
            with open(self.config_schema, encoding="utf-8") as handle:
                document = json.load(handle)
        except (OSError, ValueError) as error:
            raise StartupError(f"cannot read {self.config_schema}: {error}") from None
        if not isinstance(document, dict):
            raise StartupError(f"{self.config_schema}: a JSON Schema must be an object")
        from jsonschema.exceptions import SchemaError
        from jsonschema.validators import validator_for

        try:
            validator_for(document).check_schema(document)
        except SchemaError as error:
            reason = error.message
            raise StartupError(f"{self.config_schema}: not a JSON Schema: {reason}") from None
        return document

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
        description="The ready-made kelvora service: kelvora serve (also python -m kelvora).",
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
    parser.add_argument("--config-schema", metavar="FILE", help=about("config_schema"))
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
    for flag in (*flags, *later, "show_error_details", "config_schema"):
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
