#!/usr/bin/env python3
"""Writes the reference tables of the evaluator's property tests, computed with Python's own
decimal and datetime modules:

  sql/tests/evaluator/data/decimal_ops.txt  op c1 s1 c2 s2 p s result  (result: coefficient at
      scale s, or "overflow" / "div0"), rounding ROUND_HALF_UP (halves away from zero)
  sql/tests/evaluator/data/calendar.txt     days-since-1970 YYYY-MM-DD micros "YYYY-MM-DD HH:MM:SS.ffffff"

Deterministic (fixed seed): rerun after changing a case count and commit the output.
"""
import datetime
import decimal
import pathlib
import random

OUT = pathlib.Path(__file__).resolve().parent.parent / "sql" / "tests" / "evaluator" / "data"


def decimal_cases(rng, n):
    ctx = decimal.Context(prec=300, rounding=decimal.ROUND_HALF_UP, Emax=999999, Emin=-999999)
    lines = []
    for _ in range(n):
        op = rng.choice("+-*/")
        def operand():
            digits = rng.randint(1, 12)
            c = rng.randint(0, 10 ** digits - 1) * rng.choice((1, -1))
            return c, rng.randint(0, 10)
        c1, s1 = operand()
        c2, s2 = operand()
        if op == "/" and rng.random() < 0.02:
            c2 = 0
        # Small enough that no intermediate step leaves 128 bits: only the precision can fail.
        p = rng.randint(1, 38)
        s = rng.randint(0, min(p, 12))
        a = decimal.Decimal(c1).scaleb(-s1, ctx)
        b = decimal.Decimal(c2).scaleb(-s2, ctx)
        if op == "/" and c2 == 0:
            result = "div0"
        else:
            exact = {"+": ctx.add, "-": ctx.subtract, "*": ctx.multiply, "/": ctx.divide}[op](a, b)
            q = exact.quantize(decimal.Decimal(1).scaleb(-s), rounding=decimal.ROUND_HALF_UP,
                               context=ctx)
            coeff = int(q.scaleb(s, ctx))
            result = "overflow" if len(str(abs(coeff))) > p else str(coeff)
        lines.append(f"{op} {c1} {s1} {c2} {s2} {p} {s} {result}")
    return lines


def calendar_cases(rng, n):
    epoch = datetime.datetime(1970, 1, 1)
    lo = datetime.datetime(1, 1, 1)
    hi = datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)
    span = int((hi - lo).total_seconds()) * 1000000
    lines = []
    for i in range(n):
        if i < 8:  # the ends and the epoch
            t = [lo, hi, epoch, epoch - datetime.timedelta(microseconds=1),
                 datetime.datetime(2000, 2, 29), datetime.datetime(1900, 3, 1),
                 datetime.datetime(1600, 2, 29, 12), datetime.datetime(2024, 12, 31)][i]
        else:
            t = lo + datetime.timedelta(microseconds=rng.randrange(span))
        micros = (t - epoch) // datetime.timedelta(microseconds=1)
        days = (t.date() - epoch.date()).days
        lines.append(f"{days} {t.date().isoformat()} {micros} {f'{t.year:04d}-{t.month:02d}-{t.day:02d} {t.hour:02d}:{t.minute:02d}:{t.second:02d}.{t.microsecond:06d}'}")
    return lines


def main():
    rng = random.Random(20241217)
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "decimal_ops.txt").write_text("\n".join(decimal_cases(rng, 4000)) + "\n")
    (OUT / "calendar.txt").write_text("\n".join(calendar_cases(rng, 4000)) + "\n")


if __name__ == "__main__":
    main()
