"""used_hwids through json.loads and json.dumps. When the module global
`json` is the json module itself, the store reaches the C code those two
functions use without their Python layers; these tables hold that path to
what the functions themselves give, on text and values chosen to catch a
difference, and check that a substitute `json` is called as found."""

import json
import types

import pytest

from ridadov.database import relstore


class ListSub(list):
    pass


class OwnIterList(list):
    """A list subclass whose iteration differs from its items."""

    def __iter__(self):
        return iter(["from __iter__"])


class StrSub(str):
    pass


def circular():
    items = ["a"]
    items.append(items)
    return items


def called_as_found():
    """A stand-in for the json module whose functions are not the module's
    own objects, so the store must call them; it records each call."""
    calls = []

    def loads(text):
        calls.append(("loads", text))
        return json.loads(text)

    def dumps(value):
        calls.append(("dumps", value))
        return json.dumps(value)

    return types.SimpleNamespace(loads=loads, dumps=dumps, calls=calls)


def both_paths(monkeypatch, run):
    """`run()` with the json module itself, then with a stand-in that must
    be called as found: both results, and the stand-in's calls."""
    direct = run()
    substitute = called_as_found()
    monkeypatch.setattr(relstore, "json", substitute)
    return direct, run(), substitute.calls


HWID_LISTS = {
    "empty": [],
    "plain": ["hw-1", "hw-2"],
    "escapes": ['q"uote', "back\\slash", "/", "\n\r\t\b\f", "\x00\x1f\x7f"],
    "non-ascii": ["ü", "日本語", "😀", "\u2028\u2029"],
    "lone-surrogates": ["\ud800", "a\udfffb", "\udbff\udc00"],
    "long": ["x" * 5000, ""],
    "list-subclass": ListSub(["sub"]),
    "own-iter-subclass": OwnIterList(["item"]),
    "str-subclass-item": [StrSub("sub")],
    "non-str-items": ["a", 1, 2.5, None, True, float("inf")],
    "nested": ["a", ["b", {"c": "d"}]],
}

UNENCODABLE = {
    "object": [object()],
    "set-after-str": ["a", {1, 2}],
    "bytes": [b"raw"],
    "circular": circular(),
}


def sent_hwids(fake):
    """The used_hwids parameter of the one INSERT in the log."""
    (entry,) = [e for e in fake.log if e[0] == "execute"]
    return entry[2][-1]


def insert(store, fake, hwids):
    fake.log.clear()
    store.create_license({"license_key": "k", "used_hwids": hwids})
    return sent_hwids(fake)


def outcome(call):
    try:
        return "ok", call()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("hwids", HWID_LISTS.values(), ids=HWID_LISTS.keys())
def test_written_text_is_what_dumps_gives(monkeypatch, fake_store, fake, hwids):
    direct, as_found, calls = both_paths(monkeypatch, lambda: insert(fake_store, fake, hwids))
    assert calls == [("dumps", hwids)]
    assert type(direct) is str
    assert direct == as_found == json.dumps(hwids)


@pytest.mark.parametrize("hwids", UNENCODABLE.values(), ids=UNENCODABLE.keys())
def test_unencodable_lists_raise_what_dumps_raises(monkeypatch, fake_store, fake, hwids):
    expected = outcome(lambda: json.dumps(hwids))
    assert expected[0] != "ok"
    direct = outcome(lambda: fake_store.create_license({"used_hwids": hwids}))
    monkeypatch.setattr(relstore, "json", called_as_found())
    as_found = outcome(lambda: fake_store.update_license("k", {"used_hwids": hwids}))
    assert direct == as_found == expected
    assert not [e for e in fake.log if e[0] == "execute"]


STORED_TEXTS = {
    "list": '["a", "b"]',
    "whitespace-around": ' \t\n\r["a"] \r\n\t ',
    "inner-whitespace": '[ "a" ,\n"b" ]',
    "escapes": r'["q\"", "\\", "\/", "\n\t\b\f\r", "\u0000"]',
    "non-ascii": '["ü", "日本", "😀"]',
    "escaped-non-ascii": r'["\u00fc", "\ud83d\ude00"]',
    "lone-surrogate-escape": r'["\ud800", "a\udfffb"]',
    "lone-surrogate-raw": '["\ud800"]',
    "string": '"just text"',
    "object": '{"a": [1, 2.5, null, true]}',
    "number": "42",
    "float-forms": "[1e400, -0.0, 1.5E-3, NaN, -Infinity]",
    "null": "null",
    "nested": '[["a"], {"b": "c"}]',
    "str-subclass": StrSub('["sub"]'),
    "bytes": b'["bytes"]',
    "bom": '\ufeff["a"]',
    "extra-data": '["a"] ["b"]',
    "truncated": '["a"',
    "other-unicode-space": '\x0b["a"]',
    "nbsp-after": '["a"]\xa0',
    "only-whitespace": " \n ",
    "not-json": "not json",
    "deep": "[" * 100000 + "]" * 100000,
    # arrays of strings, and texts that only nearly are
    "empty-array": "[]",
    "empty-array-spaced": "[ \n]",
    "empty-string-item": '[""]',
    "raw-control-character": '["a\x01b"]',
    "raw-delete-character": '["\x7f"]',
    "trailing-comma": '["a",]',
    "leading-comma": '[,"a"]',
    "missing-comma": '["a" "b"]',
    "unclosed-string": '["a]',
    "unclosed-array": '["a", "b"',
    "number-after-strings": '["a", 1]',
    "escape-after-plain": '["a", "b\\n"]',
}


def read_back(store, fake, stored):
    fake.results.append({"license_key": "k", "used_hwids": stored})
    return store.get_license("k")["used_hwids"]


def expected_read(stored):
    """What the record holds: json.loads of the text, or [] on any error."""
    try:
        return json.loads(stored) if stored else []
    except Exception:
        return []


@pytest.mark.parametrize("stored", STORED_TEXTS.values(), ids=STORED_TEXTS.keys())
def test_read_value_is_what_loads_gives(monkeypatch, fake_store, fake, stored):
    direct, as_found, calls = both_paths(monkeypatch, lambda: read_back(fake_store, fake, stored))
    assert calls == [("loads", stored)]
    expected = expected_read(stored)
    # repr tells apart what == does not: 1 and 1.0, -0.0 and 0.0, NaN.
    assert repr(direct) == repr(as_found) == repr(expected)
    assert type(direct) is type(expected)


def test_a_replaced_function_of_the_real_module_is_called(monkeypatch, fake_store, fake):
    """Only the module's own functions take the C path: the identity test
    is on the function found, not on the module."""
    calls = []
    monkeypatch.setattr(json, "loads", lambda text: calls.append(text) or ["patched"])
    monkeypatch.setattr(json, "dumps", lambda value: calls.append(value) or "[9]")
    assert read_back(fake_store, fake, '["a"]') == ["patched"]
    assert insert(fake_store, fake, ["b"]) == "[9]"
    assert calls == ['["a"]', ["b"]]
