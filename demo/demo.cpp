// The demo: a short tour of what the engine can do so far, on a store on disk that is
// written, closed, reopened and read back.
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "core/kv/kv_store.h"
#include "core/kv/row_key.h"
#include "core/lsm/store_open.h"
#include "core/vector/hnsw_index.h"
#include "parser/morvel_sql_parser.h"
#include "sql/values/row_codec.h"
#include "sql/values/sql_value.h"

using namespace morvel;
using namespace morvel::sql;

namespace {

int fail(const std::string& what) {
  fmt::print(stderr, "demo failed: {}\n", what);
  return 1;
}

// Transactions on the key-value store: two commits, a conflict, a prefix scan.
int key_value_tour(const KvStore& store) {
  KvTransaction writer = store.begin(TxnMode::ReadWrite);
  for (int i = 1; i <= 3; ++i) {
    auto put = writer.put(to_bytes(fmt::format("user:{}", i)), to_bytes(fmt::format("name-{}", i)));
    if (!put) return fail(put.error().message());
  }
  if (auto c = writer.commit(); !c) return fail(c.error().message());

  // Two transactions read and update the same key; the second commit must conflict.
  KvTransaction a = store.begin(TxnMode::ReadWrite);
  KvTransaction b = store.begin(TxnMode::ReadWrite);
  (void)a.get(as_bytes("user:1"));
  (void)b.get(as_bytes("user:1"));
  (void)a.put(to_bytes("user:1"), to_bytes("renamed"));
  (void)b.put(to_bytes("user:1"), to_bytes("lost update"));
  auto first = a.commit();
  auto second = b.commit();
  fmt::print("kv       first commit {}, second commit: {}\n",
             first ? "ok" : first.error().message(),
             second ? "ok (unexpected)" : second.error().message());

  KvTransaction reader = store.begin(TxnMode::ReadOnly);
  auto scan = reader.scan_prefix(as_bytes("user:"));
  if (!scan) return fail(scan.error().message());
  while (auto kv = scan->next()) {
    fmt::print("kv       {} = {}\n", as_string_view(kv->first), as_string_view(kv->second));
  }
  return 0;
}

// A SQL row through the row codec, stored under its canonical row key.
int row_tour(const KvStore& store) {
  std::vector<SqlValue> row = {SqlValue::big_int(5), SqlValue::null(), SqlValue::text("hi")};
  auto encoded = encode_row(row);
  if (!encoded) return fail(encoded.error().message());
  Bytes key = RowKey::encode(1, 2);
  fmt::print("row      key {} value {}\n", to_hex(key), to_hex(*encoded));
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  (void)txn.put(key, *encoded);
  if (auto c = txn.commit(); !c) return fail(c.error().message());
  auto back = decode_row(*encoded);
  if (!back) return fail(back.error().message());
  fmt::print("row      decoded {} values, third = '{}'\n", back->size(),
             (*back)[2].get<SqlValueKind::Text>());
  return 0;
}

// Nearest neighbours in an HNSW index of 2,000 random 32-dimension vectors.
int vector_tour() {
  HnswConfig config;
  config.dimension = 32;
  config.metric = Metric::L2;
  auto index = HnswIndex::create(to_bytes("demo_vectors"), config);
  if (!index) return fail(index.error().message());
  std::mt19937 rng(42);
  std::normal_distribution<float> dist;
  std::vector<float> target(32);
  for (int i = 0; i < 2000; ++i) {
    std::vector<float> v(32);
    for (auto& x : v) x = dist(rng);
    if (i == 1234) target = v;
    Bytes key(8);
    store_be<uint64_t>(key.data(), static_cast<uint64_t>(i));
    auto up = index->upsert_row(key, v);
    if (!up) return fail(up.error().message());
  }
  auto found = index->search(target, 3, std::nullopt);
  if (!found) return fail(found.error().message());
  for (const auto& hit : found->hits) {
    fmt::print("vector   row {} at distance {:.4f}{}\n", load_be<uint64_t>(hit.key.data()),
               hit.distance,
               hit.key == Bytes{0, 0, 0, 0, 0, 0, 4, 0xd2} ? "  (the query itself)" : "");
  }
  return 0;
}

// The SQL parser's C interface: a statement in, a MessagePack syntax tree out.
int parser_tour() {
  const char* sql = "SELECT name, count(*) FROM users WHERE age > 30 GROUP BY name ORDER BY 2 DESC";
  ParserResult r = morvel_parse_sql(sql, static_cast<int32_t>(std::strlen(sql)));
  if (r.is_error) {
    std::string msg(r.error_msg, r.error_len);
    morvel_free_buffer(r.error_msg);
    return fail(msg);
  }
  fmt::print("parser   version {}: {} bytes of SQL -> {} bytes of syntax tree\n",
             morvel_parser_version(), std::strlen(sql), r.data_len);
  morvel_free_buffer(r.data);
  const char* bad = "SELECT FROM WHERE";
  r = morvel_parse_sql(bad, static_cast<int32_t>(std::strlen(bad)));
  fmt::print("parser   '{}' -> {}\n", bad,
             r.is_error ? std::string(r.error_msg, r.error_len) : "ok?");
  morvel_free_buffer(r.is_error ? static_cast<void*>(r.error_msg) : static_cast<void*>(r.data));
  return 0;
}

// Opens the store at `dir` on disk.
CoreResult<KvStore> open_on_disk(const std::filesystem::path& dir) {
  return open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{dir, std::nullopt}});
}

// After a reopen: everything the tours committed is read back from the files.
int reopen_tour(const std::filesystem::path& dir) {
  auto store = open_on_disk(dir);
  if (!store) return fail(store.error().message());
  KvTransaction reader = store->begin(TxnMode::ReadOnly);
  auto users = reader.scan_prefix(as_bytes("user:"));
  if (!users) return fail(users.error().message());
  fmt::print("reopened {}:", dir.string());
  int count = 0;
  while (auto pair = users->next()) {
    fmt::print(" {}={}", to_string(pair->first), to_string(pair->second));
    ++count;
  }
  fmt::print("\n");
  if (count == 0) return fail("nothing read back after reopening");
  if (auto c = store->checkpoint(); !c) return fail(c.error().message());
  return 0;
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("morvel-demo-{}", ::getpid());
  {
    auto store = open_on_disk(dir);
    if (!store) return fail(store.error().message());
    if (int rc = key_value_tour(*store)) return rc;
    if (int rc = row_tour(*store)) return rc;
  }  // closed: the lock is released, the log holds the commits
  int rc = reopen_tour(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (rc) return rc;
  if (int r = vector_tour()) return r;
  return parser_tour();
}
