"""``python -m tarnwell``: the same as the ``tarnwell`` command."""

import sys

from .cli import main

sys.exit(main())
