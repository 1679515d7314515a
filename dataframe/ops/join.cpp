// Hash join: the right side is numbered by key (KeyIndex), its rows listed per key in
// ascending order; the left side probes in row order. The output is two index arrays (null
// where a side has no row) and one gather per output column.
#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/compute/api.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <cstring>
#include <unordered_set>

#include "dataframe/arrow_bridge.h"
#include "dataframe/ops/gather.h"
#include "dataframe/ops/ops.h"
#include "dataframe/ops/row_keys.h"

namespace morvel::dataframe::ops {
namespace {

// Where one output column is gathered from: a side and the column's position in that side's batch.
struct OutputColumn {
  bool from_left;
  int index;
};

// The first non-null value of an unsupported key type on one side, in row order then key
// order: the error its extraction gives.
std::optional<DataFrameError> unsupported_key(const BatchRef& batch, const std::vector<int>& keys) {
  std::optional<int64_t> best_row;
  const arrow::DataType* best_type = nullptr;
  for (int k : keys) {
    const ArrayRef& col = batch->column(k);
    if (is_key_type(*col->type())) continue;
    const auto row = first_valid_row(*col);
    // The strict comparison keeps the earlier key column when two have their first value in the
    // same row. A column for which first_valid_row finds nothing raises no error, whatever its
    // type.
    if (row && (!best_row || *row < *best_row)) {
      best_row = row;
      best_type = col->type().get();
    }
  }
  if (!best_row) return std::nullopt;
  return invalid_operation(fmt::format("unsupported join key type {}", type_text(*best_type)));
}

std::vector<KeyColumn> key_columns(const BatchRef& batch, const std::vector<int>& keys) {
  std::vector<KeyColumn> out;
  out.reserve(keys.size());
  for (int k : keys) out.emplace_back(*batch->column(k));
  return out;
}

}  // namespace

// Runs in a fixed order: resolve and check the keys, lay out the output schema, number the right
// rows by key, count the output rows, fill the two position arrays, then gather. The counting and
// filling passes must treat each left row alike, because the arrays are sized by the first and
// written without bounds checks by the second.
DfResult<Batches> join(Batches left_in, Batches right_in, const FrameJoinKeys& keys,
                       FrameJoinType how) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  const BatchRef left = MORVEL_TRY(concat_frame_batches(left_in));
  const BatchRef right = MORVEL_TRY(concat_frame_batches(right_in));
  // Drops this function's references to the input batches, so that those no longer used elsewhere
  // can be freed before the join allocates its own arrays.
  left_in.clear();
  right_in.clear();
  const bool on = std::holds_alternative<FrameJoinKeys::On>(keys.keys);
  const std::vector<std::string>& left_names =
      on ? std::get<FrameJoinKeys::On>(keys.keys).columns
         : std::get<FrameJoinKeys::LeftRight>(keys.keys).left;
  const std::vector<std::string>& right_names =
      on ? left_names : std::get<FrameJoinKeys::LeftRight>(keys.keys).right;
  if (left_names.empty()) return unexpected(invalid_operation("join keys must be non-empty"));
  // The key loop below indexes both name lists with the same p, so their lengths must be equal.
  if (right_names.size() != left_names.size())
    return unexpected(invalid_operation("join key lengths do not match"));

  const auto code = static_cast<uint8_t>(how);
  // Masking off the lowest bit pairs the join codes: Right (2) and Full (3) give 2, Semi (4) and
  // Anti (5) give 4. These tests depend on the fixed values of FrameJoinType.
  const bool left_nullable = (code & ~1u) == 2;
  const bool right_nullable = code == 1 || code == 3;
  const bool left_only = (code & ~1u) == 4;

  std::vector<int> lkeys, rkeys;
  std::unordered_set<int> right_key_set;
  for (size_t p = 0; p < left_names.size(); ++p) {
    const auto l = first_field(*left->schema(), left_names[p]);
    if (!l) return unexpected(column_not_found(left_names[p]));
    const auto r = first_field(*right->schema(), right_names[p]);
    if (!r) return unexpected(column_not_found(right_names[p]));
    const auto& lt = *left->schema()->field(*l)->type();
    const auto& rt = *right->schema()->field(*r)->type();
    // Key types must be equal; nothing is cast, so an int32 key does not join an int64 one.
    if (!lt.Equals(rt))
      return unexpected(
          DataFrameErrorKinds::TypeMismatch{type_text(lt), type_text(rt), left_names[p]});
    lkeys.push_back(*l);
    rkeys.push_back(*r);
    right_key_set.insert(*r);
  }

  arrow::FieldVector fields;
  std::vector<OutputColumn> sources;
  std::unordered_set<std::string> used;
  for (int i = 0; i < left->num_columns(); ++i) {
    const auto& f = left->schema()->field(i);
    // Nullability follows from the join type and not from the data, so the output schema is the
    // same whether or not a gap occurs.
    fields.push_back(arrow::field(f->name(), f->type(), f->nullable() || left_nullable));
    // The left columns come first and in order, so a left column's position is also its output
    // position. The key merge at the end relies on this.
    sources.push_back({true, i});
    used.insert(f->name());
  }
  if (!left_only) {
    for (int i = 0; i < right->num_columns(); ++i) {
      const bool is_key = right_key_set.contains(i);
      if (on && is_key) continue;
      const auto& f = right->schema()->field(i);
      std::string name = f->name();
      // With left (id, v), right (id, v) and On id, the output is id, v, v_right. With separate
      // key lists, a right key whose name is already taken is an error instead of being renamed,
      // and so is a suffixed name that is itself taken.
      if (used.contains(name)) {
        if (is_key)
          return unexpected(schema_mismatch(fmt::format("duplicate column name '{}'", name)));
        name += "_right";
        if (used.contains(name))
          return unexpected(schema_mismatch(fmt::format("duplicate column name '{}'", name)));
      }
      fields.push_back(arrow::field(name, f->type(), f->nullable() || right_nullable));
      sources.push_back({false, i});
      used.insert(std::move(name));
    }
  }

  // Build side first, then the probe side, as their rows are examined.
  if (auto e = unsupported_key(right, rkeys)) return unexpected(std::move(*e));
  if (auto e = unsupported_key(left, lkeys)) return unexpected(std::move(*e));

  const int64_t nright = right->num_rows();
  const int64_t nleft = left->num_rows();
  KeyIndex index(key_columns(right, rkeys), nright);
  // The right rows of every key, ascending (counting sort by key number).
  std::vector<uint32_t> starts(index.key_count() + 1, 0);
  // Counts go one slot to the right so that the running sum turns them into start positions. Right
  // rows with keys 0,1,0 give counts 0,2,1, then starts 0,2,3: key k owns the range from starts[k]
  // up to starts[k + 1].
  for (uint32_t k : index.row_keys()) ++starts[k + 1];
  for (size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  std::vector<uint32_t> rows_by_key(static_cast<size_t>(nright));
  {
    // A copy serves as the write cursor because `starts` is still needed for the probe. Going
    // through the rows upwards keeps each key's rows ascending; keys 0,1,0 fill rows_by_key with
    // 0,2,1.
    std::vector<uint32_t> fill(starts.begin(), starts.end() - 1);
    for (int64_t r = 0; r < nright; ++r)
      rows_by_key[fill[index.row_keys()[r]]++] = static_cast<uint32_t>(r);
  }

  // One key number per left row, or kNoKey where the right side has no such key.
  const std::vector<uint32_t> lkey = index.find_all(key_columns(left, lkeys), nleft);
  constexpr uint32_t none = KeyIndex::kNoKey;
  const bool keep_unmatched_left = how == FrameJoinType::Left || how == FrameJoinType::Full;
  const bool keep_unmatched_right = how == FrameJoinType::Right || how == FrameJoinType::Full;

  // The output's length first, so that both index arrays are written in place.
  std::vector<uint8_t> key_hit(keep_unmatched_right ? index.key_count() : 0, 0);
  // For a Full join of left keys a,b with right keys a,a,c, the left rows add 2 and 1 and the
  // unmatched c adds 1, so rows is 4 with one right gap and one left gap. The gap counts later
  // become the null counts of the index arrays.
  int64_t rows = 0, right_gaps = 0, left_gaps = 0;
  for (int64_t l = 0; l < nleft; ++l) {
    const uint32_t key = lkey[static_cast<size_t>(l)];
    if (key != none) {
      // A matched left row counts once for Semi however many right rows share its key. It is
      // booked as a right gap because no right position is written for it.
      if (how == FrameJoinType::Semi) {
        ++rows;
        ++right_gaps;
      } else if (how != FrameJoinType::Anti) {
        // Each matching pair is an output row, so a key found twice on the left and three times on
        // the right gives six.
        rows += starts[key + 1] - starts[key];
        if (keep_unmatched_right) key_hit[key] = 1;
      }
    } else if (keep_unmatched_left || how == FrameJoinType::Anti) {
      ++rows;
      ++right_gaps;
    }
  }
  // The right rows of keys that no left row hit are added as whole groups.
  if (keep_unmatched_right) {
    for (size_t k = 0; k < key_hit.size(); ++k)
      if (!key_hit[k]) left_gaps += starts[k + 1] - starts[k];
    rows += left_gaps;
  }
  std::vector<uint32_t> lpos(static_cast<size_t>(rows)), rpos(static_cast<size_t>(rows));
  std::shared_ptr<arrow::Buffer> lbits, rbits;
  // Each bitmap exists only when its side has gaps, which is exactly when `clear` is called on it
  // below.
  if (left_gaps > 0) lbits = MORVEL_TRY(from_arrow(arrow::AllocateBitmap(rows)));
  if (right_gaps > 0) rbits = MORVEL_TRY(from_arrow(arrow::AllocateBitmap(rows)));
  // Bitmaps start all valid; a gap clears its bit.
  if (lbits) std::memset(lbits->mutable_data(), 0xff, static_cast<size_t>(lbits->size()));
  if (rbits) std::memset(rbits->mutable_data(), 0xff, static_cast<size_t>(rbits->size()));
  auto clear = [](const std::shared_ptr<arrow::Buffer>& bits, int64_t i) {
    bits->mutable_data()[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  };
  int64_t o = 0;
  for (int64_t l = 0; l < nleft; ++l) {
    const uint32_t key = lkey[static_cast<size_t>(l)];
    // Every matched case but Semi is handled here: Anti drops the row and the others write one
    // pair per right row of the key. Semi falls through to the single-row branch.
    if (key != none && how != FrameJoinType::Semi) {
      if (how == FrameJoinType::Anti) continue;
      for (uint32_t i = starts[key]; i < starts[key + 1]; ++i, ++o) {
        lpos[o] = static_cast<uint32_t>(l);
        rpos[o] = rows_by_key[i];
      }
    } else if (key != none || keep_unmatched_left || how == FrameJoinType::Anti) {
      // rpos keeps its initial 0 here, and the cleared bit makes that entry a null index.
      lpos[o] = static_cast<uint32_t>(l);
      clear(rbits, o++);
    }
  }
  if (keep_unmatched_right) {
    // The right rows no left row matched, in row order.
    for (int64_t r = 0; r < nright; ++r) {
      // key_hit is per key, so all right rows sharing an unmatched key pass. They follow the left
      // rows' output, and the Full example ends with left positions 0,0,1,null and right positions
      // 0,1,null,2.
      if (key_hit[index.row_keys()[r]]) continue;
      rpos[o] = static_cast<uint32_t>(r);
      clear(lbits, o++);
    }
  }
  // This lambda hides the shared index_array helper: the positions are already 32-bit and the
  // bitmap and null count are known, so the buffers are wrapped as they are.
  auto index_array = [&](std::vector<uint32_t> pos, std::shared_ptr<arrow::Buffer> bits,
                         int64_t nulls) {
    return ArrayRef(std::make_shared<arrow::UInt32Array>(
        rows, arrow::Buffer::FromVector(std::move(pos)), std::move(bits), nulls));
  };
  const ArrayRef lidx = index_array(std::move(lpos), std::move(lbits), left_gaps);
  const ArrayRef ridx = index_array(std::move(rpos), std::move(rbits), right_gaps);

  std::vector<ArrayRef> columns;
  columns.reserve(sources.size());
  for (const OutputColumn& s : sources) {
    if (s.from_left) {
      ArrayRef taken = MORVEL_TRY(take_column(left->column(s.index), lidx));
      columns.push_back(std::move(taken));
    } else {
      ArrayRef taken = MORVEL_TRY(take_column(right->column(s.index), ridx));
      columns.push_back(std::move(taken));
    }
  }
  // With On keys the right key columns are not in the output; where a right row matched no
  // left row its key would be lost, so the key column takes the right row's value there.
  if (on && left_gaps > 0) {
    // coalesce keeps the left key where it is set and takes the right one where it is null. This
    // needs ridx to be valid in every left-gap row, which holds because a row never lacks both
    // sides.
    for (size_t p = 0; p < lkeys.size(); ++p) {
      ArrayRef from_right = MORVEL_TRY(take_column(right->column(rkeys[p]), ridx));
      arrow::Datum merged = MORVEL_TRY(from_arrow(arrow::compute::CallFunction(
          "coalesce", {columns[static_cast<size_t>(lkeys[p])], from_right})));
      columns[static_cast<size_t>(lkeys[p])] = merged.make_array();
    }
  }
  // The row count is passed because it cannot be read from a first column when neither side has
  // any to output.
  BatchRef out = MORVEL_TRY(make_batch(arrow::schema(std::move(fields)), std::move(columns), rows));
  return Batches{std::move(out)};
}

}  // namespace morvel::dataframe::ops
