"""The license record as a type, for type checkers and annotations.

`get_license` and `list_licenses` of both stores are typed as returning
`LicenseRecord` (in the stubs): a plain dict at run time, whose known
fields mypy then knows by name and type, so that
`record["max_hwids"]` is an `int` and a misspelt field name is an error::

    from ridadov.database.record import LicenseRecord

    def seats_left(record: LicenseRecord) -> int:
        return record["max_hwids"] - len(record["used_hwids"])

The fields are the columns of the relational table. Every field is
optional to the type (total=False): the document store returns only the
fields that were stored. `status` and `max_hwids` are typed without None,
as the table gives them defaults; they are None only where a caller stored
None. A document store record may carry further fields, which the type does
not name: read them through `typing.cast(dict, record)` or `dict(record)`.

`key_fingerprint(key)` is how the stores' log records name a license key:
a key is a bearer credential, so no record carries it. An operator who
holds a key computes its fingerprint to find its records, reading the key
from standard input so that it stays out of the process list::

    python3 -c 'from ridadov.database.record import key_fingerprint; print(key_fingerprint(input()))'

or, without the package, for a str key (the same value)::

    python3 -c 'import hashlib; print("sha256:" + hashlib.sha256(input().encode()).hexdigest()[:16])'
"""

import datetime
import enum
import hashlib
import json
import traceback
from typing import List, Optional, Tuple, TypedDict


class LicenseRecord(TypedDict, total=False):
    license_key: str
    client_name: Optional[str]
    client_email: Optional[str]
    status: str
    max_hwids: int
    used_hwids: List[str]
    created_at: Optional[datetime.datetime]
    expires_at: Optional[datetime.datetime]
    notes: Optional[str]


class Activation(enum.StrEnum):
    """What `add_hwid_within_limit` did. A `str` enum: a member equals its
    value ("added", ...), and str(), format() and JSON give the value.

    A member is true when the identifier is bound to the license after the
    call (ADDED, PRESENT) and false otherwise, so that
    `if store.add_hwid_within_limit(key, hwid):` reads as "this machine may
    run".
    """

    ADDED = "added"
    PRESENT = "present"
    LIMIT_REACHED = "limit_reached"
    NOT_FOUND = "not_found"
    FAILED = "failed"

    def __bool__(self) -> bool:
        return self is Activation.ADDED or self is Activation.PRESENT


def key_fingerprint(key: object) -> str:
    """A short, stable name of `key` that does not reveal it: "sha256:"
    and the first 16 hex digits of the SHA-256 of the key's UTF-8 bytes.
    A key that is not a str (a store can be asked for one) is named by the
    digest of its repr, under "sha256-repr:", so that it never shares a
    name with the str of the same text."""
    if isinstance(key, str):
        return "sha256:" + _digest(str(key))
    return "sha256-repr:" + _digest(repr(key))


def _digest(text: str) -> str:
    data = text.encode("utf-8", "surrogatepass")
    return hashlib.sha256(data).hexdigest()[:16]


# What a log record may hold (see "What a log record may contain" in the
# reference). The exception text is cut to _TEXT_LIMIT characters before
# anything else is done to it, so that the work is bounded whatever the
# input; the whole message is then cut to _RECORD_LIMIT bytes of UTF-8,
# which leaves room under 16 kB for what a handler's format adds.
_TEXT_LIMIT = 32768
_RECORD_LIMIT = 12288
# A run of the key's characters at least this long (or the whole key, when
# it is shorter) is taken for the key: servers quote a long key cut short
# (MariaDB keeps its first 64 characters).
_RUN_LENGTH = 8


def _log_text(operation: str, keys: Tuple[object, ...], what: str,
              exception: Optional[BaseException]) -> str:
    """The message of a store's log record: "<operation>[, license key
    <fingerprint>]: <what>", then " | " and the traceback of `exception`
    (DEBUG records) with the key replaced by its fingerprint, control
    characters escaped and the whole cut to size. `keys` holds the key, or
    nothing for a call without one."""
    head = operation
    if keys:
        head += ", license key " + key_fingerprint(keys[0])
    text = f"{head}: {what}"
    if exception is not None:
        detail = "".join(traceback.format_exception(exception)).rstrip("\n")
        cut = len(detail) > _TEXT_LIMIT
        detail = detail[:_TEXT_LIMIT]
        if keys:
            detail = _without_key(detail, keys[0], cut)
        text += " | " + detail
    return _cut(_escaped(text))


def _key_forms(key: object) -> List[str]:
    """The texts a key may appear as in an error: as it is, and as repr()
    and JSON write it."""
    if not isinstance(key, str):
        forms = {repr(key), str(key)}
    else:
        key = str(key)
        forms = {key, repr(key)[1:-1], json.dumps(key)[1:-1],
                 json.dumps(key, ensure_ascii=False)[1:-1]}
    return sorted((form for form in forms if form), key=len, reverse=True)


def _without_key(text: str, key: object, cut: bool) -> str:
    """`text` with every run of the key replaced by its fingerprint; when
    `text` was `cut`, also without an end that begins the key but is too
    short to be taken for it."""
    try:
        forms = _key_forms(key)
    except Exception:
        return "(an exception text that could not be checked for the key)"
    name = key_fingerprint(key)
    for form in forms:
        text = _replace_runs(text, form[:_TEXT_LIMIT], name)
        if cut:
            text = _without_started_run(text, form)
    return text


def _without_started_run(text: str, form: str) -> str:
    for length in range(min(len(form), _RUN_LENGTH) - 1, 0, -1):
        if text.endswith(form[:length]):
            return text[:-length]
    return text


def _replace_runs(text: str, form: str, name: str) -> str:
    """`text` with every run of `form`'s leading characters at least
    `_RUN_LENGTH` long (all of `form` when shorter) replaced by `name`."""
    anchor = form[:_RUN_LENGTH]
    pieces = []
    start = 0
    while (found := text.find(anchor, start)) >= 0:
        end = found + len(anchor)
        limit = min(len(text), found + len(form))
        while end < limit and text[end] == form[end - found]:
            end += 1
        pieces.append(text[start:found])
        pieces.append(name)
        start = end
    pieces.append(text[start:])
    return "".join(pieces)


def _escaped(text: str) -> str:
    """`text` with every character that is not printable (line breaks,
    escape codes, bidirectional controls) written as its Python escape."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _cut(text: str) -> str:
    data = text.encode("utf-8")
    if len(data) <= _RECORD_LIMIT:
        return text
    marker = f" ... (cut: {len(data)} bytes)"
    keep = _RECORD_LIMIT - len(marker.encode("utf-8"))
    return data[:keep].decode("utf-8", "ignore") + marker
