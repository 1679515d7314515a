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


def pytest_collection_modifyitems(config, items):
    """MORVEL_TEST_PART=k/n keeps every n-th collected test from the k-th on (0 <= k < n): n
    interpreters, each given one part, run the whole suite between them (`make test-asan`)."""
    part = os.environ.get("MORVEL_TEST_PART")
    if not part:
        return
    k, n = (int(x) for x in part.split("/"))
    if not 0 <= k < n:
        raise RuntimeError(f"MORVEL_TEST_PART must be k/n with 0 <= k < n, not {part}")
    kept = [item for i, item in enumerate(items) if i % n == k]
    config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i % n != k])
    items[:] = kept
