"""What the DataFrame comparison scripts share: the best time of repeated runs, and the random
16-character texts of the Parquet files they write."""
import time

import numpy as np
import pyarrow as pa


def best_with_result(reps, fn):
    """The fastest of `reps` calls of `fn` in seconds, and the last call's result."""
    out, result = None, None
    for _ in range(reps):
        start = time.perf_counter()
        result = fn()
        took = time.perf_counter() - start
        out = took if out is None else min(out, took)
    return out, result


def best(reps, fn):
    """The fastest of `reps` calls of `fn` in seconds."""
    return best_with_result(reps, fn)[0]


def random_texts(rng, rows, alphabet=b"0123456789abcdef"):
    """`rows` texts of 16 characters drawn from the 16 bytes of `alphabet` by `rng`."""
    raw = rng.integers(0, 16, (rows, 16), dtype=np.uint8)
    chars = np.frombuffer(alphabet, dtype=np.uint8)[raw]
    offsets = np.arange(0, (rows + 1) * 16, 16, dtype=np.int32)
    return pa.StringArray.from_buffers(rows, pa.py_buffer(offsets), pa.py_buffer(chars.tobytes()))
