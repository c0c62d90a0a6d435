import sys

from ridadov.check.cli import main

sys.exit(main())
