#!/usr/bin/env python3
"""Simulated ORVA device for the wizard's tests; see orva_device/ beside this
file. Run `python3 tests/device/orva_device.py --help` for the options."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from orva_device.main import main  # noqa: E402  (path set just above)

if __name__ == "__main__":
    sys.exit(main())
