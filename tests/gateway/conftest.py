import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# scripts/await_line.py: how a test starts a server process and waits for
# its line.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "scripts"))

from corvanta_gateway.pytest_fixtures import *  # noqa: E402,F401,F403
