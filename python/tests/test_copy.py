"""CSV copies through Python file objects (Database.copy_from_csv / copy_to_csv) and COPY
statements through execute_sql: round trips, all-or-nothing, and the file adapters' rules."""

import io

import pytest

import _morvel

Database = _morvel.database.Database
MorvelError = _morvel.MorvelError


@pytest.fixture
def db():
    d = Database.open_in_memory()
    d.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, v DOUBLE)")
    yield d
    d.close()


class Chunks(io.RawIOBase):
    """A source handing out at most `step` bytes a call, as a custom object."""

    def __init__(self, data, step=7, kind=bytes):
        self.data, self.step, self.kind = data, step, kind

    def read(self, n):
        piece, self.data = self.data[: min(n, self.step)], self.data[min(n, self.step) :]
        return self.kind(piece)


def test_copy_round_trip_through_file_objects(db):
    src = b"id,name,v\n1,a,0.5\n2,\"b,c\",1e20\n3,null,-0\n"
    assert db.copy_from_csv("t", Chunks(src), header=True) == 3
    assert db.copy_from_csv("t", Chunks(b"", 1)) == 0
    out = io.BytesIO()
    assert db.copy_to_csv("t", out, header=True) == 3
    assert out.getvalue() == b'id,name,v\n1,a,0.5\n2,"b,c",100000000000000000000\n3,,-0\n'
    rows = db.execute_sql("SELECT name FROM t ORDER BY id")
    assert [r["name"] for r in rows] == ["a", "b,c", None]


def test_bytearray_sources_and_failures_store_nothing(db):
    assert db.copy_from_csv("t", Chunks(b"1,a,1\n", 3, bytearray)) == 1
    lines = b"".join(b"%d,x,1\n" % i for i in range(2, 1500)) + b"oops,x,1\n"
    with pytest.raises(MorvelError) as e:
        db.copy_from_csv("t", io.BytesIO(lines))
    assert "failed to parse value 'oops' as Integer" in str(e.value)
    assert db.execute_sql("SELECT count(*) AS n FROM t")[0]["n"] == 1
    with pytest.raises(MorvelError) as e:
        db.copy_from_csv("T", io.BytesIO(b""))
    assert "table 'T' not found" in str(e.value)


def test_reader_returning_too_much_and_raising(db):
    class Greedy:
        def read(self, n):
            return b"1,a,1\n" * 2000

    with pytest.raises(MorvelError) as e:
        db.copy_from_csv("t", Greedy(), header=True)
    assert "bulk load error: binary reader returned more bytes than requested" in str(e.value)

    class Broken:
        def read(self, n):
            raise ValueError("disk gone")

    with pytest.raises(MorvelError) as e:
        db.copy_from_csv("t", Broken())
    assert "ValueError: disk gone" in str(e.value)

    class Text:
        def read(self, n):
            return "1,a,1\n"

    with pytest.raises(MorvelError):
        db.copy_from_csv("t", Text())


def test_writer_rules(db):
    db.execute_sql("INSERT INTO t VALUES (1, 'abcd', 1)")

    class Short(io.BytesIO):
        def write(self, b):
            super().write(b)
            return 3

    with pytest.raises(MorvelError) as e:
        db.copy_to_csv("t", Short())
    assert "binary writer accepted only part of a CSV chunk" in str(e.value)

    class NoneWriter:
        def write(self, b):
            return None

        def flush(self):
            pass

    with pytest.raises(MorvelError):
        db.copy_to_csv("t", NoneWriter())

    class Interrupted(io.BytesIO):
        failed = False

        def write(self, b):
            if not Interrupted.failed:
                Interrupted.failed = True
                raise InterruptedError()
            return super().write(b)

    out = Interrupted()
    assert db.copy_to_csv("t", out) == 1
    assert out.getvalue() == b"1,abcd,1\n"

    class NoFlush:
        def write(self, b):
            return len(b)

    with pytest.raises(MorvelError):
        db.copy_to_csv("t", NoFlush())


def test_copy_statements_through_execute_sql(db, tmp_path):
    src = tmp_path / "in.csv"
    src.write_bytes(b"1,a,1.5\n2,b,2.5\n")
    assert db.execute_sql(f"COPY t FROM '{src}'") == 2
    pq = tmp_path / "t.parquet"
    assert db.execute_sql(f"COPY t TO '{pq}'") == 2
    pyarrow_parquet = pytest.importorskip("pyarrow.parquet")
    table = pyarrow_parquet.read_table(pq)
    assert table.column_names == ["id", "name", "v"]
    assert table.to_pydict() == {"id": [1, 2], "name": ["a", "b"], "v": [1.5, 2.5]}
    assert pyarrow_parquet.ParquetFile(pq).schema.to_arrow_schema().names == ["id", "name", "v"]
    db.execute_sql("DELETE FROM t")
    assert db.execute_sql(f"COPY t TO '{pq}'") == 0
    assert pyarrow_parquet.read_table(pq).num_rows == 0
    polars = pytest.importorskip("polars")
    assert polars.read_parquet(pq).shape == (0, 3)
    # A file pyarrow wrote loads back.
    pa = pytest.importorskip("pyarrow")
    pyarrow_parquet.write_table(
        pa.table({"id": pa.array([7], pa.int32()), "name": ["z"], "v": [0.25]}), tmp_path / "w.parquet"
    )
    assert db.execute_sql(f"COPY t FROM '{tmp_path / 'w.parquet'}'") == 1


@pytest.mark.parametrize(
    "options",
    [
        {"use_dictionary": True, "compression": "snappy"},
        {"data_page_version": "2.0", "compression": "zstd"},
        {"row_group_size": 100, "compression": "none"},
    ],
)
def test_parquet_files_written_by_pyarrow_load_alike(db, tmp_path, options):
    pa = pytest.importorskip("pyarrow")
    pyarrow_parquet = pytest.importorskip("pyarrow.parquet")
    n = 2500
    table = pa.table(
        {
            "id": pa.array(range(n), pa.int32()),
            "name": [f"n{i % 7}" for i in range(n)],
            "v": [i / 4 for i in range(n)],
        }
    )
    path = tmp_path / "w.parquet"
    pyarrow_parquet.write_table(table, path, **options)
    assert db.execute_sql(f"COPY t FROM '{path}'") == n
    rows = db.execute_sql(
        "SELECT count(*) AS n, count(DISTINCT name) AS names, sum(v) AS s, min(id) AS lo, "
        "max(id) AS hi FROM t"
    )
    assert rows == [{"n": n, "names": 7, "s": sum(i / 4 for i in range(n)), "lo": 0, "hi": n - 1}]
    assert db.execute_sql("SELECT name, v FROM t WHERE id = 1234") == [{"name": "n2", "v": 308.5}]


def test_columnar_tables_take_rows_from_copy_only(db):
    # Their rows live in segments that only COPY writes; row DML there would report rows that no
    # query finds, so it is refused and the table keeps what COPY stored.
    db.execute_sql("CREATE TABLE c (id INTEGER, name TEXT) WITH (storage = 'columnar')")
    assert db.copy_from_csv("c", io.BytesIO(b"1,a\n2,b\n")) == 2
    refused = {
        "INSERT INTO c VALUES (3, 'c')": "INSERT",
        "INSERT INTO c SELECT id, name FROM t": "INSERT",
        "UPDATE c SET name = 'z'": "UPDATE",
        "DELETE FROM c WHERE id = 1": "DELETE",
        "MERGE INTO c USING t ON c.id = t.id WHEN MATCHED THEN UPDATE SET name = t.name": "MERGE",
        "MERGE INTO t USING c ON t.id = c.id "
        "WHEN NOT MATCHED THEN INSERT VALUES (c.id, c.name, 0)": "MERGE",
    }
    for sql, statement in refused.items():
        with pytest.raises(MorvelError, match=f"{statement} is not supported on columnar tables"):
            db.execute_sql(sql)
    db.execute_sql("INSERT INTO t VALUES (1, 'x', 0)")
    with pytest.raises(MorvelError, match="join source of UPDATE or DELETE is not supported"):
        db.execute_sql("UPDATE t SET name = c.name FROM c WHERE t.id = c.id")
    assert db.execute_sql("SELECT id, name FROM c ORDER BY id") == [
        {"id": 1, "name": "a"},
        {"id": 2, "name": "b"},
    ]
    assert db.execute_sql("SELECT name FROM t") == [{"name": "x"}]


def _random_csv(rng, rows, base=0):
    """Lines for (id, u, k, s, d): dense and repeated values, NULL markers, quoted fields and
    spaces; in half the files one or two faults (a value that does not convert, a NULL id, a
    repeated unique value, a wrong field count) at random rows."""
    texts = ["a", '"b,c"', '"null"', "null", " sp ", "ü", '""']
    lines = []
    for i in range(rows):
        u = "null" if rng.random() < 0.05 else str(base + i)
        k = rng.choice(["1", " 2 ", "-3", "null"]) if rng.random() < 0.2 else str(rng.randrange(50))
        d = rng.choice(["0.5", "-0", "nan", "-inf", "null"]) if rng.random() < 0.2 else "1.5"
        lines.append([str(i + 1), u, k, rng.choice(texts), d])
    for _ in range(rng.choice([0, 0, 1, 2])):
        row = lines[rng.randrange(rows)]
        fault = rng.randrange(5)
        if fault == 0:
            row[2] = rng.choice(["2147483648", "x", ""])
        elif fault == 1:
            row[-1] = rng.choice(["bad", "1,5"])
        elif fault == 2:
            row[0] = "null"
        elif fault == 3:
            row[1] = str(base + rng.randrange(rows))
        else:
            del row[-1]
    return "".join(",".join(r) + "\n" for r in lines).encode()


@pytest.mark.parametrize("seed", range(40))
def test_copy_of_encoded_rows_matches_the_checked_path(seed, tmp_path):
    """Rows of a table that nothing checks go in as the CSV reader encodes them; a twin with a
    CHECK that always holds takes every row through values. Both ends of COPY (the statement
    and copy_from_csv) give the same count or error text, and the tables the same rows."""
    import random

    rng = random.Random(seed)
    db = Database.open_in_memory()
    cols = "id INTEGER NOT NULL, u INTEGER UNIQUE, k INTEGER, s TEXT, d DOUBLE"
    tables = ("fast_t", "slow_t")
    db.execute_sql(f"CREATE TABLE fast_t ({cols})")
    db.execute_sql(f"CREATE TABLE slow_t ({cols}, CHECK (id = id OR id IS NULL))")
    for t in tables:
        db.execute_sql(f"CREATE INDEX {t}_k ON {t} (k)")
        db.execute_sql(f"CREATE INDEX {t}_s ON {t} (s)")
    for step in range(3):
        # Unique values of one step stay apart from the others' but for a fault's repeat.
        data = _random_csv(rng, rng.choice([5, 300, 2500]), base=step * 10000 * (seed % 3 != 0))
        path = tmp_path / f"{step}.csv"
        path.write_bytes(data)
        outcomes = []
        for t in tables:
            try:
                if (seed + step) % 2:
                    outcomes.append(db.copy_from_csv(t, io.BytesIO(data)))
                else:
                    outcomes.append(db.execute_sql(f"COPY {t} FROM '{path}'"))
            except MorvelError as e:
                outcomes.append(str(e).replace(t, "T"))
        assert outcomes[0] == outcomes[1]
        # repr: NaN equals itself there, and -0.0 differs from 0.0
        fast, slow = (repr(db.execute_sql(f"SELECT * FROM {t}")) for t in tables)
        assert fast == slow
    db.close()


def _faulty_csv(rng, rows):
    """(bytes, the rows as values) for (id, u, k, d, s): NULL markers, quoted fields (separators,
    doubled quotes, line breaks and CR LF inside), spaces; then up to three faults at random
    records: a value that does not convert, a wrong field count, a NULL or repeated key, a
    repeated unique value, a byte that is not UTF-8. The values are those of a file without
    faults."""
    texts = [("a", "a"), ('"b,c"', "b,c"), ('"q""q"', 'q"q'), ('"two\nlines"', "two\nlines"),
             ('"cr\r\nlf"', "cr\r\nlf"), ('"null"', "null"), ("null", None), ("ü", "ü"), ('""', "")]
    lines, values = [], []
    for i in range(rows):
        u = None if rng.random() < 0.05 else 100000 + i
        k = None if rng.random() < 0.1 else rng.randrange(-(2**40), 2**40)
        d = None if rng.random() < 0.1 else rng.choice([0.5, -2.25, 1e300, 3.0])
        s_text, s = rng.choice(texts)
        lines.append([str(i), "null" if u is None else str(u), "null" if k is None else f" {k} ",
                      "null" if d is None else repr(d), s_text])
        values.append((i, u, k, d, s))
    faults = rng.choice([0, 1, 1, 2, 3])
    for _ in range(faults):
        line = lines[rng.randrange(rows)]
        fault = rng.randrange(6)
        if fault == 0:
            line[2] = rng.choice(["x", "1.5", "9223372036854775808"])
        elif fault == 1:
            line.append("extra") if rng.random() < 0.5 else line.pop()
        elif fault == 2:
            line[0] = rng.choice(["null", str(rng.randrange(rows))])
        elif fault == 3:
            line[1] = str(100000 + rng.randrange(rows))
        elif fault == 4:
            line[4] = '"bad \xff byte"'
        else:
            line[3] = "1,5"
    text = "".join(",".join(line) + rng.choice(["\n", "\r\n"]) for line in lines)
    return text.encode().replace("\xff".encode(), b"\xff"), None if faults else values


@pytest.mark.parametrize("seed", range(16))
def test_copy_statement_reading_ahead_matches_copy_from_objects(seed, tmp_path):
    """COPY from a file reads the next batches on while it stores one; copy_from_csv of the same
    bytes from a file object reads each batch when it needs it. Files of several batches with
    faults anywhere (a storing fault in an early batch before a parse fault in a later one, too)
    give the same count or error text (the first fault's, with its record and line), and the
    same rows in the same order; a file without faults holds the rows as written."""
    import random

    rng = random.Random(seed)
    path = tmp_path / "db" if seed % 4 == 0 else None
    db = Database.open(str(path)) if path else Database.open_in_memory()
    cols = "id INTEGER PRIMARY KEY, u INTEGER UNIQUE, k BIGINT, d DOUBLE, s TEXT"
    for t in ("file_t", "object_t"):
        db.execute_sql(f"CREATE TABLE {t} ({cols})")
    for step in range(2):
        data, values = _faulty_csv(rng, rng.choice([1, 1023, 1025, 4000, 9000]))
        csv = tmp_path / f"{step}.csv"
        csv.write_bytes(data)
        outcomes = []
        for t in ("file_t", "object_t"):
            db.execute_sql(f"DELETE FROM {t}")
            try:
                if t == "file_t":
                    outcomes.append(db.execute_sql(f"COPY {t} FROM '{csv}'"))
                else:
                    outcomes.append(db.copy_from_csv(t, io.BytesIO(data)))
            except MorvelError as e:
                outcomes.append(str(e).replace(t, "T"))
        assert outcomes[0] == outcomes[1]
        got = [repr(db.execute_sql(f"SELECT * FROM {t}")) for t in ("file_t", "object_t")]
        assert got[0] == got[1]
        if values is not None:
            assert outcomes[0] == len(values)
            want = [dict(zip(("id", "u", "k", "d", "s"), v)) for v in values]
            assert db.execute_sql("SELECT * FROM file_t ORDER BY id") == want
    db.close()


@pytest.mark.parametrize(
    "faults, error",
    [
        ({10: "null,1,2,0.5,a", 2500: "2500,1,x,0.5,a"}, "NOT NULL constraint violated on column: id"),
        ({10: "10,1,x,0.5,a", 2500: "null,1,2,0.5,a"}, "failed to parse value 'x' as BigInt"),
        ({1030: "5,1,2,0.5,a", 3000: "3000,1,2"}, "PRIMARY KEY"),
        ({1030: "1030,1,2", 3000: "5,1,2,0.5,a"}, "column count mismatch in row: expected 5, got 3"),
    ],
)
def test_copy_statement_fails_with_its_first_fault_across_batches(tmp_path, faults, error):
    """A storing fault in an early batch wins over a parse fault in a later one that has been
    read already, and the other way round; nothing is stored either way."""
    lines = [f"{i},{i},{i},0.5,s{i}" for i in range(4000)]
    for at, line in faults.items():
        lines[at] = line
    csv = tmp_path / "rows.csv"
    csv.write_text("\n".join(lines) + "\n")
    db = Database.open_in_memory()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER, k BIGINT, d DOUBLE, s TEXT)")
    with pytest.raises(MorvelError, match=error):
        db.execute_sql(f"COPY t FROM '{csv}'")
    assert db.execute_sql("SELECT COUNT(*) AS n FROM t") == [{"n": 0}]
    db.close()
