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
  std::vector<SqlValue> scratch;
  for (uint32_t i : order) {
    auto encoded = encode_row_into(rows.keys(i, scratch), key);
    if (!encoded) return unexpected(ExecutorError(encoded.error()));
    encoded = encode_row_into(rows.values(i), row);
    if (!encoded) return unexpected(ExecutorError(encoded.error()));
    auto appended = writer->append(rows.row_word(i), key, row);
    if (!appended) return unexpected(sort_spill_error(appended.error()));
  }
  auto bytes = writer->finish();
  if (!bytes) return unexpected(sort_spill_error(bytes.error()));
  if (config.listener && *config.listener) (*config.listener)(*bytes, 1);
  return writer->path();
}

Result<std::filesystem::path, ExecutorError> SortSpill::write_run(
    std::vector<KeyedRow>& buffer, std::span<const SortKeySpec> specs,
    const SortSpillConfig& config) {
  struct Rows final : RunRows {
    const std::vector<KeyedRow>* buffer = nullptr;
    std::span<const SqlValue> values(uint32_t i) const override { return (*buffer)[i].row.values; }
    uint64_t row_word(uint32_t i) const override { return (*buffer)[i].row.row_id; }
    std::span<const SqlValue> keys(uint32_t i, std::vector<SqlValue>&) const override {
      return (*buffer)[i].keys;
    }
  };
  Rows rows;
  rows.buffer = &buffer;
  std::vector<uint32_t> order;
  if (config.spill_dir) order = sorted_positions(buffer, specs);
  auto path = write_rows(rows, order, config);
  if (path) buffer.clear();
  return path;
}

Result<SpillMerge, ExecutorError> SortSpill::merge_runs(std::span<const SortKeySpec> specs,
                                                        std::vector<std::filesystem::path> paths) {
  auto shared_specs = std::make_shared<const std::vector<SortKeySpec>>(specs.begin(), specs.end());
  auto decode = [](spill::SortRunRecord& r) -> Result<SpillMerge::Head, CoreError> {
    auto keys = decode_row(r.key);
    if (!keys) return unexpected(CoreError::SpillFailed{"sort spill: " + keys.error().message()});
    auto values = decode_row(r.row);
    if (!values) {
      return unexpected(CoreError::SpillFailed{"sort spill: " + values.error().message()});
    }
    return SpillMerge::Head{Row{std::move(*values), r.row_word}, std::move(*keys)};
  };
  auto compare = [shared_specs](const SpillMerge::Head& a, const SpillMerge::Head& b) {
    return to_int(compare_rows_by_sort_keys(a.keys, b.keys, *shared_specs));
  };
  auto merge = spill::RunMerge<SpillMerge::Head>::open(std::move(paths), decode, compare);
  if (!merge) return unexpected(sort_spill_error(merge.error()));
  return SpillMerge(std::move(*merge));
}

Result<std::filesystem::path, ExecutorError> SortSpill::merge_into_run(
    std::span<const SortKeySpec> specs, std::vector<std::filesystem::path> paths,
    const SortSpillConfig& config) {
  struct Head {
    std::vector<SqlValue> keys;
    spill::SortRunRecord record;
  };
  auto shared_specs = std::make_shared<const std::vector<SortKeySpec>>(specs.begin(), specs.end());
  auto decode = [](spill::SortRunRecord& r) -> Result<Head, CoreError> {
    auto keys = decode_row(r.key);
    if (!keys) return unexpected(CoreError::SpillFailed{"sort spill: " + keys.error().message()});
    return Head{std::move(*keys), std::move(r)};
  };
  auto compare = [shared_specs](const Head& a, const Head& b) {
    return to_int(compare_rows_by_sort_keys(a.keys, b.keys, *shared_specs));
  };
  if (!config.spill_dir) {
    for (const auto& p : paths) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
    return unexpected(ExecutorError::InvalidOperation{
        "sort spill", "sort spill: spill directory not configured"});
  }
  auto merge = spill::RunMerge<Head>::open(std::move(paths), decode, compare);
  if (!merge) return unexpected(sort_spill_error(merge.error()));
  auto writer = spill::SortRunWriter::create(*config.spill_dir);
  if (!writer) return unexpected(sort_spill_error(writer.error()));
  for (;;) {
    auto head = merge->next();
    if (!head) return unexpected(sort_spill_error(head.error()));
    if (!head->has_value()) break;
    const spill::SortRunRecord& r = (*head)->record;
    auto appended = writer->append(r.row_word, r.key, r.row);
    if (!appended) return unexpected(sort_spill_error(appended.error()));
  }
  auto bytes = writer->finish();
  if (!bytes) return unexpected(sort_spill_error(bytes.error()));
  if (config.listener && *config.listener) (*config.listener)(*bytes, 1);
  return writer->path();
}

Result<std::optional<Row>, ExecutorError> SpillMerge::next() {
  auto head = merge_.next();
  if (!head) return unexpected(sort_spill_error(head.error()));
  if (!head->has_value()) return std::optional<Row>();
  return std::optional<Row>(std::move((*head)->row));
}

}  // namespace morvel::sql
