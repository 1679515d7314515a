"""The long random differential run, by hand: random schemas and queries checked against DuckDB,
sqlite3 and the engine's own partitioning oracles, as python/tests/test_query_differential.py
does for a few seeds in `make test`.

    .venv/bin/python scripts/query_differential.py                 # 100,000 queries
    .venv/bin/python scripts/query_differential.py --queries 20000 --jobs 4 --first 1000

Prints every mismatch (seed, what differed, the query), then the tallies: queries, agreements,
mismatches by kind, and the queries a peer answered that the engine refused, by error code.
Exits 1 when any mismatch was found."""

import argparse
import concurrent.futures
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))

import test_query_differential as diff  # noqa: E402

PER_SEED = 300


def one_seed(seed):
    with tempfile.TemporaryDirectory() as tmp:
        return seed, diff.run_random(seed, PER_SEED, tmp)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=100_000)
    parser.add_argument("--first", type=int, default=0, help="first seed")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--refusals", action="store_true", help="list refusal texts with a query")
    args = parser.parse_args()
    seeds = range(args.first, args.first + max(1, args.queries // PER_SEED))
    total = diff.Outcomes()
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        for seed, out in pool.map(one_seed, seeds):
            for label, sql, detail in out.failures:
                print(f"--- seed {seed} {label}\n{sql}\n{detail}\n", flush=True)
            total.merge(out)
    print(diff.summary(total))
    if args.refusals:
        for text, n in total.refused_texts.most_common():
            print(f"{n:7d}  {text}\n         {total.examples[text]}")
    print("intended differences (written around, not counted):")
    for name, text in diff.INTENDED_DIFFERENCES.items():
        print(f"  {name}: {text}")
    print("mismatches:", total.mismatches)
    return 1 if total.mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
