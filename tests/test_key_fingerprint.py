"""How a log record names a license key: `key_fingerprint`, stable, short,
not the key, and what an operator computes with the commands of the
reference for a key they hold."""

import pathlib
import re
import subprocess
import sys

import pytest

from ridadov.database.record import key_fingerprint

REPO = pathlib.Path(__file__).resolve().parents[1]
SECTION = "### What a log record may contain"


def reference_commands():
    """The `python3 -c` commands of the reference's section on log records."""
    text = (REPO / "docs" / "reference.md").read_text()
    section = re.split(r"\n##+ ", text[text.index(SECTION) + len(SECTION) :], maxsplit=1)[0]
    return [line for line in section.splitlines() if line.startswith("python3 -c ")]


@pytest.mark.parametrize(
    "key, expected",
    [
        # SHA-256 of "abc": ba7816bf8f01cfea414140de5dae2223...
        ("abc", "sha256:ba7816bf8f01cfea"),
        ("", "sha256:e3b0c44298fc1c14"),
        # Of the UTF-8 bytes.
        ("é", "sha256:4a99557e4033c353"),
    ],
    ids=["ascii", "empty", "utf-8"],
)
def test_the_fingerprint_is_the_start_of_the_sha256_of_the_utf8_key(key, expected):
    assert key_fingerprint(key) == expected


@pytest.mark.parametrize(
    "key, other",
    [("LIC-0001", "LIC-0002"), ("42", 42), ("b'K'", b"K")],
    ids=["two-keys", "str-and-int", "str-and-bytes"],
)
def test_different_keys_have_different_fingerprints(key, other):
    assert key_fingerprint(key) != key_fingerprint(other)
    assert re.fullmatch(r"sha256(-repr)?:[0-9a-f]{16}", key_fingerprint(other))


def test_a_lone_surrogate_has_a_fingerprint():
    assert key_fingerprint("K-\ud800").startswith("sha256:")


@pytest.mark.parametrize("command", reference_commands())
def test_the_reference_s_commands_compute_the_fingerprint(command):
    key = "LIC-7F3A-0001 é"
    program = re.fullmatch(r"python3 -c '(.*)'", command).group(1)
    run = subprocess.run([sys.executable, "-c", program], input=key + "\n", capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, key_fingerprint(key) + "\n")
