// KvTransaction::put_view, delete_key_view, read_value, get_ascending, put_if_absent and
// first_keys_or_claim against put, delete_key, get and first_keys: twin stores given the same
// writes, one through owned buffers and one through views of a buffer overwritten after every call,
// and reading through copies (one get a key) on one side and views (several keys a call) on the
// other, read the same, fail the same and commit the same pairs (the same conflicts after the same
// commit of another transaction), for the plain and the owned transaction of the in-memory store
// and of the disk store, savepoints rolled back.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/lsm/store_open.h"
#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

Bytes view_test_key(std::mt19937& rng) {
  Bytes key(1 + rng() % 3);
  for (uint8_t& c : key) c = static_cast<uint8_t>('a' + rng() % 3);
  return key;
}

struct Side {
  KvStore store;
  std::unique_ptr<OwnedTransaction> held;
  std::optional<KvTransaction> txn;

  void begin(bool owned, TxnMode mode) {
    if (owned) {
      held = std::move(*store.begin_owned_transaction(mode));
      txn.emplace(KvTransaction::borrow_owned(*held));
    } else {
      txn.emplace(store.begin(mode));
    }
  }
  CoreResult<void> commit() {
    auto done = held ? held->commit() : txn->commit();
    txn.reset();
    held.reset();
    return done;
  }
  std::string all() {
    KvTransaction r = store.begin(TxnMode::ReadOnly);
    auto scan = r.scan_prefix(ByteView());
    EXPECT_TRUE(scan);
    return scan ? kvtest::drain(std::move(*scan)) : "";
  }
};

std::string view_outcome(const CoreResult<void>& r) { return kvtest::err(r); }

void run_rounds(Side& plain, Side& viewed, bool owned, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes buffer;  // the viewed side's writes come from here, overwritten after each call
  for (int round = 0; round < 6; ++round) {
    const bool read_only = round == 5;
    plain.begin(owned, read_only ? TxnMode::ReadOnly : TxnMode::ReadWrite);
    viewed.begin(owned, read_only ? TxnMode::ReadOnly : TxnMode::ReadWrite);
    std::optional<SavepointId> sp_plain, sp_viewed;
    for (int step = 0; step < 40; ++step) {
      if (step == 20) {
        // Another transaction commits a key to both meanwhile: reads before and after it.
        const Bytes key = view_test_key(rng);
        const Bytes value(1, static_cast<uint8_t>('a' + round));
        const bool erase = rng() % 3 == 0;
        for (Side* side : {&plain, &viewed}) {
          KvTransaction other = side->store.begin(TxnMode::ReadWrite);
          ASSERT_TRUE(erase ? other.delete_key(key) : other.put(key, value));
          ASSERT_TRUE(other.commit());
        }
      }
      const Bytes key = view_test_key(rng);
      const unsigned pick = rng() % 8;
      if (pick == 0 && owned && !read_only) {
        // A savepoint, or a rollback to it.
        if (sp_plain && rng() % 2) {
          ASSERT_TRUE(plain.held->rollback_to_savepoint(*sp_plain));
          ASSERT_TRUE(viewed.held->rollback_to_savepoint(*sp_viewed));
          sp_plain.reset();
          sp_viewed.reset();
        } else {
          sp_plain = *plain.held->savepoint();
          sp_viewed = *viewed.held->savepoint();
        }
      } else if (pick == 3) {
        // A put where the key has no value, a step between: in one call on one side.
        const Bytes value(1 + rng() % 3, static_cast<uint8_t>('p' + step % 5));
        int steps_plain = 0, steps_viewed = 0;
        std::string plain_outcome;
        if (auto got = plain.txn->get(key); !got) {
          plain_outcome = kvtest::err(got);
        } else if (*got) {
          plain_outcome = "had a value";
        } else {
          ++steps_plain;
          plain_outcome = view_outcome(plain.txn->put(key, value));
        }
        auto placed = viewed.txn->put_if_absent(key, value, [&]() -> CoreResult<void> {
          ++steps_viewed;
          return {};
        });
        EXPECT_EQ(placed && !*placed ? "had a value" : kvtest::err(placed), plain_outcome);
        EXPECT_EQ(steps_viewed, steps_plain);
      } else if (pick == 4) {
        // A range probe that, finding no key, deletes its start and puts a key after it.
        Bytes end = key, claimed_key = key;
        end.push_back(0xFF);
        claimed_key.push_back('z');
        std::vector<Bytes> seen_plain, seen_viewed;
        std::string plain_outcome;
        int between_plain = 0;
        auto found = plain.txn->first_keys(key, end, 2, [&](ByteView k) {
          seen_plain.emplace_back(k.begin(), k.end());
          return true;
        });
        if (!found) {
          plain_outcome = kvtest::err(found);
        } else if (*found != 0) {
          plain_outcome = "found " + std::to_string(*found);
        } else {
          CoreResult<void> wrote = plain.txn->delete_key(key);
          if (wrote) {
            ++between_plain;
            wrote = plain.txn->put(claimed_key, Bytes());
          }
          plain_outcome = "claimed " + view_outcome(wrote);
        }
        int between = 0;
        auto before = [&]() -> CoreResult<void> {
          ++between;
          return {};
        };
        const OwnedTransaction::RangeClaim claim{
            key, claimed_key, ByteView(), &before,
            [](void* fn) { return (*static_cast<decltype(before)*>(fn))(); }};
        auto take = [&](ByteView k) {
          seen_viewed.emplace_back(k.begin(), k.end());
          return true;
        };
        bool claimed = false;
        auto walked = viewed.txn->first_keys_or_claim(
            key, end, 2, &take,
            [](void* fn, ByteView k) { return (*static_cast<decltype(take)*>(fn))(k); }, claim,
            claimed);
        std::string viewed_outcome;
        if (claimed) {
          viewed_outcome = "claimed ok";
        } else if (!walked) {
          // A failed write after a walk that found nothing, or a failed walk.
          viewed_outcome = (found && *found == 0 ? "claimed " : "") + kvtest::err(walked);
        } else {
          viewed_outcome = "found " + std::to_string(*walked);
        }
        EXPECT_EQ(viewed_outcome, plain_outcome);
        EXPECT_EQ(seen_viewed, seen_plain);
        EXPECT_EQ(between, between_plain);
      } else if (pick < 3) {
        const auto a = plain.txn->delete_key(key);
        buffer = key;
        const auto v = viewed.txn->delete_key_view(buffer);
        buffer.assign(buffer.size(), 0xEE);
        EXPECT_EQ(view_outcome(v), view_outcome(a));
      } else {
        const Bytes value(rng() % 5, static_cast<uint8_t>('0' + step % 10));
        const auto a = plain.txn->put(key, value);
        buffer = key;
        const size_t key_size = buffer.size();
        buffer.insert(buffer.end(), value.begin(), value.end());
        const auto v = viewed.txn->put_view(ByteView(buffer).first(key_size),
                                            ByteView(buffer).subspan(key_size));
        buffer.assign(buffer.size(), 0xEE);
        EXPECT_EQ(view_outcome(v), view_outcome(a));
      }
      const Bytes probe = view_test_key(rng);
      auto ga = plain.txn->get(probe);
      std::optional<Bytes> seen;
      auto gv = viewed.txn->read_value(probe, [&](std::optional<ByteView> value) {
        if (value) seen.emplace(value->begin(), value->end());
      });
      ASSERT_TRUE(ga && gv);
      EXPECT_EQ(seen, *ga);
      if (step % 4 == 3) {
        // A few keys ascending in one call on one side, one get each on the other.
        std::set<Bytes> keys;
        for (int k = 0; k < 4; ++k) keys.insert(view_test_key(rng));
        const std::vector<ByteView> views(keys.begin(), keys.end());
        std::vector<std::optional<Bytes>> one_by_one, walked(1);
        for (ByteView key : views) {
          auto got = plain.txn->get(key);
          ASSERT_TRUE(got);
          one_by_one.push_back(std::move(*got));
        }
        ASSERT_TRUE(viewed.txn->get_ascending(views, walked));
        EXPECT_EQ(walked, one_by_one);
      }
    }
    EXPECT_EQ(view_outcome(viewed.commit()), view_outcome(plain.commit()));
    ASSERT_EQ(viewed.all(), plain.all()) << "round " << round;
  }
}

TEST(PutView, writes_of_views_equal_writes_of_owned_buffers) {
  testutil::TempDir dir{"put-view"};
  for (bool disk : {false, true}) {
    for (bool owned : {false, true}) {
      for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(testing::Message() << (disk ? "disk " : "memory ")
                                        << (owned ? "owned" : "plain") << " seed " << seed);
        auto open = [&](const char* which) {
          if (!disk) return KvStore::in_memory();
          const auto path = dir.path / (std::to_string(owned) + "-" + std::to_string(seed) + which);
          auto store = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{path, {}}});
          EXPECT_TRUE(store) << store.error().message();
          return std::move(*store);
        };
        Side plain{open("a")}, viewed{open("b")};
        run_rounds(plain, viewed, owned, seed);
      }
    }
  }
}

}  // namespace
}  // namespace morvel
