"""Scenario dictionaries written back as TOML text for the host's own scenario reader.

Floats are written with repr(), the shortest text that reads back as the same double, so a
scenario read with tomllib and written here reaches the host with the same values bit for bit.
"""

import json
import math
import re

_BARE = re.compile(r"^[A-Za-z0-9_-]+$")


def _key(k):
    if not isinstance(k, str):
        raise TypeError(f"scenario keys must be strings, found {k!r}")
    return k if _BARE.match(k) else json.dumps(k)


def _value(v, where):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "nan"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, dict):
        return "{ " + ", ".join(f"{_key(k)} = {_value(x, where + '.' + str(k))}" for k, x in v.items()) + " }"
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_value(x, where) for x in v) + "]"
    # NumPy scalars and the like.
    if hasattr(v, "item"):
        return _value(v.item(), where)
    raise TypeError(f"{where}: cannot be written to a scenario: {v!r}")


def _is_table_list(v):
    return isinstance(v, (list, tuple)) and len(v) > 0 and all(isinstance(x, dict) for x in v)


def _body(d, where):
    return "".join(f"{_key(k)} = {_value(v, where + '.' + k if where else k)}\n" for k, v in d.items())


def dumps(d):
    """TOML text of a scenario dictionary: top-level keys, then [tables] and [[arrays of tables]]."""
    out = []
    plain = {k: v for k, v in d.items() if not isinstance(v, dict) and not _is_table_list(v)}
    out.append(_body(plain, ""))
    for k, v in d.items():
        if isinstance(v, dict):
            out.append(f"\n[{_key(k)}]\n" + _body(v, k))
        elif _is_table_list(v):
            for item in v:
                out.append(f"\n[[{_key(k)}]]\n" + _body(item, k))
    return "".join(out)
