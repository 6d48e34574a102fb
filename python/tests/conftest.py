import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]

# The fixture writer lives beside the tests.
sys.path.insert(0, str(HERE))
# The toolkit test module is built with the package but never installed.
sys.path.insert(0, os.environ.get("TESSERA_TESTKIT_DIR", str(ROOT / "build" / "py" / "testkit")))


@pytest.fixture(scope="session")
def testkit():
    import _tessera_testkit

    return _tessera_testkit
