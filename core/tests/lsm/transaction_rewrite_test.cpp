// Transactions that write, overwrite and delete the same few keys many times, on both engines
// and through both transaction forms: what they read before commit and what every later
// transaction reads after it must equal an ordered map's account of the same writes.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/kv/kv_store.h"
#include "core/lsm/lsm_kv.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel {
namespace {

using testutil::b;
using RewriteRef = std::map<std::string, std::string>;

struct RewriteStore {
  std::string name;
  KvStore store;
};

std::vector<std::pair<std::string, std::string>> rewrite_pairs(std::vector<KvPair> pairs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : pairs) out.emplace_back(to_string(k), to_string(v));
  return out;
}

// What the transaction must see: `committed` with `own` (absent: deleted) laid over it.
std::vector<std::pair<std::string, std::string>> rewrite_view(
    const RewriteRef& committed, const std::map<std::string, std::optional<std::string>>& own) {
  RewriteRef view = committed;
  for (const auto& [k, v] : own) {
    if (v) {
      view[k] = *v;
    } else {
      view.erase(k);
    }
  }
  return {view.begin(), view.end()};
}

// Reads every key and scans everything through a plain transaction or an owned one.
struct RewriteReader {
  KvTransaction* plain = nullptr;
  OwnedTransaction* owned = nullptr;

  std::optional<std::string> get(const std::string& key) {
    auto r = plain ? plain->get(as_bytes(key)) : owned->get(as_bytes(key));
    EXPECT_TRUE(r) << r.error().message();
    if (!r || !*r) return std::nullopt;
    return to_string(**r);
  }
  std::vector<std::pair<std::string, std::string>> scan() {
    std::vector<KvPair> pairs;
    if (plain) {
      auto it = plain->scan_prefix({});
      EXPECT_TRUE(it);
      while (auto p = it->next()) pairs.push_back(std::move(*p));
    } else {
      auto cursor = owned->scan_prefix({});
      EXPECT_TRUE(cursor);
      auto all = collect_owned_scan(std::move(*cursor));
      EXPECT_TRUE(all);
      pairs = std::move(*all);
    }
    return rewrite_pairs(std::move(pairs));
  }
};

void check_reads(RewriteReader reader, const std::vector<std::string>& keys,
                 const std::vector<std::pair<std::string, std::string>>& want,
                 const std::string& where) {
  const std::map<std::string, std::string> wanted(want.begin(), want.end());
  for (const std::string& k : keys) {
    auto it = wanted.find(k);
    ASSERT_EQ(reader.get(k), it == wanted.end() ? std::nullopt : std::optional(it->second))
        << where << " key " << k;
  }
  ASSERT_EQ(reader.scan(), want) << where;
}

TEST(TransactionRewrite, same_keys_rewritten_many_times_read_back_before_and_after_commit) {
  lsm::testing::TempDir dir;
  lsm::LsmOptions small;
  small.memtable_flush_bytes = 64 << 10;  // commits below also write tables
  auto lsm = lsm::LsmKv::open(dir / "data", small);
  ASSERT_TRUE(lsm) << lsm.error().message();
  std::vector<RewriteStore> stores;
  stores.push_back({"memory", KvStore::in_memory()});
  stores.push_back({"lsm", KvStore(std::shared_ptr<KvEngine>(*lsm))});
  std::vector<std::string> keys = {""};
  for (int i = 0; i < 11; ++i) keys.push_back("key" + std::to_string(i * 7 % 11));

  for (auto& [name, store] : stores) {
    std::mt19937 rng(7);
    RewriteRef committed;
    for (int round = 0; round < 6; ++round) {
      const bool owned_form = round % 2 == 1;
      const std::string where =
          name + (owned_form ? " owned" : " plain") + " round " + std::to_string(round);
      std::optional<KvTransaction> plain;
      std::unique_ptr<OwnedTransaction> owned;
      if (owned_form) {
        owned = std::move(*store.begin_owned_transaction(TxnMode::ReadWrite));
      } else {
        plain.emplace(store.begin(TxnMode::ReadWrite));
      }
      RewriteReader reader{plain ? &*plain : nullptr, owned.get()};
      std::map<std::string, std::optional<std::string>> own;
      for (int step = 0; step < 1500; ++step) {
        const std::string& key = keys[rng() % keys.size()];
        if (rng() % 4 == 0) {
          auto r = plain ? plain->delete_key(b(key)) : owned->delete_key(b(key));
          ASSERT_TRUE(r);
          own[key] = std::nullopt;
        } else {
          // Values that grow, shrink a long way and empty out, so rewrites both reuse room
          // and need more of it.
          const size_t size = rng() % 3 == 0 ? rng() % 8 : rng() % 600;
          std::string value(size, char('a' + step % 26));
          if (!value.empty()) value[0] = char('A' + round);
          auto r = plain ? plain->put(b(key), b(value)) : owned->put(b(key), b(value));
          ASSERT_TRUE(r);
          own[key] = value;
        }
        if (step % 250 == 0) {
          check_reads(reader, keys, rewrite_view(committed, own),
                      where + " step " + std::to_string(step));
        }
      }
      const auto after = rewrite_view(committed, own);
      check_reads(reader, keys, after, where + " before commit");
      auto r = plain ? plain->commit() : owned->commit();
      ASSERT_TRUE(r) << where << ": " << r.error().message();
      committed = RewriteRef(after.begin(), after.end());
      KvTransaction check = store.begin(TxnMode::ReadOnly);
      check_reads(RewriteReader{&check, nullptr}, keys, after, where + " after commit");
    }
  }
}

}  // namespace
}  // namespace morvel
