"""The yardstick of the benchmarks (benchmarks/plain_stores.py), loaded from
the checkout: the store classes in plain Python, whose relational policy the
tests hold to the extension's."""

import importlib.util
from pathlib import Path

ROOT = Path(__file__).parents[2]  # the checkout
_PATH = ROOT / "benchmarks" / "plain_stores.py"
_spec = importlib.util.spec_from_file_location("plain_stores", _PATH)
plain_stores = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(plain_stores)
