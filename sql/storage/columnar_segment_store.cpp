#include "sql/storage/columnar_segment_store.h"

#include <cmath>

#include "core/columnar/segment_reader.h"

namespace morvel::sql {
namespace {

constexpr int kMaxValueDepth = 128;
using columnar::ColumnarBatch;

size_t value_size(const SqlValue& v) {
  size_t n = 4;
  switch (v.kind()) {
    case SqlValueKind::Null:
      break;
    case SqlValueKind::Integer:
    case SqlValueKind::Date:
    case SqlValueKind::Float:
      n += 4;
      break;
    case SqlValueKind::BigInt:
    case SqlValueKind::Timestamp:
    case SqlValueKind::Time:
    case SqlValueKind::Double:
      n += 8;
      break;
    case SqlValueKind::Boolean:
      n += 1;
      break;
    case SqlValueKind::Text:
      n += 8 + v.get<SqlValueKind::Text>().size();
      break;
    case SqlValueKind::Json:
      n += 8 + v.get<SqlValueKind::Json>().text().size();
      break;
    case SqlValueKind::Blob:
      n += 8 + v.get<SqlValueKind::Blob>().size();
      break;
    case SqlValueKind::Vector:
      n += 8 + 4 * v.get<SqlValueKind::Vector>().size();
      break;
    case SqlValueKind::Interval:
      n += 16;
      break;
    case SqlValueKind::Decimal:
      n += 17;
      break;
    case SqlValueKind::Array:
      n += 8;
      for (const SqlValue& e : v.get<SqlValueKind::Array>()) n += value_size(e);
      break;
    case SqlValueKind::Map:
      n += 8;
      for (const SqlMapEntry& e : v.get<SqlValueKind::Map>()) {
        n += value_size(e.key) + value_size(e.value);
      }
      break;
    case SqlValueKind::Struct:
      n += 8;
      for (const SqlStructField& f : v.get<SqlValueKind::Struct>()) {
        n += 8 + f.name.size() + value_size(f.value);
      }
      break;
  }
  return n;
}

size_t stats_size(const std::vector<RowGroupStats>& stats) {
  size_t n = 8;
  for (const RowGroupStats& g : stats) {
    n += 8 + 8 + 1 + (g.row_id_min ? 8 : 0) + 1 + (g.row_id_max ? 8 : 0);
    for (const ColumnStats& c : g.columns) {
      n += value_size(c.min) + value_size(c.max) + 16 + 1 + (c.reserved ? 8 : 0);
    }
  }
  return n;
}

BinaryResult<SqlValue> read_value(BinaryReader& r, int depth) {
  if (depth > kMaxValueDepth) return unexpected(BinaryError{"value nesting too deep"});
  const auto kind = static_cast<SqlValueKind>(MORVEL_TRY(r.variant(18)));
  switch (kind) {
    case SqlValueKind::Null:
      return SqlValue::null();
    case SqlValueKind::Integer:
      return SqlValue::integer(MORVEL_TRY(r.i32()));
    case SqlValueKind::BigInt:
      return SqlValue::big_int(MORVEL_TRY(r.i64()));
    case SqlValueKind::Float:
      return SqlValue::float32(MORVEL_TRY(r.f32()));
    case SqlValueKind::Double:
      return SqlValue::float64(MORVEL_TRY(r.f64()));
    case SqlValueKind::Text:
      return SqlValue::text(MORVEL_TRY(r.str()));
    case SqlValueKind::Blob:
      return SqlValue::blob(MORVEL_TRY(r.bytes()));
    case SqlValueKind::Boolean:
      return SqlValue::boolean(MORVEL_TRY(r.boolean()));
    case SqlValueKind::Timestamp:
      return SqlValue::timestamp(MORVEL_TRY(r.i64()));
    case SqlValueKind::Vector: {
      const uint64_t n = MORVEL_TRY(r.seq_len(4));
      std::vector<float> v;
      v.reserve(r.reserve_bound(n, 4));
      for (uint64_t i = 0; i < n; ++i) v.push_back(MORVEL_TRY(r.f32()));
      return SqlValue::vector(std::move(v));
    }
    case SqlValueKind::Date:
      return SqlValue::date(MORVEL_TRY(r.i32()));
    case SqlValueKind::Time:
      return SqlValue::time(MORVEL_TRY(r.i64()));
    case SqlValueKind::Interval: {
      IntervalValue iv;
      iv.months = MORVEL_TRY(r.i32());
      iv.days = MORVEL_TRY(r.i32());
      iv.micros = MORVEL_TRY(r.i64());
      return SqlValue::interval(iv);
    }
    case SqlValueKind::Decimal: {
      ByteView raw = MORVEL_TRY(r.raw(16));
      const uint64_t lo = load_le<uint64_t>(raw.data());
      const uint64_t hi = load_le<uint64_t>(raw.data() + 8);
      const auto coefficient =
          static_cast<__int128>((static_cast<unsigned __int128>(hi) << 64) | lo);
      return SqlValue::decimal(coefficient, MORVEL_TRY(r.u8()));
    }
    case SqlValueKind::Json: {
      std::string text = MORVEL_TRY(r.str());
      auto json = JsonValue::parse(text);
      if (!json) return unexpected(BinaryError{"invalid JSON text in value"});
      return SqlValue::json(std::move(*json));
    }
    case SqlValueKind::Array: {
      const uint64_t n = MORVEL_TRY(r.seq_len(4));
      SqlValue::Array a;
      a.reserve(r.reserve_bound(n, 4));
      for (uint64_t i = 0; i < n; ++i) a.push_back(MORVEL_TRY(read_value(r, depth + 1)));
      return SqlValue::array(std::move(a));
    }
    case SqlValueKind::Map: {
      const uint64_t n = MORVEL_TRY(r.seq_len(8));
      SqlValue::Map m;
      m.reserve(r.reserve_bound(n, 8));
      for (uint64_t i = 0; i < n; ++i) {
        SqlValue k = MORVEL_TRY(read_value(r, depth + 1));
        SqlValue v = MORVEL_TRY(read_value(r, depth + 1));
        m.push_back({std::move(k), std::move(v)});
      }
      return SqlValue::map(std::move(m));
    }
    case SqlValueKind::Struct: {
      const uint64_t n = MORVEL_TRY(r.seq_len(12));
      SqlValue::Struct s;
      s.reserve(r.reserve_bound(n, 12));
      for (uint64_t i = 0; i < n; ++i) {
        std::string name = MORVEL_TRY(r.str());
        SqlValue v = MORVEL_TRY(read_value(r, depth + 1));
        s.push_back({std::move(name), std::move(v)});
      }
      return SqlValue::structure(std::move(s));
    }
  }
  return SqlValue::null();
}

ExecutorError columnar_engine(std::string text) {
  return ExecutorError(ExecutorErrorKinds::ColumnarEngine{"" + std::move(text)});
}

ExecutorError from_columnar(const ColumnarError& e) { return columnar_engine(e.message()); }

ExecutorError from_kv(CoreError e) { return ExecutorError(StorageError(std::move(e))); }

// Numbers order below NaN; -0.0 equals 0.0.
template <class F>
bool float_less(F a, F b) {
  return !std::isnan(a) && (std::isnan(b) || a < b);
}

// Any column with size() and operator[] (numbers by reference, byte strings as views).
template <class Column, class Less, class Make>
void min_max(const Column& v, const std::optional<columnar::NullBitmap>& nulls, ColumnStats& out,
             Less less, Make make) {
  constexpr size_t kNone = ~size_t{0};
  size_t lo = kNone;
  size_t hi = kNone;
  for (size_t i = 0; i < v.size(); ++i) {
    if (nulls && !nulls->is_valid(i)) continue;
    if (lo == kNone || less(v[i], v[lo])) lo = i;
    if (hi == kNone || less(v[hi], v[i])) hi = i;
  }
  if (lo != kNone) {
    out.min = make(v[lo]);
    out.max = make(v[hi]);
  }
}

ColumnStats column_stats(const columnar::ColumnData& data,
                         const std::optional<columnar::NullBitmap>& nulls) {
  using namespace columnar;
  ColumnStats s;
  s.value_count = column_size(data);
  s.null_count = nulls ? nulls->null_count() : 0;
  auto bytes_less = [](ByteView a, ByteView b) { return compare_bytes(a, b) < 0; };
  auto blob = [](ByteView b) { return SqlValue::blob(Bytes(b.begin(), b.end())); };
  std::visit(
      [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Int64Values>) {
          min_max(v, nulls, s, std::less<int64_t>(), SqlValue::big_int);
        } else if constexpr (std::is_same_v<V, Float32Values>) {
          min_max(v, nulls, s, float_less<float>, SqlValue::float32);
        } else if constexpr (std::is_same_v<V, Float64Values>) {
          min_max(v, nulls, s, float_less<double>, SqlValue::float64);
        } else if constexpr (std::is_same_v<V, BoolValues>) {
          min_max(v, nulls, s, std::less<uint8_t>(),
                  [](uint8_t b) { return SqlValue::boolean(b); });
        } else {
          min_max(v, nulls, s, bytes_less, blob);
        }
      },
      data);
  return s;
}

}  // namespace

void write_sql_value_record(BinaryWriter& w, const SqlValue& v) {
  w.variant(static_cast<uint32_t>(v.kind()));
  switch (v.kind()) {
    case SqlValueKind::Null:
      break;
    case SqlValueKind::Integer:
      w.i32(v.get<SqlValueKind::Integer>());
      break;
    case SqlValueKind::BigInt:
      w.i64(v.get<SqlValueKind::BigInt>());
      break;
    case SqlValueKind::Float:
      w.f32(v.get<SqlValueKind::Float>());
      break;
    case SqlValueKind::Double:
      w.f64(v.get<SqlValueKind::Double>());
      break;
    case SqlValueKind::Text:
      w.str(v.get<SqlValueKind::Text>());
      break;
    case SqlValueKind::Blob:
      w.bytes(v.get<SqlValueKind::Blob>());
      break;
    case SqlValueKind::Boolean:
      w.boolean(v.get<SqlValueKind::Boolean>());
      break;
    case SqlValueKind::Timestamp:
      w.i64(v.get<SqlValueKind::Timestamp>());
      break;
    case SqlValueKind::Vector:
      w.seq_len(v.get<SqlValueKind::Vector>().size());
      for (float f : v.get<SqlValueKind::Vector>()) w.f32(f);
      break;
    case SqlValueKind::Date:
      w.i32(v.get<SqlValueKind::Date>());
      break;
    case SqlValueKind::Time:
      w.i64(v.get<SqlValueKind::Time>());
      break;
    case SqlValueKind::Interval: {
      const IntervalValue& iv = v.get<SqlValueKind::Interval>();
      w.i32(iv.months).i32(iv.days).i64(iv.micros);
      break;
    }
    case SqlValueKind::Decimal: {
      const DecimalValue& d = v.get<SqlValueKind::Decimal>();
      const auto u = static_cast<unsigned __int128>(d.coefficient);
      w.u64(static_cast<uint64_t>(u)).u64(static_cast<uint64_t>(u >> 64)).u8(d.scale);
      break;
    }
    case SqlValueKind::Json:
      w.str(v.get<SqlValueKind::Json>().text());
      break;
    case SqlValueKind::Array:
      w.seq_len(v.get<SqlValueKind::Array>().size());
      for (const SqlValue& e : v.get<SqlValueKind::Array>()) write_sql_value_record(w, e);
      break;
    case SqlValueKind::Map:
      w.seq_len(v.get<SqlValueKind::Map>().size());
      for (const SqlMapEntry& e : v.get<SqlValueKind::Map>()) {
        write_sql_value_record(w, e.key);
        write_sql_value_record(w, e.value);
      }
      break;
    case SqlValueKind::Struct:
      w.seq_len(v.get<SqlValueKind::Struct>().size());
      for (const SqlStructField& f : v.get<SqlValueKind::Struct>()) {
        w.str(f.name);
        write_sql_value_record(w, f.value);
      }
      break;
  }
}

BinaryResult<SqlValue> read_sql_value_record(BinaryReader& r) { return read_value(r, 0); }

Bytes encode_row_group_stats(const std::vector<RowGroupStats>& stats) {
  BinaryWriter w(stats_size(stats));
  w.seq_len(stats.size());
  for (const RowGroupStats& g : stats) {
    w.u64(g.row_count);
    w.seq_len(g.columns.size());
    for (const ColumnStats& c : g.columns) {
      write_sql_value_record(w, c.min);
      write_sql_value_record(w, c.max);
      w.u64(c.null_count).u64(c.value_count);
      w.option_tag(c.reserved.has_value());
      if (c.reserved) w.u64(*c.reserved);
    }
    w.option_tag(g.row_id_min.has_value());
    if (g.row_id_min) w.u64(*g.row_id_min);
    w.option_tag(g.row_id_max.has_value());
    if (g.row_id_max) w.u64(*g.row_id_max);
  }
  return std::move(w).finish();
}

BinaryResult<std::vector<RowGroupStats>> decode_row_group_stats(ByteView bytes) {
  BinaryReader r(bytes);
  auto opt_u64 = [&r]() -> BinaryResult<std::optional<uint64_t>> {
    if (!MORVEL_TRY(r.option_tag())) return std::optional<uint64_t>{};
    return std::optional<uint64_t>{MORVEL_TRY(r.u64())};
  };
  const uint64_t groups = MORVEL_TRY(r.seq_len(18));
  std::vector<RowGroupStats> out;
  out.reserve(r.reserve_bound(groups, 18));
  for (uint64_t i = 0; i < groups; ++i) {
    RowGroupStats g;
    g.row_count = MORVEL_TRY(r.u64());
    const uint64_t cols = MORVEL_TRY(r.seq_len(25));
    g.columns.reserve(r.reserve_bound(cols, 25));
    for (uint64_t c = 0; c < cols; ++c) {
      ColumnStats s;
      s.min = MORVEL_TRY(read_sql_value_record(r));
      s.max = MORVEL_TRY(read_sql_value_record(r));
      s.null_count = MORVEL_TRY(r.u64());
      s.value_count = MORVEL_TRY(r.u64());
      s.reserved = MORVEL_TRY(opt_u64());
      g.columns.push_back(std::move(s));
    }
    g.row_id_min = MORVEL_TRY(opt_u64());
    g.row_id_max = MORVEL_TRY(opt_u64());
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<RowGroupStats> copy_row_group_stats(const std::vector<RowGroupStats>& stats) {
  return stats;
}

ExecutorError columnar_engine_error_from_decoding(const BinaryError& e) {
  return columnar_engine(e.message);
}

ExecutorError row_id_range_overflow_error() { return columnar_engine("row_id range overflow"); }

Result<std::vector<RowGroupStats>, ExecutorError> row_group_stats_from_segment(
    const columnar::StoredSegment& segment) {
  auto reader = columnar::SegmentReaderV2::open(segment.data);
  if (!reader) return unexpected(from_columnar(reader.error()));
  std::vector<uint64_t> all(reader->schema().size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<RowGroupStats> out;
  out.reserve(reader->row_group_count());
  for (uint64_t g = 0; g < reader->row_group_count(); ++g) {
    auto batch = reader->read_row_group(all, g);
    if (!batch) return unexpected(from_columnar(batch.error()));
    RowGroupStats stats;
    stats.row_count = reader->footer().row_groups[g].row_count;
    for (size_t c = 0; c < batch->columns.size(); ++c) {
      stats.columns.push_back(column_stats(batch->columns[c], batch->null_bitmaps[c]));
    }
    out.push_back(std::move(stats));
  }
  return out;
}

Result<uint64_t, ExecutorError> store_columnar_segment(KvTransaction& txn, uint32_t table_id,
                                                       columnar::StoredSegment segment,
                                                       std::vector<RowGroupStats> stats,
                                                       bool direct_row_ids) {
  if (stats.size() != segment.meta.row_groups.size()) {
    return unexpected(columnar_engine("row group statistics length mismatch"));
  }
  auto listed = txn.get(columnar::columnar_key_12(table_id));
  if (!listed) return unexpected(from_kv(std::move(listed.error())));
  std::vector<uint64_t> ids;
  if (*listed) {
    auto decoded = columnar::decode_segment_id_list(**listed);
    if (!decoded) return unexpected(columnar_engine_error_from_decoding(decoded.error()));
    ids = std::move(*decoded);
  }
  const uint64_t segment_id = columnar::next_segment_id(ids);
  if (direct_row_ids) {
    auto row_ids = columnar::segment_row_ids(segment_id, segment.meta.num_rows);
    if (!row_ids) return unexpected(from_columnar(row_ids.error()));
    segment.row_ids = std::move(*row_ids);
    for (size_t g = 0; g < segment.meta.row_groups.size(); ++g) {
      const columnar::RowGroupMetaV2& group = segment.meta.row_groups[g];
      if (group.row_count == 0) continue;
      if (group.first_row > UINT64_MAX - group.row_count) {
        return unexpected(row_id_range_overflow_error());
      }
      const uint64_t end = group.first_row + group.row_count;
      if (end > segment.row_ids.size()) {
        return unexpected(columnar_engine("row_ids length is smaller than row_group range"));
      }
      stats[g].row_id_min = segment.row_ids[group.first_row];
      stats[g].row_id_max = segment.row_ids[end - 1];
    }
  }
  const std::pair<Bytes, Bytes> puts[] = {
      {columnar::columnar_key_11(table_id, segment_id), columnar::encode_stored_segment(segment)},
      {columnar::columnar_key_13(table_id, segment_id),
       columnar::encode_segment_meta(segment.meta)},
      {columnar::columnar_key_14(table_id, segment_id), encode_row_group_stats(stats)},
  };
  for (const auto& [key, value] : puts) {
    if (auto r = txn.put(key, value); !r) return unexpected(from_kv(std::move(r.error())));
  }
  ids.push_back(segment_id);
  if (auto r = txn.put(columnar::columnar_key_12(table_id), columnar::encode_segment_id_list(ids));
      !r) {
    return unexpected(from_kv(std::move(r.error())));
  }
  return segment_id;
}

}  // namespace morvel::sql
