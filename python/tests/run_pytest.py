"""Runs pytest on the files given, for CTest: exit status 77 (skipped) when pytest is not
installed, pytest's own status otherwise. No cache or byte code is written into the tree."""

import sys

try:
    import pytest
except ImportError:
    print("pytest is not installed (Debian: python3-pytest); the driver's tests are skipped")
    sys.exit(77)

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
