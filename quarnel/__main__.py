"""python -m quarnel: the same as the `quarnel` command."""

import sys

from quarnel.cli import main

if __name__ == "__main__":
    sys.exit(main())
