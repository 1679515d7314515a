#include "sql/executor/mod/pragma.h"

#include <fmt/format.h>

#include "common/overload.h"
#include "common/poison_lock.h"
#include "common/unsigned_decimal.h"
#include "core/kv/memory_kv.h"
#include "core/lsm/lsm_kv.h"
#include "sql/functions/cast.h"

namespace morvel::sql {
namespace {

constexpr uint64_t kMaxCachePages = (uint64_t{1} << 52) - 1;

ExecutorError pragma_refusal(std::string text) {
  return ExecutorError::UnsupportedOperation{std::move(text)};
}

ExecutorError pragma_poisoned(const PoisonedLockFailure& e) {
  return ExecutorError::InvalidOperation{"lock", e.what()};
}

// Returns a borrowed pointer, or null for a memory store and for an engine that is not an LsmKv;
// callers treat null as nothing to do.
lsm::LsmKv* lsm_engine(const KvStore& store) {
  if (store.is_memory()) return nullptr;
  return dynamic_cast<lsm::LsmKv*>(store.engine().get());
}

Result<ExecutionResult, ExecutorError> pragma_memory_limit(
    const KvStore& store, const std::optional<ast::PragmaValue>& value) {
  std::optional<uint64_t> limit;
  if (value) limit = MORVEL_TRY(parse_memory_limit(*value));
  if (auto memory = store.memory()) memory->set_memory_limit(limit);
  return ExecutionResult::Success{};
}

Result<ExecutionResult, ExecutorError> pragma_cache_size(
    const KvStore& store, const std::optional<ast::PragmaValue>& value) {
  // Null both for a missing value and for one given as text, so the two share one refusal.
  const int64_t* pages = value ? std::get_if<int64_t>(&value->value) : nullptr;
  if (!pages) return unexpected(pragma_refusal("cache_size requires an integer page count"));
  // The sign is tested before the cast; otherwise -1 would turn into a huge unsigned count. Zero
  // is accepted.
  if (*pages < 0 || static_cast<uint64_t>(*pages) > kMaxCachePages) {
    return unexpected(pragma_refusal("cache_size is out of range"));
  }
  if (lsm::LsmKv* lsm = lsm_engine(store)) {
    try {
      lsm->buffer_pool().set_capacity(static_cast<uint64_t>(*pages) * kPragmaPageSize);
    } catch (const PoisonedLockFailure& e) {
      return unexpected(pragma_poisoned(e));
    }
  }
  return ExecutionResult::Success{};
}

}  // namespace

// Lowercases the text, strips one unit suffix and multiplies. "64 MiB" becomes "64 mib", then "64
// ", then 64, and gives 64 * 1048576 = 67108864. Without a suffix the number counts bytes.
Result<uint64_t, ExecutorError> parse_memory_limit(const ast::PragmaValue& value) {
  std::string text =
      std::visit(Overload{[](int64_t n) { return std::to_string(n); },
                          [](const std::string& s) { return std::string(trim_unicode_space(s)); }},
                 value.value);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view number = text;
  uint64_t multiplier = 1;
  struct Unit {
    std::string_view suffix;
    uint64_t multiplier;
  };
  static constexpr Unit kBinaryUnits[] = {{"kib", 1024}, {"mib", 1048576}, {"gib", 1073741824}};
  static constexpr Unit kDecimalUnits[] = {{"kb", 1000}, {"mb", 1000000}, {"gb", 1000000000}};
  bool found = false;
  if (number.size() > 2) {
    for (const Unit& u : kBinaryUnits) {
      if (number.ends_with(u.suffix)) {
        number.remove_suffix(3);
        multiplier = u.multiplier;
        found = true;
        break;
      }
    }
  }
  // The unit lists cannot clash, as "mib" does not end in "mb". "10KB" is matched here and gives
  // 10000.
  if (!found && number.size() >= 2) {
    for (const Unit& u : kDecimalUnits) {
      if (number.ends_with(u.suffix)) {
        number.remove_suffix(2);
        multiplier = u.multiplier;
        break;
      }
    }
  }
  // Removes the space that may stand between number and unit.
  number = trim_unicode_space(number);
  const auto n = parse_unsigned_decimal(number);
  if (!n) return unexpected(pragma_refusal("invalid memory_limit value"));
  uint64_t bytes = 0;
  // Checks for overflow so that a huge limit is refused and does not wrap round to a small one.
  if (__builtin_mul_overflow(*n, multiplier, &bytes)) {
    return unexpected(pragma_refusal("memory_limit is out of range"));
  }
  return bytes;
}

Result<ExecutionResult, ExecutorError> execute_pragma(
    const KvStore& store, std::string_view name, const std::optional<ast::PragmaValue>& value) {
  // Names are compared exactly, case included. A value given with io_stats is ignored.
  if (name == "io_stats") {
    return ExecutionResult::single_value("io_stats", ResolvedType::text(), collect_io_stats(store));
  }
  if (name == "memory_limit") return pragma_memory_limit(store, value);
  if (name == "cache_size") return pragma_cache_size(store, value);
  return unexpected(pragma_refusal("PRAGMA " + std::string(name)));
}

SqlValue collect_io_stats(const KvStore& store) {
  const StoreStats stats = store.io_stats();
  const auto* lsm = std::get_if<LsmStoreStats>(&stats);
  if (!lsm) return SqlValue::null();
  // Doubled braces are fmt's escape for literal ones, so the text comes out as a JSON object.
  return SqlValue::text(fmt::format(
      "{{\"wal_write_bytes\":{},\"sstable_read_bytes\":{},\"buffer_pool_hit_rate\":{},"
      "\"buffer_pool_size_bytes\":{},\"memtable_size_bytes\":{},\"compaction_bytes_written\":{}}}",
      lsm->wal_write_bytes, lsm->sstable_read_bytes, double_to_text(lsm->buffer_pool_hit_rate),
      lsm->buffer_pool_size_bytes, lsm->memtable_size_bytes, lsm->compaction_bytes_written));
}

SqlValue collect_memory_stats(const KvStore& store) {
  const StoreStats stats = store.io_stats();
  const auto* memory = std::get_if<MemoryStoreStats>(&stats);
  if (!memory) return SqlValue::null();
  return SqlValue::text(fmt::format("{{\"total_bytes\":{},\"kv_bytes\":{},\"index_bytes\":0}}",
                                    memory->total_bytes, memory->kv_bytes));
}

// Returns what the buffer pool's clear reports, or 0 when the store has no LSM engine.
Result<uint64_t, ExecutorError> clear_block_cache(const KvStore& store) {
  lsm::LsmKv* lsm = lsm_engine(store);
  if (!lsm) return 0;
  try {
    return lsm->buffer_pool().clear();
  } catch (const PoisonedLockFailure& e) {
    return unexpected(pragma_poisoned(e));
  }
}

}  // namespace morvel::sql
