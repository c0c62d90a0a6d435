"""The benchmarks. Each runs as a script (`python benchmarks/NAME.py`) and
imports the modules beside it by their own names; the tests import the
shared ones as a package (`from benchmarks import plain_stores, servers`),
with the checkout on sys.path (pyproject.toml: pytest's `pythonpath`)."""
