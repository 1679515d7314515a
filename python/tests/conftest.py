"""Shows which build of _morvel the tests import: the one pip installed into the environment,
or the sanitizer build's (put first on PYTHONPATH by `make test-asan`, which names the folder in
MORVEL_MODULE_DIR so that a stray module elsewhere on the path cannot stand in for it)."""

import os

import _morvel

_expected = os.environ.get("MORVEL_MODULE_DIR")
if _expected and os.path.dirname(os.path.realpath(_morvel.__file__)) != os.path.realpath(_expected):
    raise RuntimeError(f"_morvel imported from {_morvel.__file__}, expected {_expected}")


def pytest_report_header(config):
    return f"_morvel: {_morvel.__file__}"
