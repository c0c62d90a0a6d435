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
"""

import datetime
import enum
from typing import List, Optional, TypedDict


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
