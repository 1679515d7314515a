"""Database.query_stream over LocalScan.columnar_segment: chunked columnar segments stored in the
database's key-value store, streamed one row group per batch. Nothing in the system writes such
segments, so this file writes them itself, byte by byte from the documented record layouts, and
puts them into the store with Transaction.put."""

import struct
import zlib

import pytest

import _morvel

Database = _morvel.database.Database
LocalScan = _morvel.database.LocalScan
MorvelError = _morvel.MorvelError

INT64, BOOL = 0, 3


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def key(table, segment, part, group=None, column=None):
    k = b"\x15" + struct.pack("<IQB", table, segment, part)
    if part == 3:
        k += struct.pack("<IH", group, column)
    return k


def plain_chunk(kind, values):
    """Plain encoding: presence byte, optional bitmap block, value count, values."""
    n = len(values)
    out = bytearray()
    if any(v is None for v in values):
        bits = bytearray((n + 7) // 8)
        for i, v in enumerate(values):
            if v is not None:
                bits[i // 8] |= 1 << (i % 8)
        out += b"\x01" + struct.pack("<I", n) + bits
    else:
        out += b"\x00"
    out += struct.pack("<I", n)
    for v in values:
        out += struct.pack("<q", v or 0) if kind == INT64 else bytes([1 if v else 0])
    return bytes(out)


def segment_records(table, segment, columns, groups, version=8, compression=0):
    """columns: [(name, kind, nullable)]; groups: one list of column values per row group."""
    schema = bytearray(struct.pack("<Q", len(columns)))
    for name, kind, nullable in columns:
        raw = name.encode()
        schema += struct.pack("<Q", len(raw)) + raw + struct.pack("<IBB", kind, nullable, 0)
    schema += struct.pack("<I", crc(schema))
    directory = bytearray(struct.pack("<Q", len(groups)))
    records = {}
    row = 0
    for g, values in enumerate(groups):
        chunks = [plain_chunk(columns[c][1], v) for c, v in enumerate(values)]
        size = sum(len(c) for c in chunks)
        rows = len(values[0])
        directory += struct.pack("<QQQQQQ", row, rows, size, size, size * 8 + 4096, len(chunks))
        for c, chunk in enumerate(chunks):
            directory += struct.pack("<HII", c, 0, compression)
            directory += struct.pack("<QQI", len(chunk), len(chunk), crc(chunk))
            records[key(table, segment, 3, g, c)] = chunk
        row += rows
    directory += struct.pack("<I", crc(directory))
    header = b"MVC8" + struct.pack(
        "<HQHIII", version, row, len(columns), len(groups), crc(schema[:-4]), crc(directory[:-4])
    )
    records[key(table, segment, 0)] = header + struct.pack("<I", crc(header))
    records[key(table, segment, 1)] = bytes(schema)
    records[key(table, segment, 2)] = bytes(directory)
    return records


COLUMNS = [("id", INT64, False), ("flag", BOOL, True), ("n", INT64, True)]
GROUPS = [
    [[0, 1, 2], [True, None, False], [10, 11, None]],
    [[3, 4, 5, 6], [None, True, True, False], [None, 14, 15, 16]],
    [[7, 8], [False, True], [17, 18]],
]
EXPECTED = {
    "id": list(range(9)),
    "flag": [True, None, False, None, True, True, False, False, True],
    "n": [10, 11, None, None, 14, 15, 16, 17, 18],
}


@pytest.fixture
def db(tmp_path):
    database = Database.open(str(tmp_path / "db"))
    yield database
    database.close()


def store(db, records):
    t = db.begin(_morvel.types.TxnMode.READ_WRITE)
    for k, v in records.items():
        t.put(k, v)
    t.commit()


def segment_stream(db, segment_id="7:1", **kwargs):
    return db.query_stream(LocalScan.columnar_segment(segment_id), **kwargs)


def test_three_row_groups_are_three_batches(db):
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    store(db, segment_records(7, 1, COLUMNS, GROUPS))
    stream = segment_stream(db, resource_limit_bytes=1 << 20)
    schema = pa.schema([("id", pa.int64(), False), ("flag", pa.bool_()), ("n", pa.int64())])
    batches = [pa.RecordBatch.from_pydict(b.to_dict(as_series=False), schema=schema) for b in stream]
    assert [b.num_rows for b in batches] == [3, 4, 2]
    assert stream.status["terminal"] == "exhausted"
    assert stream.status["batches_delivered"] == 3
    assert stream.status["resource_limit_bytes"] == 1 << 20
    table = pa.Table.from_batches(batches)
    assert table.equals(pa.table(EXPECTED, schema=schema))
    assert pl.from_arrow(table).equals(pl.DataFrame(EXPECTED))


@pytest.mark.parametrize(
    "segment_id, message",
    [
        ("12:34:5", "invalid segment ID format: expected 'table_id:segment_id', got '12:34:5'"),
        ("x:1", "invalid table_id in segment ID: 'x'"),
        ("1:18446744073709551616", "invalid segment_id in segment ID: '18446744073709551616'"),
        ("7:2", "streaming unsupported for columnar_segment_scan: v08_segment_not_found"),
    ],
)
def test_identifier_and_missing_segment(db, segment_id, message):
    store(db, segment_records(7, 1, COLUMNS, GROUPS))
    with pytest.raises(MorvelError) as e:
        segment_stream(db, segment_id)
    assert str(e.value).endswith(message)


def test_in_memory_database_refuses_every_segment():
    db = Database.open_in_memory()
    store(db, segment_records(7, 1, COLUMNS, GROUPS))
    for segment_id in ("7:1", "9:9"):
        with pytest.raises(MorvelError) as e:
            segment_stream(db, segment_id)
        assert str(e.value) == (
            "streaming unsupported for columnar_segment_scan: requires_v08_chunked_layout"
        )
    db.close()


def test_damaged_segments(db):
    prefix = "schema mismatch: V08 columnar segment error: "
    store(db, segment_records(7, 1, COLUMNS, GROUPS))
    with pytest.raises(MorvelError) as e:
        segment_stream(db, resource_limit_bytes=31)
    assert str(e.value) == prefix + "invalid format: V08 header exceeds metadata limit"
    with pytest.raises(MorvelError) as e:
        segment_stream(db, resource_limit_bytes=0)
    assert (e.value.code, str(e.value)) == ("stream_resource_limit", "resource_limit_bytes must be positive")

    store(db, segment_records(7, 2, COLUMNS, GROUPS, version=7))
    with pytest.raises(MorvelError) as e:
        segment_stream(db, "7:2")
    assert str(e.value) == prefix + "unsupported format version: found=7, expected=8"

    # A chunk stored with LZ4 fails its row group; the stream keeps the classification.
    store(db, segment_records(7, 3, COLUMNS, GROUPS, compression=1))
    stream = segment_stream(db, "7:3")
    with pytest.raises(MorvelError) as e:
        next(stream)
    assert (e.value.code, str(e.value)) == ("stream_failure", "stream failed: schema_error (Schema)")
    assert stream.status["terminal"] == "failed:stream_failure"


def test_row_group_over_the_budget_fails_in_decode(db):
    store(db, segment_records(7, 1, COLUMNS, GROUPS))
    # The metadata footprint fits (2535 bytes for these 3 columns and 3 row groups of 3
    # chunks); the first row group's reservation does not.
    stream = segment_stream(db, resource_limit_bytes=2600)
    with pytest.raises(MorvelError) as e:
        next(stream)
    assert e.value.code == "stream_resource_limit"
    assert stream.status["terminal"] == "failed:stream_resource_limit"


def test_database_close_closes_its_streams(tmp_path):
    db = Database.open(str(tmp_path / "db"))
    store(db, segment_records(7, 1, COLUMNS, GROUPS))
    stream = segment_stream(db)
    assert next(stream).height == 3
    frame = next(stream)
    db.close()
    assert stream.status["terminal"] == "closed"
    with pytest.raises(MorvelError) as e:
        next(stream)
    assert (e.value.code, str(e.value)) == ("stream_closed", "stream is closed")
    # Frames of the stream belong to the database.
    with pytest.raises(MorvelError, match="database is closed"):
        frame.to_dict(as_series=False)
