"""License management: the storage layer lives in ridadov.database."""


def __getattr__(name: str) -> str:
    # __version__ is read from the installed metadata when first asked for,
    # so that importing the stores does not import importlib.metadata.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib.metadata import version

    globals()["__version__"] = found = version(__name__)
    return found
