"""What the servers will do to the stores' data: `python -m ridadov.check`.

Connects as a store would, reads the server's settings, and reports each
one with what it means for the store, one finding a line:

    python -m ridadov.check mysql --host H --port P --user U --database D
    python -m ridadov.check mongodb URI DATABASE

The MySQL password comes from the environment variable
RIDADOV_MYSQL_PASSWORD, never from the command line. `--json` prints the
same findings as JSON. Nothing is written: the check only reads.

Exit status: 0 when nothing endangers the data, 1 when something does (a
finding marked RISK), 2 when the server cannot be reached or the command
line is wrong.
"""
