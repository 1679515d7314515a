/*
 * Writes sorted rows to run files and reads them back as one ordered stream. write_rows copies
 * each row's word, key bytes and row bytes into a run, in the order the caller has already sorted.
 * Both merges go through open_spill_merge, which decodes each record into a SpillHead and ranks
 * the heads with SpillHeadOrder. merge_runs hands the rows out through SpillMerge, while
 * merge_into_run writes them to a longer run. Lower-level failures become executor errors in
 * sort_spill_error.
 */
#include "sql/executor/query/sort_spill.h"

#include <fmt/format.h>

#include <algorithm>

#include "sql/executor/query/keyed_row_order.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {
namespace {

int to_int(Ordering o) { return o == Ordering::Less ? -1 : o == Ordering::Greater ? 1 : 0; }

}  // namespace

ExecutorError sort_spill_error(const CoreError& e) {
  return std::visit(
      [&](const auto& k) -> ExecutorError {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, CoreError::SpillFailed>) {
          return ExecutorError::InvalidOperation{"sort spill", k.message};
        } else if constexpr (std::is_same_v<K, CoreError::Io>) {
          return ExecutorError::InvalidOperation{"sort spill",
                                                 "spill failed: sort spill: " + k.error.message};
        } else if constexpr (std::is_same_v<K, CoreError::MemoryLimitExceeded>) {
          return ExecutorError::ResourceExhausted{fmt::format(
              "query memory limit exceeded: {} bytes (limit {})", k.requested, k.limit)};
        } else {
          // The remaining alternatives are passed on whole, as `e` and not as `k`, so the caller
          // can still tell them apart.
          return ExecutorError::Hnsw{e};
        }
      },
      e.variant());
}

Result<std::filesystem::path, ExecutorError> SortSpill::write_rows(const RunRows& rows,
                                                                   std::span<const uint32_t> order,
                                                                   const SortSpillConfig& config) {
  if (!config.spill_dir) {
    return unexpected(ExecutorError::InvalidOperation{
        "sort spill", "sort spill: spill directory not configured"});
  }
  auto writer = spill::SortRunWriter::create(*config.spill_dir);
  if (!writer) return unexpected(sort_spill_error(writer.error()));
  Bytes key;
  Bytes row;
  for (uint32_t i : order) {
    // The two views may point into `key` and `row`, which the next call overwrites, so a record is
    // appended before the next one is asked for.
    auto record = rows.record(i, key, row);
    if (!record) return unexpected(ExecutorError(record.error()));
    auto appended = writer->append(rows.row_word(i), record->first, record->second);
    if (!appended) return unexpected(sort_spill_error(appended.error()));
  }
  auto bytes = writer->finish();
  if (!bytes) return unexpected(sort_spill_error(bytes.error()));
  // Both the pointer and the function it holds may be empty, and calling an empty std::function
  // throws. The listener hears only of runs that finished.
  if (config.listener && *config.listener) (*config.listener)(*bytes, 1);
  return writer->path();
}

namespace {

// A record into its run's head: the record's buffers change places with the head's, the keys
// (and, for a merge that hands out rows, the row's values) are decoded into the head's lists.
Result<void, CoreError> decode_spill_head(spill::SortRunRecord& r, SpillHead& h,
                                          std::span<const SortKeySpec> specs, bool values) {
  // After the swap the new record is in `h.record`, and `r` holds the head's old buffers for
  // reuse, so everything below reads from `h`.
  std::swap(h.record, r);
  auto keys = decode_row_columns_into(h.record.key, {}, h.keys);
  if (!keys) return unexpected(CoreError::SpillFailed{"sort spill: " + keys.error().message()});
  // SpillHeadOrder indexes the keys by spec without a bounds check, so a short record has to be
  // refused here.
  if (h.keys.size() < specs.size()) {
    return unexpected(CoreError::SpillFailed{"sort spill: run record lacks sort keys"});
  }
  if (values) {
    auto row = decode_row_columns_into(h.record.row, {}, h.values);
    if (!row) return unexpected(CoreError::SpillFailed{"sort spill: " + row.error().message()});
  }
  SortPrefix p;
  if (!specs.empty()) p = sort_prefix(h.keys[0], specs[0]);
  h.prefix_hi = p.hi;
  h.prefix_lo = p.lo;
  h.prefix_exact = p.exact;
  return {};
}

Result<spill::RunMerge<SpillHead, SpillHeadOrder>, CoreError> open_spill_merge(
    std::span<const SortKeySpec> specs, std::vector<std::filesystem::path> paths, bool values) {
  // The merge outlives the caller's span, so the specs are copied once and shared by the decoder
  // and the order.
  auto shared_specs = std::make_shared<const std::vector<SortKeySpec>>(specs.begin(), specs.end());
  auto decode = [shared_specs, values](spill::SortRunRecord& r,
                                       SpillHead& h) -> Result<void, CoreError> {
    return decode_spill_head(r, h, *shared_specs, values);
  };
  return spill::RunMerge<SpillHead, SpillHeadOrder>::open(std::move(paths), std::move(decode),
                                                          SpillHeadOrder{shared_specs});
}

}  // namespace

// Prefixes compare as plain numbers, hi before lo, with direction and null placement already
// applied by sort_prefix. Equal prefixes settle the first key only if both are exact: with two
// specs the loop then starts at key 1, otherwise at key 0. Heads equal on every key give 0.
int SpillHeadOrder::operator()(const SpillHead& a, const SpillHead& b) const {
  if (a.prefix_hi != b.prefix_hi) return a.prefix_hi < b.prefix_hi ? -1 : 1;
  if (a.prefix_lo != b.prefix_lo) return a.prefix_lo < b.prefix_lo ? -1 : 1;
  for (size_t k = a.prefix_exact && b.prefix_exact ? 1 : 0; k < specs->size(); ++k) {
    const SortKeySpec& spec = (*specs)[k];
    const Ordering o = compare_sort_values(a.keys[k], b.keys[k], spec.asc, spec.nulls_first);
    if (o != Ordering::Equal) return to_int(o);
  }
  return 0;
}

Result<SpillMerge, ExecutorError> SortSpill::merge_runs(std::span<const SortKeySpec> specs,
                                                        std::vector<std::filesystem::path> paths) {
  auto merge = open_spill_merge(specs, std::move(paths), true);
  if (!merge) return unexpected(sort_spill_error(merge.error()));
  return SpillMerge(std::move(*merge));
}

Result<std::filesystem::path, ExecutorError> SortSpill::merge_into_run(
    std::span<const SortKeySpec> specs, std::vector<std::filesystem::path> paths,
    const SortSpillConfig& config) {
  // No merge has taken the files over yet, so they are removed here. The error_code overload keeps
  // a failed removal from throwing in place of the error below.
  if (!config.spill_dir) {
    for (const auto& p : paths) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
    return unexpected(ExecutorError::InvalidOperation{
        "sort spill", "sort spill: spill directory not configured"});
  }
  // Rows are copied as written: only the keys are decoded.
  auto merge = open_spill_merge(specs, std::move(paths), false);
  if (!merge) return unexpected(sort_spill_error(merge.error()));
  auto writer = spill::SortRunWriter::create(*config.spill_dir);
  if (!writer) return unexpected(sort_spill_error(writer.error()));
  // `r` refers into the head, which pop moves on to another record, so the append comes first.
  while (const SpillHead* head = merge->top()) {
    const spill::SortRunRecord& r = head->record;
    auto appended = writer->append(r.row_word, r.key, r.row);
    if (!appended) return unexpected(sort_spill_error(appended.error()));
    auto popped = merge->pop();
    if (!popped) return unexpected(sort_spill_error(popped.error()));
  }
  auto bytes = writer->finish();
  if (!bytes) return unexpected(sort_spill_error(bytes.error()));
  if (config.listener && *config.listener) (*config.listener)(*bytes, 1);
  return writer->path();
}

Result<bool, ExecutorError> SpillMerge::next_into(Row& row) {
  SpillHead* head = merge_.top();
  if (!head) return false;
  // The row's old storage goes to the head, for the run's next record.
  std::swap(row.values, head->values);
  // The row word is read before pop, which may replace the head's record. If pop fails, the error
  // is returned in place of the row already in `row`.
  row.row_id = head->record.row_word;
  auto popped = merge_.pop();
  if (!popped) return unexpected(sort_spill_error(popped.error()));
  return true;
}

}  // namespace morvel::sql
