// The least an in-memory TRUNCATE of N rows must do for its range-change record, beside SQLite's
// DELETE FROM t (which it runs as a truncation) over the same rows, in one run, in turn: the
// record lists every row with its former bytes, so its bytes are encoded (the journal's writer),
// hashed (SHA-256, OpenSSL's fastest code for this processor) and stored (put into an in-memory
// transaction and committed). Rows as bench/bulk_bench.py makes them: t(id INTEGER PRIMARY KEY,
// k INTEGER, v DOUBLE, s TEXT). Prints the record's bytes, each step's median and spread (max -
// min) in ms over the rounds, and SQLite's.
//
// Usage: journal_floor_bench [--rows N] [--rounds N]
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_harness.h"
#include "core/kv/change_journal.h"
#include "core/kv/kv_store.h"
#include "core/kv/row_key.h"
#include "sql/values/row_codec.h"

using namespace morvel;
using morvel::bench::check;
using morvel::bench::fail;
using morvel::bench::seconds_of;

namespace {

struct Rows {
  std::vector<Bytes> keys;
  std::vector<Bytes> values;
};

Rows make_rows(long n) {
  Rows rows;
  const long groups = std::max(1L, n / 10);
  for (long i = 0; i < n; ++i) {
    const std::vector<sql::SqlValue> values{
        sql::SqlValue::integer(static_cast<int32_t>(i)),
        sql::SqlValue::integer(static_cast<int32_t>((i * 7919) % groups)),
        sql::SqlValue::float64(static_cast<double>(i) * 0.5),
        sql::SqlValue::text("name " + std::to_string(i % 1000))};
    auto encoded = sql::encode_row(values);
    if (!encoded) fail("encode_row");
    rows.keys.push_back(RowKey::encode(7, static_cast<uint64_t>(i)));
    rows.values.push_back(std::move(*encoded));
  }
  return rows;
}

// The record's change list in one buffer of its exact size, as the writer lays it out.
Bytes change_list(const Rows& rows) {
  size_t size = 8;
  for (size_t i = 0; i < rows.keys.size(); ++i) {
    size += 4 + 8 + rows.keys[i].size() + 8 + rows.values[i].size();
  }
  Bytes out(size);
  uint8_t* p = out.data();
  const uint64_t count = rows.keys.size();
  std::memcpy(p, &count, 8);
  p += 8;
  for (size_t i = 0; i < rows.keys.size(); ++i) {
    const uint32_t kind = 1;
    std::memcpy(p, &kind, 4);
    p += 4;
    for (const Bytes* part : {&rows.keys[i], &rows.values[i]}) {
      const uint64_t len = part->size();
      std::memcpy(p, &len, 8);
      std::memcpy(p + 8, part->data(), part->size());
      p += 8 + part->size();
    }
  }
  return out;
}

void sha256(ByteView bytes) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest, &len) != 1) {
    fail("sha256");
  }
  EVP_MD_CTX_free(ctx);
}

struct Spread {
  std::vector<double> ms;
  void add(double seconds) { ms.push_back(seconds * 1e3); }
  std::string text() {
    std::sort(ms.begin(), ms.end());
    char out[64];
    std::snprintf(out, sizeof out, "%8.1f ms (spread %.1f)", ms[ms.size() / 2],
                  ms.back() - ms.front());
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  long rows_wanted = 1000000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows_wanted = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const Rows rows = make_rows(rows_wanted);
  Spread encode_one, encode_writer, hash, append_commit, peer;
  size_t record_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    Bytes list;
    encode_one.add(seconds_of([&] { list = change_list(rows); }));
    record_bytes = list.size();
    hash.add(seconds_of([&] { sha256(list); }));
    list = Bytes();

    KvStore store = KvStore::in_memory();
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    RangeChangeWriter writer(to_bytes("local-default"));
    encode_writer.add(seconds_of([&] {
      for (size_t i = 0; i < rows.keys.size(); ++i) {
        writer.add(1, 0, rows.keys[i], rows.values[i]);
      }
    }));
    append_commit.add(seconds_of([&] {
      if (!writer.append(txn, 1)) fail("append");
      if (!txn.commit()) fail("commit");
    }));

    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db), db, "open");
    check(sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v DOUBLE, s TEXT)",
                       nullptr, nullptr, nullptr),
          db, "create");
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    bench::sqlite_insert_rows(
        db, "INSERT INTO t VALUES (?, ?, ?, ?)", rows_wanted, [&](sqlite3_stmt* s, int64_t i) {
          const std::string text = "name " + std::to_string(i % 1000);
          sqlite3_bind_int64(s, 1, i);
          sqlite3_bind_int64(s, 2, (i * 7919) % std::max(1L, rows_wanted / 10));
          sqlite3_bind_double(s, 3, static_cast<double>(i) * 0.5);
          sqlite3_bind_text(s, 4, text.c_str(), -1, SQLITE_TRANSIENT);
        });
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    peer.add(seconds_of([&] {
      check(sqlite3_exec(db, "BEGIN; DELETE FROM t; COMMIT", nullptr, nullptr, nullptr), db,
            "delete");
    }));
    sqlite3_close(db);
  }
  std::printf("rows %ld, record %zu bytes (%.1f MB), %d rounds, median and spread\n", rows_wanted,
              record_bytes, record_bytes / 1e6, rounds);
  std::printf("encode into one exact buffer       %s\n", encode_one.text().c_str());
  std::printf("encode by the journal's writer     %s\n", encode_writer.text().c_str());
  std::printf("SHA-256 of the change list         %s\n", hash.text().c_str());
  std::printf("writer append (SHA, copy) + commit %s\n", append_commit.text().c_str());
  std::printf("sqlite3 DELETE FROM t (truncation) %s\n", peer.text().c_str());
  return 0;
}
