"""Runs the simulated gateway until interrupted:

    /usr/bin/python3 tests/gateway/corvanta_gateway --port 1025 --db test.db
    /usr/bin/python3 -m corvanta_gateway ...     (with tests/gateway on the path)
"""

import os
import sys

if __package__ in (None, ""):
    # Started as a directory: make the package importable by its name.
    sys.path.insert(0, os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))
    from corvanta_gateway.cli import main
else:
    from .cli import main

if __name__ == "__main__":
    from corvanta_gateway.cli import tool_main
    tool_main.run(main, "corvanta_gateway")
