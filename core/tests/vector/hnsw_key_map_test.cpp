// The graph's key map against std::unordered_map over random puts, replacements, erases and
// look-ups; erases move cells back inside runs, so the keys are few and runs are long.
#include "core/vector/hnsw_key_map.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace morvel {
namespace {

TEST(HnswKeyMap, behaves_as_a_hash_map_over_random_operations) {
  std::mt19937 rng(77);
  for (const size_t pool : {size_t(5), size_t(60), size_t(3000)}) {
    // Slot id → key, as the graph keeps them; ids are never reused for another key while mapped.
    std::vector<Bytes> slot_keys;
    auto key_of = [&](uint32_t id) { return ByteView(slot_keys.at(id)); };
    HnswKeyMap map;
    std::unordered_map<std::string, uint32_t> model;
    for (int step = 0; step < 40000; ++step) {
      const std::string text = "k" + std::to_string(rng() % pool);
      const Bytes key = to_bytes(text);
      switch (rng() % 3) {
        case 0: {  // put under a new slot id (a replacement when the key is mapped)
          slot_keys.push_back(key);
          const uint32_t id = uint32_t(slot_keys.size() - 1);
          map.insert_or_assign(key, id, key_of);
          model[text] = id;
          break;
        }
        case 1:
          EXPECT_EQ(map.erase(key, key_of), model.erase(text) == 1) << text;
          break;
        default:
          break;
      }
      const auto want = model.find(text);
      EXPECT_EQ(map.find(key, key_of),
                want == model.end() ? std::nullopt : std::optional<uint32_t>(want->second))
          << text;
      ASSERT_EQ(map.size(), model.size());
    }
    for (size_t k = 0; k < pool; ++k) {
      const std::string text = "k" + std::to_string(k);
      const auto want = model.find(text);
      EXPECT_EQ(map.find(to_bytes(text), key_of),
                want == model.end() ? std::nullopt : std::optional<uint32_t>(want->second));
    }
  }
}

}  // namespace
}  // namespace morvel
