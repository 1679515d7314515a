"""How much of the slow tests' work a run does: the sanitizer run (`make test-asan` sets
MORVEL_TEST_SCALE), where every statement is several times slower, gives each the same cases
with fewer random queries, repetitions or rows (never fewer than still show the fault a test is
for); the release run does them all."""

import os

SCALE = float(os.environ.get("MORVEL_TEST_SCALE", "1"))
if not 0 < SCALE <= 1:
    raise RuntimeError(f"MORVEL_TEST_SCALE must be in (0, 1], not {SCALE}")


def scaled(n, least=1):
    """`n` of a run at full size, times the scale, and at least `least`."""
    return max(least, round(n * SCALE))
