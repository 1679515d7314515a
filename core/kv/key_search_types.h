// Request, page and cancel flag of the paged key search that every owned transaction offers
// (search / search_with_cancel). Kept apart from the search itself so that the owned
// transaction interface does not pull in the regular-expression engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kv/txn_types.h"

namespace morvel {

enum class KeySearchKind : uint32_t {
  Glob = 0,   // `*` any run of bytes, `?` one byte, backslash escapes; matches the whole key
  Regex = 1,  // a regular expression as written, matched anywhere in the key
};

struct KeySearchRequest {
  KeySearchKind kind = KeySearchKind::Glob;
  std::string pattern;           // at most 4096 bytes
  std::optional<Bytes> cursor;   // the previous page's next_cursor; absent for the first page
  uint64_t limit = 100;          // page size, 1..10000
  uint64_t scan_budget = 10000;  // keys the search may examine, 1..1000000
  uint64_t max_bytes = 1 << 20;  // bytes it may examine and return, 1..104857600
};

struct KeySearchPage {
  std::vector<KvPair> entries;       // ascending key order, at most `limit`
  std::optional<Bytes> next_cursor;  // present only when the page is full: its last key
  uint64_t scanned_keys = 0;         // keys examined for this page
};

// Shared atomic flag; any holder may set it to stop a running search at its next step.
class SearchCancelFlag {
 public:
  SearchCancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace morvel
