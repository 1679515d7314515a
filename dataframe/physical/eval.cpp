// Expression evaluation over one record batch, with the per-batch cache of shared
// subexpressions. A literal that is a direct operand of a binary operator reaches the kernel as
// a scalar; everywhere else (and in every result) it is a full-length array.
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/util/bit_util.h>

#include <cstring>
#include <limits>
#include <optional>

#include "common/overload.h"
#include "dataframe/arrow_bridge.h"
#include "dataframe/physical/kernels.h"
#include "dataframe/physical/operators.h"

namespace morvel::dataframe {
namespace {

namespace cp = arrow::compute;

// An operand of a binary operator: a non-null literal as a scalar, anything else evaluated.
DfResult<arrow::Datum> operand(FrameEvalContext& ctx, const FrameExpr& e) {
  // A null literal takes the other path and reaches the operator as a full-length null array.
  if (auto* l = e.as<FrameExpr::Literal>(); l && l->value.kind != FrameLiteral::Kind::Null) {
    return arrow::Datum(literal_arrow_scalar(l->value));
  }
  ArrayRef a = MORVEL_TRY(evaluate_frame_expr_cached(ctx, e));
  return arrow::Datum(std::move(a));
}

// Inverting keeps nulls null. The operand goes through the cache, so a shared condition isn't
// computed again for its negation.
DfResult<ArrayRef> evaluate_not(FrameEvalContext& ctx, const FrameExpr& inner) {
  ArrayRef a = MORVEL_TRY(evaluate_frame_expr_cached(ctx, inner));
  if (a->type_id() != arrow::Type::BOOL)
    return unexpected(type_mismatch("Boolean", type_text(*a->type())));
  arrow::Datum out = MORVEL_TRY(from_arrow(cp::Invert(a)));
  return out.make_array();
}

// concat_str where any null input makes a null row, as one tight pass: the lengths first, then
// the bytes. None when the output would not fit 32-bit offsets (the library's kernel reports
// that).
DfResult<std::optional<ArrayRef>> concat_propagate(const std::vector<ArrayRef>& inputs,
                                                   const std::string& separator) {
  // Relies on evaluate_concat_str for at least two inputs, all of them string arrays; the casts
  // below are unchecked. For inputs ["a", null] and ["b", "c"] with separator "-", the offsets are
  // 0, 3, 3 and the data is "a-b".
  const int64_t rows = inputs.front()->length();
  std::vector<const arrow::StringArray*> in;
  bool nulls = false;
  for (const ArrayRef& a : inputs) {
    in.push_back(static_cast<const arrow::StringArray*>(a.get()));
    nulls = nulls || a->null_count() > 0;
  }
  auto valid = [&](int64_t r) {
    for (const auto* a : in)
      if (a->IsNull(r)) return false;
    return true;
  };
  // Separator bytes per joined row: three inputs with a two-byte separator need 4.
  const auto sep = static_cast<int64_t>(separator.size()) * static_cast<int64_t>(in.size() - 1);
  auto offsets = MORVEL_TRY(from_arrow(arrow::AllocateBuffer((rows + 1) * 4)));
  auto* out_offsets = reinterpret_cast<int32_t*>(offsets->mutable_data());
  std::shared_ptr<arrow::Buffer> bitmap;
  int64_t null_rows = 0;
  if (nulls) {
    bitmap = MORVEL_TRY(from_arrow(arrow::AllocateBitmap(rows)));
    // Only the bits of valid rows are set later, so the bitmap has to start out all clear.
    std::memset(bitmap->mutable_data(), 0, static_cast<size_t>(bitmap->size()));
  }
  int64_t total = 0;
  out_offsets[0] = 0;
  for (int64_t r = 0; r < rows; ++r) {
    if (!nulls || valid(r)) {
      if (nulls) arrow::bit_util::SetBit(bitmap->mutable_data(), r);
      total += sep;
      for (const auto* a : in) total += a->value_length(r);
      // Checked before the narrowing cast below, and before any memory for the text is allocated.
      if (total > std::numeric_limits<int32_t>::max()) return std::optional<ArrayRef>();
    } else {
      ++null_rows;
    }
    // A null row repeats the previous offset and so takes up no bytes.
    out_offsets[r + 1] = static_cast<int32_t>(total);
  }
  auto data = MORVEL_TRY(from_arrow(arrow::AllocateBuffer(total)));
  uint8_t* out = data->mutable_data();
  for (int64_t r = 0; r < rows; ++r) {
    // Must skip exactly the rows the first pass left out of `total`, or the copies would run past
    // the end of the buffer.
    if (nulls && !arrow::bit_util::GetBit(bitmap->data(), r)) continue;
    for (size_t i = 0; i < in.size(); ++i) {
      if (i > 0 && !separator.empty()) {
        std::memcpy(out, separator.data(), separator.size());
        out += separator.size();
      }
      const std::string_view v = in[i]->GetView(r);
      // An empty view may carry a null pointer, which memcpy doesn't accept even for zero bytes.
      if (!v.empty()) std::memcpy(out, v.data(), v.size());
      out += v.size();
    }
  }
  return std::optional<ArrayRef>(
      std::make_shared<arrow::StringArray>(rows, std::move(offsets), std::move(data),
                                           null_rows > 0 ? std::move(bitmap) : nullptr, null_rows));
}

DfResult<ArrayRef> evaluate_concat_str(FrameEvalContext& ctx, const FrameExpr::ConcatStr& c) {
  if (c.inputs.size() < 2)
    return unexpected(invalid_operation("concat_str requires at least two input expressions"));
  std::vector<ArrayRef> inputs;
  inputs.reserve(c.inputs.size());
  for (const FrameExpr& e : c.inputs) {
    ArrayRef a = MORVEL_TRY(evaluate_frame_expr_cached(ctx, e));
    inputs.push_back(std::move(a));
  }
  // Types are checked after all inputs are evaluated, so an evaluation error in a later input is
  // reported ahead of a type mismatch in an earlier one.
  for (const ArrayRef& a : inputs) {
    if (a->type_id() != arrow::Type::STRING)
      return unexpected(type_mismatch("Utf8", type_text(*a->type())));
  }
  using NB = NullBehavior::Kind;
  if (c.null_behavior.kind == NB::Propagate) {
    std::optional<ArrayRef> joined = MORVEL_TRY(concat_propagate(inputs, c.separator));
    // An empty result means the text is too long for 32-bit offsets; control then falls through to
    // the library kernel with EMIT_NULL.
    if (joined) return std::move(*joined);
  }
  cp::JoinOptions options;
  switch (c.null_behavior.kind) {
    case NB::Propagate:
      options.null_handling = cp::JoinOptions::EMIT_NULL;
      break;
    case NB::Ignore:
      options.null_handling = cp::JoinOptions::SKIP;
      break;
    case NB::Replace:
      options.null_handling = cp::JoinOptions::REPLACE;
      options.null_replacement = c.null_behavior.replacement;
      break;
  }
  // Under Ignore a row whose inputs are all null is null. The join kernel mishandles such rows
  // (it drops them), so they get an empty first input for the call and a null afterwards.
  arrow::Datum any_valid;
  bool all_null_rows = false;
  if (c.null_behavior.kind == NB::Ignore) {
    // A row can be null in all inputs only if each input has some null, so a single input without
    // nulls makes the masks below unnecessary.
    bool every_input_has_nulls = true;
    for (const ArrayRef& a : inputs)
      every_input_has_nulls = every_input_has_nulls && a->null_count() > 0;
    if (every_input_has_nulls) {
      any_valid = MORVEL_TRY(from_arrow(cp::IsValid(inputs[0])));
      for (size_t i = 1; i < inputs.size(); ++i) {
        arrow::Datum v = MORVEL_TRY(from_arrow(cp::IsValid(inputs[i])));
        any_valid = MORVEL_TRY(from_arrow(cp::Or(any_valid, v)));
      }
      const auto mask = std::static_pointer_cast<arrow::BooleanArray>(any_valid.make_array());
      // The mask is true where at least one input has a value, so any false entry marks a row that
      // is null throughout.
      all_null_rows = mask->true_count() != mask->length();
    }
  }
  std::vector<arrow::Datum> args;
  args.reserve(inputs.size() + 1);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i == 0 && all_null_rows) {
      // Rows with some value keep their own first input, even when that one is null, and only
      // all-null rows get the empty string. The kernel then skips their remaining nulls and joins
      // them to an empty text, which is replaced by null after the call.
      arrow::Datum first = MORVEL_TRY(from_arrow(cp::IfElse(
          any_valid, inputs[0], arrow::Datum(std::make_shared<arrow::StringScalar>("")))));
      args.push_back(std::move(first));
    } else {
      args.emplace_back(inputs[i]);
    }
  }
  // binary_join_element_wise takes the separator as its last argument, so it must follow all the
  // inputs.
  args.emplace_back(std::make_shared<arrow::StringScalar>(c.separator));
  arrow::Datum out =
      MORVEL_TRY(from_arrow(cp::CallFunction("binary_join_element_wise", args, &options)));
  if (all_null_rows) {
    out = MORVEL_TRY(from_arrow(cp::IfElse(any_valid, out, arrow::MakeNullScalar(arrow::utf8()))));
  }
  return datum_to_array(out, ctx.batch().num_rows());
}

}  // namespace

FrameEvalContext::FrameEvalContext(const arrow::RecordBatch& batch,
                                   const std::vector<const FrameExpr*>& exprs)
    : batch_(batch) {
  // Evaluation calls kernels; a failed start shows as the kernels' own errors.
  (void)ensure_arrow_started();
  std::unordered_map<std::string, uint64_t> counts;
  // Counting runs over all expressions before any shared key is collected; a subexpression used
  // once in each of two expressions is only seen as repeated when the counts are complete. The
  // keys are looked up later by node address, so the expression trees must stay in place while
  // this context is used.
  for (const FrameExpr* e : exprs) e->count_cache_keys(*batch.schema(), counts, keys_);
  for (const FrameExpr* e : exprs) e->collect_shared_keys(*batch.schema(), counts, shared_, keys_);
  // Without shared keys nothing is cached, so no key is looked at again.
  if (shared_.empty()) keys_.clear();
}

// Works in mutual recursion with evaluate_frame_expr: that function computes a node and sends its
// children back here, so repeated parts are found at any depth. For a + b used in two columns, the
// first use computes and stores the array and the second returns the stored one.
DfResult<ArrayRef> evaluate_frame_expr_cached(FrameEvalContext& ctx, const FrameExpr& expr) {
  // Without shared keys nothing is cached, so no key needs computing.
  if (ctx.shared_.empty()) return evaluate_frame_expr(ctx, expr);
  // The nodes of the context's trees have their keys computed; any other node (none today)
  // computes its own.
  std::optional<std::string> own;
  const std::optional<std::string>* key = &own;
  if (auto it = ctx.keys_.find(&expr); it != ctx.keys_.end()) {
    key = &it->second;
  } else {
    own = expr.cache_key(*ctx.batch_.schema());
  }
  // A node without a key, or whose key isn't shared, is computed directly and never stored.
  if (!*key || !ctx.shared_.contains(**key)) return evaluate_frame_expr(ctx, expr);
  if (auto it = ctx.cache_.find(**key); it != ctx.cache_.end()) return it->second;
  // A failure returns here before the store below, so only successful results enter the cache.
  ArrayRef result = MORVEL_TRY(evaluate_frame_expr(ctx, expr));
  ctx.cache_[**key] = result;
  return result;
}

// Computes this node itself without consulting the cache; callers that want sharing use
// evaluate_frame_expr_cached.
DfResult<ArrayRef> evaluate_frame_expr(FrameEvalContext& ctx, const FrameExpr& expr) {
  using E = FrameExpr;
  const arrow::RecordBatch& batch = ctx.batch();
  return std::visit(
      Overload{
          [&](const E::Column& c) -> DfResult<ArrayRef> {
            const auto& fields = batch.schema()->fields();
            for (size_t i = 0; i < fields.size(); ++i) {
              // The first field with a matching name wins if names repeat.
              if (fields[i]->name() == c.name) return batch.column(static_cast<int>(i));
            }
            return unexpected(column_not_found(c.name));
          },
          [&](const E::Literal& l) -> DfResult<ArrayRef> {
            if (l.value.kind == FrameLiteral::Kind::Null)
              return ArrayRef(std::make_shared<arrow::NullArray>(batch.num_rows()));
            // A bare literal is expanded to one value per row, so it has the same length as a
            // column of the batch.
            return from_arrow(
                arrow::MakeArrayFromScalar(*literal_arrow_scalar(l.value), batch.num_rows()));
          },
          [&](const E::BinaryOp& b) -> DfResult<ArrayRef> {
            // The left side is evaluated first, so its error is the one returned when both sides
            // would fail.
            arrow::Datum left = MORVEL_TRY(operand(ctx, *b.left));
            arrow::Datum right = MORVEL_TRY(operand(ctx, *b.right));
            return binary_op_datums(b.op, left, right, batch.num_rows());
          },
          [&](const E::UnaryOp& u) -> DfResult<ArrayRef> { return evaluate_not(ctx, *u.expr); },
          [&](const E::Agg&) -> DfResult<ArrayRef> {
            return unexpected(invalid_operation(
                "aggregation expressions must be evaluated by aggregate operator"));
          },
          [&](const E::Function& f) -> DfResult<ArrayRef> {
            ArrayRef input = MORVEL_TRY(evaluate_frame_expr_cached(ctx, *f.input));
            return evaluate_function(input, f.function);
          },
          [&](const E::ConcatStr& c) -> DfResult<ArrayRef> { return evaluate_concat_str(ctx, c); },
          [&](const E::Alias& a) -> DfResult<ArrayRef> {
            // An alias adds no work: it returns its inner expression's array, and the new name
            // isn't applied here.
            return evaluate_frame_expr_cached(ctx, *a.expr);
          },
          [&](const E::Wildcard&) -> DfResult<ArrayRef> {
            return unexpected(
                invalid_operation("wildcard cannot be evaluated as a standalone expression"));
          },
      },
      expr.node);
}

}  // namespace morvel::dataframe
