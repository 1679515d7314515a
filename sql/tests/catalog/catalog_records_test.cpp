/*
 * Pins down the stored form of the catalog: the bytes of its header, catalog, namespace, table and
 * index records, the text of its keys, and the JSON properties that carry column defaults and
 * constraints. Record tests encode a value, or cut and overwrite its bytes at computed offsets,
 * and compare what decodes or the error text. The round trip, damage and truncation tests share
 * one sample table, so its fields and the offsets computed from them must change together. Key
 * tests cover building, splitting and name checks, and the codec test goes one layer up, from
 * TableMetadata through PersistedTableMeta and its bytes and back.
 */
#include "sql/catalog/catalog_records.h"

#include <gtest/gtest.h>

#include <random>

#include "common/bytes.h"
#include "sql/catalog/catalog_keys.h"
#include "sql/catalog/catalog_tree_codec.h"

namespace morvel::sql {
namespace {

std::string hex(const Bytes& b) { return to_hex(b); }

// Spaces are dropped before parsing, so callers can group the digits by field. Bad hex fails the
// test but does not stop it, and the bytes are still returned.
Bytes from(std::string_view h) {
  Bytes out;
  std::string clean;
  for (char c : h) {
    if (c != ' ') clean.push_back(c);
  }
  EXPECT_TRUE(from_hex(clean, out)) << h;
  return out;
}

std::string type_hex(const ResolvedType& t) {
  BinaryWriter w;
  encode_persisted_type(w, t);
  // The size must be compared before finish(), which is called on the moved writer. The size
  // function and the encoder are separate code, so a type changed in only one of them shows up
  // here.
  EXPECT_EQ(w.bytes_so_far().size(), persisted_type_encoded_size(t));
  return hex(std::move(w).finish());
}

// A success becomes the word "decoded", so a record that should have failed gives a readable
// mismatch instead of reading the error of a good result.
std::string decode_error(const Result<PersistedTableMeta, CatalogStoreError>& r) {
  return r ? std::string("decoded") : r.error().message();
}

// The damage test finds bytes by offset in this record. It relies on the six-letter name, on
// catalog and namespace being left at "default", and on the first column being "id" with a BigInt
// type that takes four bytes. Changing any of these moves the offsets. Columns added after the
// first do not.
PersistedTableMeta rich_table() {
  PersistedTableMeta m;
  m.table_id = 7;
  m.name = "orders";
  m.table_type = TableType::View;
  m.data_source_format = DataSourceFormat::Delta;
  CatalogSequenceOptions seq;
  // A negative start shows that the sign survives the round trip.
  seq.start = -5;
  seq.cache = 20;
  seq.cycle = false;
  seq.restart_default = true;
  seq.owned_by = "orders.id";
  m.columns.push_back(
      {"id", ResolvedType::big_int(), true, true, false, "__morvel_auto__orders__id", seq});
  m.columns.push_back({"price", ResolvedType::decimal(10, 2), false, false, true, {}, {}});
  // The type nests as map of text to array of struct, with a vector and a JSON field innermost, so
  // one column takes the type code through its recursive kinds.
  m.columns.push_back(
      {"nested",
       ResolvedType::map(ResolvedType::text(),
                         ResolvedType::array(ResolvedType::structure(
                             {{"v", ResolvedType::vector(3, VectorMetric::L2)},
                              {"j", ResolvedType::simple(ResolvedType::Kind::Json)}}))),
       false,
       false,
       false,
       {},
       {}});
  m.primary_key = std::vector<std::string>{"id"};
  m.storage_options = {StorageType::Columnar, CompressionType::Zstd, 5000, RowIdMode::None};
  m.storage_location = "s3://x";
  m.comment = "c";
  m.properties = {{"a", "1"}, {"morvel.view.dependencies", "[\"t\"]"}};
  return m;
}

void expect_same(const PersistedTableMeta& a, const PersistedTableMeta& b) {
  // The bytes cover what encode writes; columns and properties are also compared as values, which
  // does not depend on the encoder.
  EXPECT_EQ(a.encode(), b.encode());
  EXPECT_EQ(a.columns, b.columns);
  EXPECT_EQ(a.properties, b.properties);
}

TEST(CatalogRecords, golden_bytes_of_header_catalog_namespace_and_types) {
  // Three little-endian 32-bit numbers in argument order, 12 bytes in all.
  EXPECT_EQ(hex(encode_catalog_header(2, 3, 5)), "020000000300000005000000");
  const Bytes ns = PersistedNamespaceMeta{"default", "default", {}, {}}.encode();
  // Each name is an 8-byte length and 7 letters, and the two empty fields take one zero byte each:
  // 15 + 15 + 2 = 32. The catalog record below has one name, so 15 + 2 = 17.
  EXPECT_EQ(ns.size(), 32u);
  EXPECT_EQ(hex(ns), "0700000000000000" + hex(to_bytes("default")) + "0700000000000000" +
                         hex(to_bytes("default")) + "0000");
  EXPECT_EQ(encode_catalog_record({"default", {}, {}}).size(), 17u);

  // A type starts with a 4-byte number, here 13, followed by precision 10 and scale 2 in one byte
  // each. The vector below stores its dimension and metric in four bytes each, and the empty
  // struct an 8-byte field count.
  EXPECT_EQ(type_hex(ResolvedType::decimal(10, 2)), "0d0000000a02");
  EXPECT_EQ(type_hex(ResolvedType::vector(3, VectorMetric::L2)), "080000000300000001000000");
  EXPECT_EQ(type_hex(ResolvedType::array(ResolvedType::text())), "0f00000004000000");
  EXPECT_EQ(type_hex(ResolvedType::structure({})), "110000000000000000000000");
  // Every kind maps to its stored number and back.
  for (int k = 0; k <= static_cast<int>(ResolvedType::Kind::Null); ++k) {
    const auto kind = static_cast<ResolvedType::Kind>(k);
    // Decimal, Array, Map, Struct and Vector carry parameters, so they are built by their own
    // factories; the remaining kinds go through simple(). A new kind with parameters needs a
    // branch here.
    ResolvedType t = kind == ResolvedType::Kind::Decimal ? ResolvedType::decimal(1, 0)
                     : kind == ResolvedType::Kind::Array ? ResolvedType::array(ResolvedType::text())
                     : kind == ResolvedType::Kind::Map
                         ? ResolvedType::map(ResolvedType::text(), ResolvedType::null())
                     : kind == ResolvedType::Kind::Struct ? ResolvedType::structure({})
                     : kind == ResolvedType::Kind::Vector
                         ? ResolvedType::vector(2, VectorMetric::Inner)
                         : ResolvedType::simple(kind);
    BinaryWriter w;
    encode_persisted_type(w, t);
    Bytes b = std::move(w).finish();
    BinaryReader r(b);
    auto back = decode_persisted_type(r);
    ASSERT_TRUE(back) << k;
    EXPECT_EQ(*back, t) << k;
  }
}

TEST(CatalogRecords, table_and_index_round_trip_with_exact_sizes) {
  const PersistedTableMeta m = rich_table();
  const Bytes b = m.encode();
  EXPECT_EQ(b.size(), m.encoded_size());
  auto back = PersistedTableMeta::decode(b);
  ASSERT_TRUE(back) << back.error().message();
  expect_same(*back, m);
  EXPECT_EQ(back->table_type, TableType::View);
  EXPECT_EQ(back->storage_options.row_group_size, 5000u);

  // One extra byte at the end is ignored.
  Bytes longer = b;
  // The decoder stops after the last field and does not demand that the input is used up.
  longer.push_back(0xAB);
  ASSERT_TRUE(PersistedTableMeta::decode(longer));
  expect_same(*PersistedTableMeta::decode(longer), m);

  IndexMetadata index = IndexMetadata::make(4, "ix", "orders", {"id", "price"});
  index.column_indices = {0, 1};
  index.unique = true;
  index.method = IndexMethod::Fts;
  index.options = {{"k", "v"}};
  index.catalog_name = "c";
  index.namespace_name = "n";
  const PersistedIndexMeta pi = PersistedIndexMeta::from_index(index);
  const Bytes ib = pi.encode();
  EXPECT_EQ(ib.size(), pi.encoded_size());
  auto iback = PersistedIndexMeta::decode(ib);
  ASSERT_TRUE(iback);
  // to_index consumes the persisted record. Comparing with the original index shows that no field
  // is lost in either conversion.
  EXPECT_EQ(std::move(*iback).to_index(), index);
}

TEST(CatalogRecords, older_layouts_are_read_through_the_fallback) {
  // Index record ending right after `options`: catalog and namespace "default".
  PersistedIndexMeta pi;
  pi.index_id = 9;
  pi.name = "i";
  pi.table = "t";
  // Names other than "default" make the check below meaningful: "default" can then only come from
  // the fallback, not from the bytes.
  pi.catalog_name = "x";
  pi.namespace_name = "y";
  Bytes b = pi.encode();
  // Cuts the last two strings, each an 8-byte length and one letter, 18 bytes together.
  b.resize(b.size() - (8 + 1) - (8 + 1));
  auto back = PersistedIndexMeta::decode(b);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->catalog_name, "default");
  EXPECT_EQ(back->namespace_name, "default");
  EXPECT_EQ(back->index_id, 9u);

  // Five-field table record: id, name, columns, primary key, storage options.
  BinaryWriter w;
  w.u32(3).str("legacy");
  w.seq_len(1).str("a");
  encode_persisted_type(w, ResolvedType::integer());
  // For the single column: three flags, then two absent options. The option tag on the next line
  // is the absent primary key of the table.
  w.boolean(false).boolean(false).boolean(false).option_tag(false).option_tag(false);
  w.option_tag(false);
  // Storage options as four 32-bit values: storage type, compression, row group size 100000 and
  // row id mode.
  w.u32(0).u32(1).u32(100000).u32(1);
  auto t = PersistedTableMeta::decode(std::move(w).finish());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->name, "legacy");
  EXPECT_EQ(t->catalog_name, "default");
  EXPECT_EQ(t->namespace_name, "default");
  EXPECT_EQ(t->table_type, TableType::Managed);
  ASSERT_EQ(t->columns.size(), 1u);
  EXPECT_EQ(t->columns[0].name, "a");
  EXPECT_TRUE(t->properties.empty());
}

TEST(CatalogRecords, damaged_records_fail_with_their_texts) {
  const Bytes good = rich_table().encode();
  // Offsets: table_id 4, name 8+6, catalog 8+7, namespace 8+7, then table_type.
  const size_t type_at = 4 + 14 + 15 + 15;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* text;
  };
  // type_at is 48, so table_type is at byte 48, the format at 52, and the column count at 56. The
  // first column's name length is at 64, "id" at 72 and its type number at 74. Byte 12 is the
  // first letter of the table name, after the 4-byte id and the 8-byte length. Byte 10 is the
  // seventh byte of that length, so setting it to 1 turns 6 into 2^48 + 6.
  const std::vector<Case> cases = {
      {"table_type 4", [&](Bytes& b) { b[type_at] = 4; },
       "serialize error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"format 3", [&](Bytes& b) { b[type_at + 4] = 3; },
       "serialize error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"type 18", [&](Bytes& b) { b[type_at + 8 + 8 + 8 + 2] = 18; },
       "serialize error: invalid value: integer `18`, expected variant index 0 <= i < 18"},
      {"bad utf8 in name", [&](Bytes& b) { b[12] = 0xFF; },
       "serialize error: string is not valid utf8: invalid utf-8 sequence of 1 bytes from index "
       "0"},
      {"empty", [&](Bytes& b) { b.clear(); }, "serialize error: io error: unexpected end of file"},
      {"cut inside id", [&](Bytes& b) { b.resize(3); },
       "serialize error: io error: unexpected end of file"},
      {"name longer than the rest", [&](Bytes& b) { b[10] = 1; }, "serialize error: io error: "},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    // The whole text is compared, so the wording, the offending number and the allowed range are
    // all fixed by the table above.
    EXPECT_EQ(decode_error(PersistedTableMeta::decode(b)), c.text) << c.what;
  }
  // Bad bool and bad option tag inside the first column.
  const size_t col_at = type_at + 8 + 8 + 8 + 2 + 4;  // after "id" and its BigInt type
  Bytes b = good;
  // col_at is 78, the first of the column's three flags. A flag byte must be exactly 0 or 1.
  b[col_at] = 2;
  EXPECT_EQ(decode_error(PersistedTableMeta::decode(b)),
            "serialize error: invalid u8 while decoding bool, expected 0 or 1, found 2");
  b = good;
  // Three one-byte flags precede the first option tag, which puts the tag at byte 81.
  b[col_at + 3] = 7;
  EXPECT_EQ(decode_error(PersistedTableMeta::decode(b)),
            "serialize error: tag for enum is not valid, found 7");
}

TEST(CatalogRecords, lying_counts_fail_at_end_of_input_without_large_allocations) {
  PersistedIndexMeta pi;
  pi.name = "i";
  pi.table = "t";
  Bytes b = pi.encode();
  // `columns` count sits after id (4), name (9) and table (9).
  const uint64_t huge = uint64_t{1} << 60;
  // Writes the count least significant byte first. Of 2^60 only the top byte, b[29], is nonzero
  // (0x10). Reserving room for that many strings up front would fail, so the decoder has to run
  // into the end of the input instead.
  for (int i = 0; i < 8; ++i) b[22 + i] = static_cast<uint8_t>(huge >> (8 * i));
  auto r = PersistedIndexMeta::decode(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "serialize error: io error: unexpected end of file");

  // Every truncation and every single bit flip of a rich record decodes or fails cleanly;
  // whatever decodes re-encodes to a record that decodes to itself.
  const Bytes good = rich_table().encode();
  for (size_t n = 0; n < good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + n);
    // No prefix may decode, which also means that no cut of this record may pass for the older
    // five-field layout.
    EXPECT_FALSE(PersistedTableMeta::decode(cut)) << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = good;
      flipped[i] ^= static_cast<uint8_t>(1 << bit);
      auto d = PersistedTableMeta::decode(flipped);
      // Many flips give another valid record, for example a changed letter in a name, so success
      // is allowed.
      if (!d) continue;
      auto again = PersistedTableMeta::decode(d->encode());
      ASSERT_TRUE(again);
      // Compared with the first decoded value, not with the flipped bytes: input read through the
      // fallback or with ignored bytes at its end need not encode back to itself.
      EXPECT_EQ(again->encode(), d->encode());
    }
  }
}

TEST(CatalogRecords, deep_types_are_bounded) {
  BinaryWriter w;
  // Number 15 is an array, so this is 100000 arrays around one text type, a complete encoding of
  // about 400 KB. Decoding it by unbounded recursion could exhaust the stack.
  for (int i = 0; i < 100000; ++i) w.variant(15);
  w.variant(4);
  Bytes b = std::move(w).finish();
  BinaryReader r(b);
  auto t = decode_persisted_type(r);
  ASSERT_FALSE(t);
  // The refusal must be told apart from input that ran out, since nothing is missing from these
  // bytes.
  EXPECT_FALSE(t.error().end_of_input);
  // The deepest accepted type reads back.
  ResolvedType deep = ResolvedType::text();
  // Runs one time less than the limit because the innermost text type counts as a level too.
  for (int i = 0; i + 1 < kMaxPersistedTypeDepth; ++i) deep = ResolvedType::array(deep);
  BinaryWriter w2;
  encode_persisted_type(w2, deep);
  Bytes b2 = std::move(w2).finish();
  BinaryReader r2(b2);
  auto back = decode_persisted_type(r2);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, deep);
}

TEST(CatalogRecords, header_reading) {
  // Eleven bytes, one short of the three 4-byte fields.
  EXPECT_EQ(decode_catalog_header(from("0200000003000000050000")).error().message(),
            "serialize error: io error: unexpected end of file");
  auto h = decode_catalog_header(from("02000000 0a000000 03000000 ffffffff"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->last_table_id, 10u);
  EXPECT_EQ(h->last_index_id, 3u);
}

TEST(CatalogKeys, builders_and_readers) {
  const Bytes k = table_meta_key("default", "default", "orders");
  EXPECT_EQ(to_string(k), "__catalog__/tables/default/default/orders");
  EXPECT_EQ(k.size(), 41u);
  EXPECT_NE(table_meta_key("d", "d", "T"), table_meta_key("d", "d", "t"));
  EXPECT_EQ(to_string(index_meta_key("c", "n", "t", "i")), "__catalog__/indexes/c/n/t/i");
  EXPECT_EQ(to_string(namespace_key("c", "n")), "__catalog__/namespaces/c/n");
  EXPECT_EQ(to_string(catalog_key("c")), "__catalog__/catalogs/c");

  // Only the first two slashes separate, and everything after them is the name. Index keys split
  // at three slashes and namespace keys at one, so the last part may itself contain slashes.
  auto t = parse_table_meta_key("c/n/a/b");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "a/b");
  auto i = parse_index_meta_key("c/n/t/x/y");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->table, "t");
  EXPECT_EQ(i->name, "x/y");
  auto ns = parse_namespace_key("c/n/m");
  ASSERT_TRUE(ns);
  EXPECT_EQ((*ns)[1], "n/m");
  // A part that is absent or empty is refused wherever it stands, and the error repeats the text
  // as given.
  for (const char* bad : {"c/n", "c//t", "/n/t", "c/n/", ""}) {
    auto r = parse_table_meta_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid catalog key: ") + bad);
  }
  EXPECT_FALSE(parse_namespace_key("c"));

  // The prefix matches, but the remaining byte 255 is not valid UTF-8. The error lists the bytes
  // of the whole key, prefix included.
  auto stripped = strip_catalog_key_prefix(as_bytes("_"), Bytes{95, 255});
  ASSERT_FALSE(stripped);
  EXPECT_EQ(stripped.error().message(), "invalid catalog key: [95, 255]");
  EXPECT_EQ(strip_catalog_key_prefix(as_bytes("__catalog__/catalogs/"),
                                     to_bytes("__catalog__/catalogs/a/b"))
                .value(),
            "a/b");
  // A key shorter than the prefix is an ordinary error and must not be read past its end.
  EXPECT_EQ(strip_catalog_key_prefix(as_bytes("ab"), to_bytes("a")).error().message(),
            "invalid catalog key: [97]");
}

TEST(CatalogKeys, names_that_would_not_read_back_are_refused) {
  // An empty result means that the name is accepted; otherwise it holds the message.
  EXPECT_FALSE(check_catalog_name("table", "orders"));
  EXPECT_FALSE(check_catalog_name("table", "Ünïcode name.with dots"));
  // A slash would make keys ambiguous: table "a/b" with index "i" builds the same key tail,
  // "a/b/i", as table "a" with index "b/i", and the reader returns the latter.
  EXPECT_EQ(check_catalog_name("table", "a/b"),
            "invalid table name 'a/b': names must not contain '/'");
  // The message shows the newline as \x0a, so the refused character does not end up raw in the
  // error text.
  EXPECT_EQ(check_catalog_name("index", std::string("x\ny", 3)),
            "invalid index name 'x\\x0ay': names must not contain control characters");
  EXPECT_EQ(check_catalog_name("table", ""), "invalid table name '': names must not be empty");
}

TEST(CatalogTreeCodec, defaults_and_constraints_travel_in_the_record_only) {
  TableMetadata t;
  t.table_id = 1;
  t.name = "t";
  ColumnMetadata a;
  a.name = "a";
  a.data_type = ResolvedType::integer();
  a.default_json = R"({"kind":{"variant":"Literal","value":{"variant":"Integer","value":5}}})";
  ColumnMetadata b;
  // The quotes in the name would break the defaults object if column names were written into it as
  // keys without escaping.
  b.name = "b \"q\"";
  b.data_type = ResolvedType::text();
  t.columns = {a, b};
  t.properties = {{"user", "x"}};
  PersistedTableMeta m = constraints_to_json(t);
  EXPECT_EQ(m.properties.size(), 2u);  // user property and the defaults; no constraints
  auto back = constraints_from_json(*PersistedTableMeta::decode(m.encode()));
  ASSERT_TRUE(back) << back.error().message();
  // Equality with the original also shows that the codec's own entry is taken out of the
  // properties on loading, leaving only the user's.
  EXPECT_EQ(*back, t);

  t.constraints_json = R"([{"variant":"Check","name":null}])";
  t.columns[1].default_json = "\"it's\"";
  m = constraints_to_json(t);
  // The user property, the column defaults and now the constraints.
  EXPECT_EQ(m.properties.size(), 3u);
  back = constraints_from_json(*PersistedTableMeta::decode(m.encode()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->properties.size(), 1u);

  // A record without the defaults entry (older writers) loads with no defaults.
  PersistedTableMeta old = constraints_to_json(t);
  std::erase_if(old.properties, [](auto& p) { return p.first == kColumnDefaultsProperty; });
  back = constraints_from_json(old);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->columns[0].default_json);

  struct Bad {
    std::string key, value, text;
  };
  const std::vector<Bad> bad = {
      {std::string(kConstraintsProperty), "[{\"variant\":", "unreadable constraints"},
      {std::string(kConstraintsProperty), "{}", "unreadable constraints: not a JSON array"},
      {std::string(kColumnDefaultsProperty), "[1]", "unreadable column defaults"},
      {std::string(kColumnDefaultsProperty), "{\"zz\":1}",
       "DEFAULT stored for unknown column 'zz'"},
      {std::string(kColumnDefaultsProperty), "{\"a\":tru}", "unreadable column defaults"},
  };
  for (const auto& c : bad) {
    PersistedTableMeta r = constraints_to_json(t);
    // The good entry is removed first, so the damaged one is the only entry with its key.
    std::erase_if(r.properties, [&](auto& p) { return p.first == c.key; });
    r.properties.emplace_back(c.key, c.value);
    auto loaded = constraints_from_json(r);
    ASSERT_FALSE(loaded) << c.value;
    // Only part of the message is compared: the table name and the start of the reason, whatever
    // text surrounds them.
    EXPECT_NE(loaded.error().message().find("table 't': " + c.text), std::string::npos)
        << loaded.error().message();
  }
  // The tree reader's own checks decide what is readable.
  CatalogTextChecks strict{[](std::string_view) { return std::optional<std::string>(); },
                           [](std::string_view) { return std::optional<std::string>("refused"); }};
  auto refused = constraints_from_json(constraints_to_json(t), strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "serialize error: table 't': unreadable DEFAULT of column 'a': refused");
}

}  // namespace
}  // namespace morvel::sql
