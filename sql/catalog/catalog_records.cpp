/*
 * Turns catalog metadata into flat byte records and back, through BinaryWriter and BinaryReader.
 * Records hold no field names, so the order of the write calls is the format, and a decoder must
 * read the same fields in the same order and widths. The size functions add up those fields first,
 * to size the writer. Inner readers return BinaryResult and pass failures up; the record decoders
 * then wrap them in the catalog's own error type, mainly through finish(). Table and index
 * decoding also accept an older layout, which they turn to when the input ends early.
 */
#include "sql/catalog/catalog_records.h"

#include <fmt/format.h>

namespace morvel::sql {
namespace {

using Err = CatalogStoreError;

// ---- sizes -------------------------------------------------------------------------------

size_t str_size(std::string_view s) { return 8 + s.size(); }
// One tag byte, plus the string when present: nullopt takes 1 byte and an empty string 1 + 8 = 9,
// so the two stay distinct in a record.
size_t opt_str_size(const std::optional<std::string>& s) { return 1 + (s ? str_size(*s) : 0); }
// Holds for types that BinaryWriter::put writes as sizeof(T) bytes, such as int64_t: 9 bytes when
// set, 1 when not.
template <class T>
size_t opt_size(const std::optional<T>& v) {
  return 1 + (v ? sizeof(T) : 0);
}

// Follows write_sequence_options term by term. The lone 1 is restart_default, a plain boolean
// without a tag. With nothing set the result is 9: eight option tags and that boolean.
size_t sequence_options_size(const CatalogSequenceOptions& o) {
  return opt_size(o.start) + opt_size(o.increment) + opt_size(o.min_value) + opt_size(o.max_value) +
         opt_size(o.cache) + (1 + (o.cycle ? 1 : 0)) + opt_size(o.restart) + 1 +
         opt_str_size(o.owned_by);
}

// The 3 covers not_null, primary_key and unique; the 1 is the option tag of the sequence options.
// An unnamed Integer column without a sequence gives 8 + 4 + 3 + 1 + 1 = 17, the minimum that
// decode_persisted_columns passes to seq_len.
size_t column_size(const PersistedColumnMeta& c) {
  return str_size(c.name) + persisted_type_encoded_size(c.data_type) + 3 +
         opt_str_size(c.generated_sequence) + 1 +
         (c.generated_sequence_options ? sequence_options_size(*c.generated_sequence_options) : 0);
}

// The starting 8 is the element count, written for an empty list too. A list of "id" and "ts"
// takes 8 + 10 + 10 = 28 bytes.
size_t string_list_size(const std::vector<std::string>& v) {
  size_t n = 8;
  for (const auto& s : v) n += str_size(s);
  return n;
}

// ---- writers -----------------------------------------------------------------------------

void write_optional_string(BinaryWriter& w, const std::optional<std::string>& s) {
  w.option_tag(s.has_value());
  if (s) w.str(*s);
}

// The stored width follows the type of the field, so changing a field from 64 to 32 bits changes
// the record format and must be matched in the read_opt call that reads it.
template <class T>
void write_opt(BinaryWriter& w, const std::optional<T>& v) {
  w.option_tag(v.has_value());
  if (v) w.put(*v);
}

void write_string_list(BinaryWriter& w, const std::vector<std::string>& v) {
  w.seq_len(v.size());
  for (const auto& s : v) w.str(s);
}

// `cycle` is written by hand because its value goes through boolean() rather than put(). The order
// here must match decode_sequence_options, since nothing in the record says which option a tag
// belongs to.
void write_sequence_options(BinaryWriter& w, const CatalogSequenceOptions& o) {
  write_opt(w, o.start);
  write_opt(w, o.increment);
  write_opt(w, o.min_value);
  write_opt(w, o.max_value);
  write_opt(w, o.cache);
  w.option_tag(o.cycle.has_value());
  if (o.cycle) w.boolean(*o.cycle);
  write_opt(w, o.restart);
  w.boolean(o.restart_default);
  write_optional_string(w, o.owned_by);
}

// Four u32 values, the 16 bytes counted in PersistedTableMeta::encoded_size. The enums are stored
// as their numeric values, so reordering their enumerators would change the meaning of records
// already written.
void write_storage_options(BinaryWriter& w, const StorageOptions& o) {
  w.u32(static_cast<uint32_t>(o.storage_type));
  w.u32(static_cast<uint32_t>(o.compression));
  w.u32(o.row_group_size);
  w.u32(static_cast<uint32_t>(o.row_id_mode));
}

// ---- readers -----------------------------------------------------------------------------

// Element reservations stop at about 1 MiB worth of elements; the rest grows as decoded.
constexpr size_t kReserveBytes = 1 << 20;

BinaryResult<std::optional<std::string>> read_optional_string(BinaryReader& r) {
  const bool present = MORVEL_TRY(r.option_tag());
  if (!present) return std::optional<std::string>{};
  return std::optional<std::string>(MORVEL_TRY(r.str()));
}

// T cannot be deduced from the reader, so the caller names it. It has to be the type of the field
// that write_opt was given, or the following reads start at the wrong byte.
template <class T>
BinaryResult<std::optional<T>> read_opt(BinaryReader& r) {
  const bool present = MORVEL_TRY(r.option_tag());
  if (!present) return std::optional<T>{};
  return std::optional<T>(MORVEL_TRY(r.get<T>()));
}

// The 8 passed to seq_len is the smallest encoded string, an empty one with just its length. The
// capped reserve keeps a huge count in a damaged record from allocating up front; the loop then
// stops at the first string that cannot be read.
BinaryResult<std::vector<std::string>> decode_string_list(BinaryReader& r) {
  const uint64_t n = MORVEL_TRY(r.seq_len(8));
  std::vector<std::string> out;
  out.reserve(std::min<uint64_t>(n, kReserveBytes / sizeof(std::string)));
  for (uint64_t i = 0; i < n; ++i) out.push_back(MORVEL_TRY(r.str()));
  return out;
}

// Reserves at most 1048576 / 8 = 131072 elements. A longer list still decodes, with push_back
// growing the vector.
BinaryResult<std::vector<uint64_t>> decode_u64_list(BinaryReader& r) {
  const uint64_t n = MORVEL_TRY(r.seq_len(8));
  std::vector<uint64_t> out;
  out.reserve(std::min<uint64_t>(n, kReserveBytes / sizeof(uint64_t)));
  for (uint64_t i = 0; i < n; ++i) out.push_back(MORVEL_TRY(r.u64()));
  return out;
}

// 16 bytes is the smallest pair, two empty strings. Repeated keys are kept as stored: index
// options use this result directly, while decode_properties merges the repeats for tables.
BinaryResult<std::vector<std::pair<std::string, std::string>>> decode_string_pairs(
    BinaryReader& r) {
  const uint64_t n = MORVEL_TRY(r.seq_len(16));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(std::min<uint64_t>(n, kReserveBytes / (2 * sizeof(std::string))));
  for (uint64_t i = 0; i < n; ++i) {
    // Key and value are read in separate statements because C++ does not fix the order in which
    // function arguments are evaluated; two reads inside the emplace_back call could swap them.
    std::string k = MORVEL_TRY(r.str());
    std::string v = MORVEL_TRY(r.str());
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// The stored number is the enumerator's own value, as PersistedIndexMeta::encode casts it, so new
// methods belong at the end of the enum and the bound 3 must grow with them.
BinaryResult<std::optional<IndexMethod>> decode_index_method(BinaryReader& r) {
  const bool present = MORVEL_TRY(r.option_tag());
  if (!present) return std::optional<IndexMethod>{};
  return std::optional<IndexMethod>(static_cast<IndexMethod>(MORVEL_TRY(r.variant(3))));
}

// Keeps "no primary key" apart from an empty key list: the first is a lone tag byte, the second a
// tag followed by a zero count.
BinaryResult<std::optional<std::vector<std::string>>> decode_primary_key(BinaryReader& r) {
  const bool present = MORVEL_TRY(r.option_tag());
  if (!present) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(MORVEL_TRY(decode_string_list(r)));
}

BinaryResult<StorageOptions> decode_storage_options(BinaryReader& r) {
  StorageOptions o;
  o.storage_type = static_cast<StorageType>(MORVEL_TRY(r.variant(2)));
  o.compression = static_cast<CompressionType>(MORVEL_TRY(r.variant(3)));
  o.row_group_size = MORVEL_TRY(r.u32());
  o.row_id_mode = static_cast<RowIdMode>(MORVEL_TRY(r.variant(2)));
  return o;
}

BinaryResult<CatalogSequenceOptions> decode_sequence_options(BinaryReader& r) {
  CatalogSequenceOptions o;
  o.start = MORVEL_TRY(read_opt<int64_t>(r));
  o.increment = MORVEL_TRY(read_opt<int64_t>(r));
  o.min_value = MORVEL_TRY(read_opt<int64_t>(r));
  o.max_value = MORVEL_TRY(read_opt<int64_t>(r));
  o.cache = MORVEL_TRY(read_opt<uint64_t>(r));
  const bool has_cycle = MORVEL_TRY(r.option_tag());
  if (has_cycle) o.cycle = MORVEL_TRY(r.boolean());
  o.restart = MORVEL_TRY(read_opt<int64_t>(r));
  o.restart_default = MORVEL_TRY(r.boolean());
  o.owned_by = MORVEL_TRY(read_optional_string(r));
  return o;
}

BinaryResult<std::vector<PersistedColumnMeta>> decode_persisted_columns(BinaryReader& r) {
  // A column takes at least 8 (name) + 4 (type) + 3 + 1 + 1 bytes.
  const uint64_t n = MORVEL_TRY(r.seq_len(17));
  std::vector<PersistedColumnMeta> out;
  out.reserve(std::min<uint64_t>(n, kReserveBytes / sizeof(PersistedColumnMeta)));
  for (uint64_t i = 0; i < n; ++i) {
    PersistedColumnMeta c;
    c.name = MORVEL_TRY(r.str());
    c.data_type = MORVEL_TRY(decode_persisted_type(r));
    c.not_null = MORVEL_TRY(r.boolean());
    c.primary_key = MORVEL_TRY(r.boolean());
    c.unique = MORVEL_TRY(r.boolean());
    c.generated_sequence = MORVEL_TRY(read_optional_string(r));
    const bool has_options = MORVEL_TRY(r.option_tag());
    if (has_options) c.generated_sequence_options = MORVEL_TRY(decode_sequence_options(r));
    out.push_back(std::move(c));
  }
  return out;
}

// Stored a=1, b=2, a=3 comes back as a=3, b=2. The scan over `out` is linear for each pair, which
// keeps the stored order without a second index but costs quadratic time on long property lists.
BinaryResult<std::vector<std::pair<std::string, std::string>>> decode_properties(BinaryReader& r) {
  auto pairs = MORVEL_TRY(decode_string_pairs(r));
  // A repeated key replaces the earlier entry, in the earlier entry's place.
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(pairs.size());
  for (auto& [k, v] : pairs) {
    bool replaced = false;
    for (auto& e : out) {
      if (e.first == k) {
        e.second = std::move(v);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// Stored PersistedType numbers of each ResolvedType kind, and back.
constexpr uint32_t kStoredIndex[] = {
    /*Integer*/ 0, /*BigInt*/ 1,    /*Float*/ 2,
    /*Double*/ 3,  /*Text*/ 4,      /*Blob*/ 5,
    /*Boolean*/ 6, /*Timestamp*/ 7, /*Date*/ 10,
    /*Time*/ 11,   /*Interval*/ 12, /*Decimal*/ 13,
    /*Json*/ 14,   /*Array*/ 15,    /*Map*/ 16,
    /*Struct*/ 17, /*Vector*/ 8,    /*Null*/ 9,
};
// The exact inverse of kStoredIndex, which is indexed by the numeric value of Kind. The two orders
// differ from Date on: Date is ninth in the first table but stored as 10, and entry 10 here is
// Date again. A new kind needs an entry in both tables, with a number not yet used, so that
// existing records keep their types.
constexpr ResolvedType::Kind kKindOfStored[] = {
    ResolvedType::Kind::Integer,  ResolvedType::Kind::BigInt,    ResolvedType::Kind::Float,
    ResolvedType::Kind::Double,   ResolvedType::Kind::Text,      ResolvedType::Kind::Blob,
    ResolvedType::Kind::Boolean,  ResolvedType::Kind::Timestamp, ResolvedType::Kind::Vector,
    ResolvedType::Kind::Null,     ResolvedType::Kind::Date,      ResolvedType::Kind::Time,
    ResolvedType::Kind::Interval, ResolvedType::Kind::Decimal,   ResolvedType::Kind::Json,
    ResolvedType::Kind::Array,    ResolvedType::Kind::Map,       ResolvedType::Kind::Struct,
};

// Moves the decoded value out, or wraps the BinaryError, which the constructor of Err files under
// the Serialize kind.
template <class T>
Result<T, Err> finish(BinaryResult<T> r) {
  if (!r) return unexpected(Err(std::move(r).error()));
  return std::move(*r);
}

}  // namespace

// ---- PersistedType -----------------------------------------------------------------------

size_t persisted_type_encoded_size(const ResolvedType& t) {
  // Every type starts with a 4-byte number. Decimal adds two single bytes, Vector two u32 values,
  // and nested types add their children recursively. Struct adds an 8-byte field count, so a
  // struct with one Integer field "id" takes 12 + 10 + 4 = 26 bytes.
  switch (t.kind()) {
    case ResolvedType::Kind::Decimal:
      return 6;
    case ResolvedType::Kind::Vector:
      return 12;
    case ResolvedType::Kind::Array:
      return 4 + persisted_type_encoded_size(*t.array_payload()->element);
    case ResolvedType::Kind::Map:
      return 4 + persisted_type_encoded_size(*t.map_payload()->key) +
             persisted_type_encoded_size(*t.map_payload()->value);
    case ResolvedType::Kind::Struct: {
      size_t n = 4 + 8;
      for (const auto& f : t.struct_payload()->fields) {
        n += str_size(f.name) + persisted_type_encoded_size(f.type);
      }
      return n;
    }
    default:
      return 4;
  }
}

// Writes the stored number first, then the payload in pre-order, so the decoder knows from the
// number alone what follows. Kinds under `default` have no payload. Any payload added here needs
// the same change in persisted_type_encoded_size and decode_persisted_type.
void encode_persisted_type(BinaryWriter& w, const ResolvedType& t) {
  w.variant(kStoredIndex[static_cast<size_t>(t.kind())]);
  switch (t.kind()) {
    case ResolvedType::Kind::Decimal:
      w.u8(t.decimal_payload()->precision).u8(t.decimal_payload()->scale);
      break;
    case ResolvedType::Kind::Vector:
      w.u32(t.vector_payload()->dimension).u32(static_cast<uint32_t>(t.vector_payload()->metric));
      break;
    case ResolvedType::Kind::Array:
      encode_persisted_type(w, *t.array_payload()->element);
      break;
    case ResolvedType::Kind::Map:
      encode_persisted_type(w, *t.map_payload()->key);
      encode_persisted_type(w, *t.map_payload()->value);
      break;
    case ResolvedType::Kind::Struct:
      w.seq_len(t.struct_payload()->fields.size());
      for (const auto& f : t.struct_payload()->fields) {
        w.str(f.name);
        encode_persisted_type(w, f.type);
      }
      break;
    default:
      break;
  }
}

// Rebuilds the type by recursion, one level per Array, Map or Struct. The depth test comes before
// any read and bounds the stack that a record can use: levels 0 to 255 are accepted, so an Integer
// inside 255 arrays decodes, while one inside 256 arrays is refused.
BinaryResult<ResolvedType> decode_persisted_type(BinaryReader& r, int depth) {
  if (depth >= kMaxPersistedTypeDepth) {
    return unexpected(BinaryError{
        fmt::format("column type nested deeper than {} levels", kMaxPersistedTypeDepth)});
  }
  // 18 is the number of entries in kKindOfStored and must grow with it, since the result indexes
  // that table directly.
  const uint32_t index = MORVEL_TRY(r.variant(18));
  const ResolvedType::Kind kind = kKindOfStored[index];
  switch (kind) {
    case ResolvedType::Kind::Decimal: {
      const uint8_t precision = MORVEL_TRY(r.u8());
      const uint8_t scale = MORVEL_TRY(r.u8());
      return ResolvedType::decimal(precision, scale);
    }
    case ResolvedType::Kind::Vector: {
      const uint32_t dimension = MORVEL_TRY(r.u32());
      const uint32_t metric = MORVEL_TRY(r.variant(3));
      return ResolvedType::vector(dimension, static_cast<VectorMetric>(metric));
    }
    case ResolvedType::Kind::Array:
      return ResolvedType::array(MORVEL_TRY(decode_persisted_type(r, depth + 1)));
    case ResolvedType::Kind::Map: {
      // Key before value, as written. Both sit one level below the map, so siblings do not add to
      // each other's depth.
      ResolvedType key = MORVEL_TRY(decode_persisted_type(r, depth + 1));
      ResolvedType value = MORVEL_TRY(decode_persisted_type(r, depth + 1));
      return ResolvedType::map(std::move(key), std::move(value));
    }
    case ResolvedType::Kind::Struct: {
      // The smallest field is an empty name, 8 bytes, plus a type without payload, 4 bytes.
      const uint64_t n = MORVEL_TRY(r.seq_len(12));
      std::vector<ResolvedType::StructField> fields;
      fields.reserve(std::min<uint64_t>(n, kReserveBytes / sizeof(ResolvedType::StructField)));
      for (uint64_t i = 0; i < n; ++i) {
        std::string name = MORVEL_TRY(r.str());
        ResolvedType type = MORVEL_TRY(decode_persisted_type(r, depth + 1));
        fields.push_back({std::move(name), std::move(type)});
      }
      return ResolvedType::structure(std::move(fields));
    }
    default:
      return ResolvedType::simple(kind);
  }
}

// ---- header, catalog and namespace records -----------------------------------------------

Bytes encode_catalog_header(uint32_t version, uint32_t last_table_id, uint32_t last_index_id) {
  // Three u32 values at fixed positions, hence exactly 12 bytes.
  BinaryWriter w(12);
  w.u32(version).u32(last_table_id).u32(last_index_id);
  return std::move(w).finish();
}

Result<PersistedCatalogHeader, CatalogStoreError> decode_catalog_header(ByteView bytes) {
  // This test is what allows the three results below to be dereferenced unchecked: together they
  // consume exactly the 12 bytes it guarantees.
  if (bytes.size() < 12) return unexpected(Err(BinaryError::eof()));
  BinaryReader r(bytes);
  PersistedCatalogHeader h;
  h.version = *r.u32();
  h.last_table_id = *r.u32();
  h.last_index_id = *r.u32();
  return h;
}

Bytes encode_catalog_record(const PersistedCatalogMeta& m) {
  BinaryWriter w(str_size(m.name) + opt_str_size(m.comment) + opt_str_size(m.storage_root));
  w.str(m.name);
  write_optional_string(w, m.comment);
  write_optional_string(w, m.storage_root);
  return std::move(w).finish();
}

Result<PersistedCatalogMeta, CatalogStoreError> decode_catalog_record(ByteView bytes) {
  BinaryReader r(bytes);
  // The lambda gives MORVEL_TRY a function returning BinaryResult to leave on failure; finish()
  // then converts the error once for all fields.
  auto read = [&]() -> BinaryResult<PersistedCatalogMeta> {
    PersistedCatalogMeta m;
    m.name = MORVEL_TRY(r.str());
    m.comment = MORVEL_TRY(read_optional_string(r));
    m.storage_root = MORVEL_TRY(read_optional_string(r));
    return m;
  };
  return finish(read());
}

Bytes PersistedNamespaceMeta::encode() const {
  BinaryWriter w(str_size(name) + str_size(catalog_name) + opt_str_size(comment) +
                 opt_str_size(storage_root));
  w.str(name).str(catalog_name);
  write_optional_string(w, comment);
  write_optional_string(w, storage_root);
  return std::move(w).finish();
}

Result<PersistedNamespaceMeta, CatalogStoreError> PersistedNamespaceMeta::decode(ByteView bytes) {
  BinaryReader r(bytes);
  auto read = [&]() -> BinaryResult<PersistedNamespaceMeta> {
    PersistedNamespaceMeta m;
    m.name = MORVEL_TRY(r.str());
    m.catalog_name = MORVEL_TRY(r.str());
    m.comment = MORVEL_TRY(read_optional_string(r));
    m.storage_root = MORVEL_TRY(read_optional_string(r));
    return m;
  };
  return finish(read());
}

// ---- table records -----------------------------------------------------------------------

size_t PersistedTableMeta::encoded_size() const {
  // Must count the same fields as encode(). The first 4 is table_id, the next two the variants,
  // and the 8 the column count; later come 16 for the storage options and 8 for the property
  // count. A default-constructed table takes 85 bytes.
  size_t n = 4 + str_size(name) + str_size(catalog_name) + str_size(namespace_name) + 4 + 4 + 8;
  for (const auto& c : columns) n += column_size(c);
  n += 1 + (primary_key ? string_list_size(*primary_key) : 0);
  n += 16 + opt_str_size(storage_location) + opt_str_size(comment) + 8;
  for (const auto& [k, v] : properties) n += str_size(k) + str_size(v);
  return n;
}

// The field order is the current layout, read back by `current` in decode(). Columns, primary key
// and storage options are also read by `older`, through the same helpers, so changing how one of
// them is encoded affects both layouts.
Bytes PersistedTableMeta::encode() const {
  BinaryWriter w(encoded_size());
  w.u32(table_id).str(name).str(catalog_name).str(namespace_name);
  w.variant(static_cast<uint32_t>(table_type)).variant(static_cast<uint32_t>(data_source_format));
  w.seq_len(columns.size());
  for (const auto& c : columns) {
    w.str(c.name);
    encode_persisted_type(w, c.data_type);
    w.boolean(c.not_null).boolean(c.primary_key).boolean(c.unique);
    write_optional_string(w, c.generated_sequence);
    w.option_tag(c.generated_sequence_options.has_value());
    if (c.generated_sequence_options) write_sequence_options(w, *c.generated_sequence_options);
  }
  w.option_tag(primary_key.has_value());
  if (primary_key) write_string_list(w, *primary_key);
  write_storage_options(w, storage_options);
  write_optional_string(w, storage_location);
  write_optional_string(w, comment);
  w.seq_len(properties.size());
  for (const auto& [k, v] : properties) w.str(k).str(v);
  return std::move(w).finish();
}

// Tries the current layout on the whole record and falls back to the older one only when the input
// ran out. Other failures, such as a type nested too deeply, are returned as they are.
Result<PersistedTableMeta, CatalogStoreError> PersistedTableMeta::decode(ByteView bytes) {
  auto current = [&]() -> BinaryResult<PersistedTableMeta> {
    BinaryReader r(bytes);
    PersistedTableMeta m;
    m.table_id = MORVEL_TRY(r.u32());
    m.name = MORVEL_TRY(r.str());
    m.catalog_name = MORVEL_TRY(r.str());
    m.namespace_name = MORVEL_TRY(r.str());
    m.table_type = static_cast<TableType>(MORVEL_TRY(r.variant(4)));
    m.data_source_format = static_cast<DataSourceFormat>(MORVEL_TRY(r.variant(3)));
    m.columns = MORVEL_TRY(decode_persisted_columns(r));
    m.primary_key = MORVEL_TRY(decode_primary_key(r));
    m.storage_options = MORVEL_TRY(decode_storage_options(r));
    m.storage_location = MORVEL_TRY(read_optional_string(r));
    m.comment = MORVEL_TRY(read_optional_string(r));
    m.properties = MORVEL_TRY(decode_properties(r));
    return m;
  };
  // The layouts part after `name`: the older has its column count where the current has the length
  // of catalog_name. So this attempt needs a fresh reader from byte 0. Fields the older layout
  // lacks keep their member defaults, such as "default" for both catalog and namespace.
  auto older = [&]() -> BinaryResult<PersistedTableMeta> {
    BinaryReader r(bytes);
    PersistedTableMeta m;
    m.table_id = MORVEL_TRY(r.u32());
    m.name = MORVEL_TRY(r.str());
    m.columns = MORVEL_TRY(decode_persisted_columns(r));
    m.primary_key = MORVEL_TRY(decode_primary_key(r));
    m.storage_options = MORVEL_TRY(decode_storage_options(r));
    return m;
  };
  auto r = current();
  // If the older layout fails as well, its error is the one reported, not that of the first
  // attempt.
  if (!r && r.error().end_of_input) return finish(older());
  return finish(std::move(r));
}

// ---- index records -----------------------------------------------------------------------

PersistedIndexMeta PersistedIndexMeta::from_index(const IndexMetadata& i) {
  // Copies each field, leaving the index metadata untouched. A field added to the record must be
  // added here and in to_index(), or it is lost on a round trip.
  PersistedIndexMeta m;
  m.index_id = i.index_id;
  m.name = i.name;
  m.table = i.table;
  m.columns = i.columns;
  m.column_indices = i.column_indices;
  m.unique = i.unique;
  m.method = i.method;
  m.options = i.options;
  m.catalog_name = i.catalog_name;
  m.namespace_name = i.namespace_name;
  return m;
}

// Callable on an rvalue only, because it moves the strings and lists out and leaves this record
// hollow.
IndexMetadata PersistedIndexMeta::to_index() && {
  IndexMetadata i;
  i.index_id = index_id;
  i.name = std::move(name);
  i.catalog_name = std::move(catalog_name);
  i.namespace_name = std::move(namespace_name);
  i.table = std::move(table);
  i.columns = std::move(columns);
  i.column_indices = std::move(column_indices);
  i.unique = unique;
  i.method = method;
  i.options = std::move(options);
  return i;
}

// Mirrors encode(): the method costs its tag plus 4 bytes when set. A default-constructed index
// takes 46 bytes up to the option count, then 15 each for the two names "default", 76 in all.
size_t PersistedIndexMeta::encoded_size() const {
  size_t n = 4 + str_size(name) + str_size(table) + string_list_size(columns) + 8 +
             8 * column_indices.size() + 1 + 1 + (method ? 4 : 0) + 8;
  for (const auto& [k, v] : options) n += str_size(k) + str_size(v);
  return n + str_size(catalog_name) + str_size(namespace_name);
}

// The catalog and namespace names must stay last: decode() tells the older layout by the record
// ending before them.
Bytes PersistedIndexMeta::encode() const {
  BinaryWriter w(encoded_size());
  w.u32(index_id).str(name).str(table);
  write_string_list(w, columns);
  w.seq_len(column_indices.size());
  for (uint64_t c : column_indices) w.u64(c);
  w.boolean(unique);
  w.option_tag(method.has_value());
  if (method) w.variant(static_cast<uint32_t>(*method));
  w.seq_len(options.size());
  for (const auto& [k, v] : options) w.str(k).str(v);
  w.str(catalog_name).str(namespace_name);
  return std::move(w).finish();
}

Result<PersistedIndexMeta, CatalogStoreError> PersistedIndexMeta::decode(ByteView bytes) {
  // Both layouts share the first eight fields; the older one ends after `options`.
  BinaryReader r(bytes);
  // Uses the shared reader `r`, which afterwards stands just behind `options`, where tail() goes
  // on. An early end inside these fields fits neither layout, so it is an error with no fallback.
  auto first = [&]() -> BinaryResult<PersistedIndexMeta> {
    PersistedIndexMeta m;
    m.index_id = MORVEL_TRY(r.u32());
    m.name = MORVEL_TRY(r.str());
    m.table = MORVEL_TRY(r.str());
    m.columns = MORVEL_TRY(decode_string_list(r));
    m.column_indices = MORVEL_TRY(decode_u64_list(r));
    m.unique = MORVEL_TRY(r.boolean());
    m.method = MORVEL_TRY(decode_index_method(r));
    m.options = MORVEL_TRY(decode_string_pairs(r));
    return m;
  };
  auto m = first();
  if (!m) return unexpected(Err(std::move(m).error()));
  auto tail = [&]() -> BinaryResult<void> {
    m->catalog_name = MORVEL_TRY(r.str());
    m->namespace_name = MORVEL_TRY(r.str());
    return {};
  };
  auto t = tail();
  // Only running out of input means the older layout. Both names are then set, since tail() may
  // already have stored a catalog name before failing on the namespace.
  if (!t) {
    if (!t.error().end_of_input) return unexpected(Err(std::move(t).error()));
    m->catalog_name = "default";
    m->namespace_name = "default";
  }
  return std::move(*m);
}

}  // namespace morvel::sql
