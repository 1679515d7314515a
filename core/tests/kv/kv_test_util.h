// Small helpers shared by the key-value tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/testing/test_support.h"
#include "core/kv/kv_store.h"

namespace morvel::kvtest {

using testutil::b;
using testutil::hex;

// Commits key=value pairs in one read-write transaction.
inline void seed(const KvStore& store,
                 std::initializer_list<std::pair<std::string, std::string>> kv) {
  auto txn = store.begin(TxnMode::ReadWrite);
  for (const auto& [k, v] : kv) ASSERT_TRUE(txn.put(b(k), b(v)));
  ASSERT_TRUE(txn.commit());
}

inline std::optional<std::string> read(KvTransaction& txn, std::string_view key) {
  auto r = txn.get(as_bytes(key));
  EXPECT_TRUE(r) << r.error().message();
  if (!r || !*r) return std::nullopt;
  return to_string(**r);
}

// All pairs of an iterator as "k=v" joined by ",".
inline std::string drain(KvScanIterator it) {
  std::string out;
  while (auto p = it.next()) {
    if (!out.empty()) out += ",";
    out += to_string(p->first) + "=" + to_string(p->second);
  }
  return out;
}

template <class R>
std::string err(const R& r) {
  return r ? std::string("ok") : r.error().message();
}

}  // namespace morvel::kvtest
