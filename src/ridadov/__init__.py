"""License management: the storage layer lives in ridadov.database."""
