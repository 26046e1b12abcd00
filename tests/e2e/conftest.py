import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "gateway"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from corvanta_gateway.pytest_fixtures import *  # noqa: E402,F401,F403
from wire_harness_fixture import *  # noqa: E402,F401,F403
from logon_harness_fixture import *  # noqa: E402,F401,F403
from request_harness_fixture import *  # noqa: E402,F401,F403
from upload_harness_fixture import *  # noqa: E402,F401,F403
from sql_harness_fixture import *  # noqa: E402,F401,F403
from host_fixture import *  # noqa: E402,F401,F403
