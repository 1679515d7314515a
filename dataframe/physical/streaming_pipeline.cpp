/*
 * Compiles a bounded plan into a pull pipeline and runs it batch by batch, with a budget
 * reservation travelling beside each batch. Compiling settles the input and output schemas first,
 * then builds an operator that pulls from a source or from concat children and passes each batch
 * through its steps in order. Concat children are compiled by the same function only when pulling
 * reaches them, so compiling and pulling recurse into each other. Slice steps count down as
 * batches pass, so a compiled pipeline can be run through only once.
 */
#include "dataframe/physical/streaming_pipeline.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/overload.h"
#include "dataframe/arrow_bridge.h"
#include "dataframe/physical/operators.h"
#include "dataframe/physical/stream_sources.h"
#include "dataframe/physical/streaming_bounds.h"

namespace morvel::dataframe {
namespace {

// The reported total is the usage at the time of the call plus `extra`, so the caller must still
// hold its reservations when it builds the error.
DataFrameError pipeline_limit_error(const ResourceBudget& budget, uint64_t extra,
                                    ResourceScope scope) {
  auto [bytes, batches] = budget.usage();
  return DataFrameErrorKinds::ResourceLimit{budget.byte_limit(), sat_add(bytes, extra),
                                            budget.batch_limit(), batches, scope};
}

// Reserves the step's bound, runs it over the one batch, then swaps the input's reservation for
// the step's, shrunk to the real size and counting the in-flight batch.
template <class Run>
DfResult<ReservedBatch> run_bounded_step(ReservedBatch in, uint64_t bound,
                                         const ResourceBudget& budget, Run run,
                                         std::string_view empty_message) {
  // The bound is reserved before the step runs, so a refusal comes before the step allocates. The
  // input's reservation is still held here, so the budget has to fit input and bound together.
  BudgetReservation r2 = MORVEL_TRY(budget.try_reserve(ResourceScope::Operator, bound, 0));
  auto out = run(Batches{in.batch});
  if (!out) return unexpected(std::move(out).error());
  if (out->empty()) return unexpected(invalid_operation(std::string(empty_message)));
  BatchRef b2 = std::move(out->back());
  // The batch reference goes before its reservation; the other way round, the budget would show
  // the bytes as free while this step still held them.
  in.batch.reset();
  in.reservation.release();
  const uint64_t actual = batch_memory_size(*b2);
  if (actual > bound) {
    // Built while r2 still counts `bound`, so adding the excess gives the real need: with a bound
    // of 100, a result of 130 and nothing else reserved, the error reports 100 + 30 = 130.
    DataFrameError e = pipeline_limit_error(budget, actual - bound, ResourceScope::Operator);
    r2.release();
    return unexpected(std::move(e));
  }
  // The bound was reserved with a batch count of 0. The in-flight batch is counted only now, after
  // the input's reservation was released, so a step does not need room for two batches at once.
  r2.shrink_to(actual);
  MORVEL_TRY_VOID(budget.reserve_batch(r2));
  return ReservedBatch{std::move(b2), std::move(r2)};
}

class StreamingOperator final : public BatchSource {
 public:
  // `next` is the index of the input being read, or the next to open when `child` is null. Inputs
  // before it are exhausted and finished.
  struct ConcatState {
    std::vector<BoundedPlan> inputs;
    SchemaRef schema;  // the inputs' validated common schema
    PipelineContext ctx;
    size_t next = 0;
    std::unique_ptr<BatchSource> child;
  };

  StreamingOperator(std::vector<OperatorStep> steps,
                    std::variant<std::unique_ptr<BatchSource>, ConcatState> input, SchemaRef schema,
                    ResourceBudget budget)
      : steps_(std::move(steps)),
        input_(std::move(input)),
        schema_(std::move(schema)),
        budget_(std::move(budget)) {}

  SchemaRef schema() const override { return schema_; }

  // Loops until a batch passes all steps or the input ends. Only a slice drops a batch; a filter
  // that keeps no rows still hands on what execute_filter returned, so a batch without rows can
  // reach the caller.
  DfResult<std::optional<ReservedBatch>> next_batch() override {
    while (true) {
      if (input_finished_) return std::optional<ReservedBatch>();
      if (slice_used_up()) {
        // Nothing more can pass: stop reading instead of decoding the rest of the input.
        MORVEL_TRY_VOID(finish_input());
        return std::optional<ReservedBatch>();
      }
      auto item = MORVEL_TRY(pull());
      if (!item) return std::optional<ReservedBatch>();
      std::optional<ReservedBatch> batch = std::move(item);
      for (OperatorStep& step : steps_) {
        // Steps run nearest to the input first. After a drop the loop must stop, because the next
        // step would dereference an empty optional.
        batch = MORVEL_TRY(apply(step, std::move(*batch)));
        if (!batch) break;
      }
      if (batch) return batch;
    }
  }

  // Safe to repeat: the input is finished at most once, whether by this call or earlier by a
  // used-up slice. Afterwards next_batch reports the end.
  DfResult<void> finish() override {
    if (finished_) return {};
    finished_ = true;
    return finish_input();
  }

 private:
  // One slice with nothing left to deliver is enough, wherever it stands among the steps. A slice
  // of length 0 from the start means the input is never pulled.
  bool slice_used_up() const {
    for (const OperatorStep& s : steps_) {
      if (auto* sl = std::get_if<OperatorStep::Slice>(&s.step); sl && sl->length == 0) return true;
    }
    return false;
  }

  DfResult<void> finish_input() {
    if (input_finished_) return {};
    // Set before the call, so a finish that fails is not tried again.
    input_finished_ = true;
    if (auto* src = std::get_if<std::unique_ptr<BatchSource>>(&input_)) return (*src)->finish();
    auto& c = std::get<ConcatState>(input_);
    // Only the open child needs finishing: earlier ones were finished in pull, and later ones were
    // never opened.
    std::unique_ptr<BatchSource> child = std::move(c.child);
    if (child) return child->finish();
    return {};
  }

  DfResult<std::optional<ReservedBatch>> pull() {
    if (auto* src = std::get_if<std::unique_ptr<BatchSource>>(&input_)) return (*src)->next_batch();
    auto& c = std::get<ConcatState>(input_);
    while (true) {
      if (!c.child) {
        if (c.next == c.inputs.size()) return std::optional<ReservedBatch>();
        // The plan of the input is copied, and its files are opened only now, so at most one child
        // pipeline is open at a time.
        c.child = MORVEL_TRY(compile_batch_pipeline(c.inputs[c.next], c.ctx));
      }
      auto item = MORVEL_TRY(c.child->next_batch());
      if (!item) {
        // Moving the child out leaves `c.child` null, which makes the next round open the
        // following input. An input without batches is passed over the same way.
        std::unique_ptr<BatchSource> done = std::move(c.child);
        MORVEL_TRY_VOID(done->finish());
        done.reset();
        ++c.next;
        continue;
      }
      // The preflight opened and closed this input earlier and it has been opened anew since, so
      // each batch is held against the schema agreed then.
      if (!schemas_equal(*item->batch->schema(), *c.schema))
        return unexpected(schema_mismatch(
            "concat_schema_mismatch: child emitted a schema different from the validated concat "
            "schema"));
      return item;
    }
  }

  // An empty optional means the step dropped the batch; errors end the pull.
  DfResult<std::optional<ReservedBatch>> apply(OperatorStep& step, ReservedBatch in) {
    return std::visit(
        Overload{
            [&](OperatorStep::Projection& p) -> DfResult<std::optional<ReservedBatch>> {
              // The input's size covers columns passed through, and each expression adds its own
              // bound: 1000 bytes with expressions bounded by 80 and 24 reserve 1104.
              uint64_t bound = batch_memory_size(*in.batch);
              for (const FrameExpr& e : p.exprs)
                bound = sat_add(bound, MORVEL_TRY(expression_allocation_bound(e, *in.batch)));
              auto run = [&](Batches b) {
                return execute_projection(std::move(b), p.exprs, p.with_columns);
              };
              ReservedBatch out = MORVEL_TRY(run_bounded_step(std::move(in), bound, budget_, run,
                                                              "projection produced no batch"));
              return std::optional<ReservedBatch>(std::move(out));
            },
            [&](OperatorStep::Filter& f) -> DfResult<std::optional<ReservedBatch>> {
              const uint64_t size = batch_memory_size(*in.batch);
              // Twice the input plus the predicate's own bound: 1000 bytes and a predicate of 130
              // reserve 2130. Doubling a size above INT64_MAX would overflow, so the bound becomes
              // UINT64_MAX.
              uint64_t bound =
                  size > static_cast<uint64_t>(INT64_MAX) ? UINT64_MAX : sat_mul(2, size);
              bound =
                  sat_add(bound, MORVEL_TRY(expression_allocation_bound(f.predicate, *in.batch)));
              auto run = [&](Batches b) { return execute_filter(std::move(b), f.predicate); };
              ReservedBatch out = MORVEL_TRY(
                  run_bounded_step(std::move(in), bound, budget_, run, "filter produced no batch"));
              return std::optional<ReservedBatch>(std::move(out));
            },
            [&](OperatorStep::Slice& s) -> DfResult<std::optional<ReservedBatch>> {
              const uint64_t n = static_cast<uint64_t>(in.batch->num_rows());
              if (s.length == 0) return std::optional<ReservedBatch>();
              // With offset 5, length 4 and batches of 3 rows, the first batch is skipped (offset
              // 2 left), the second gives its last row (length 3 left) and the third passes whole
              // (length 0).
              const uint64_t skip = std::min(s.offset, n);
              const uint64_t take = std::min(s.length, n - skip);
              // Must be read before the offset is reduced. It is also true for a batch without
              // rows, so a batch that gets past the check below has at least one row.
              const bool whole = s.offset >= n;
              s.offset -= skip;
              s.length -= take;
              if (whole) return std::optional<ReservedBatch>();
              // Arrow slices without copying, so no new reservation is needed and the existing one
              // only shrinks.
              in.batch = in.batch->Slice(static_cast<int64_t>(skip), static_cast<int64_t>(take));
              in.reservation.shrink_to(batch_memory_size(*in.batch));
              return std::optional<ReservedBatch>(std::move(in));
            },
        },
        step.step);
  }

  std::vector<OperatorStep> steps_;
  std::variant<std::unique_ptr<BatchSource>, ConcatState> input_;
  SchemaRef schema_;
  ResourceBudget budget_;
  bool finished_ = false;
  bool input_finished_ = false;
};

// K: the inputs' validated common schema (the declared one first).
DfResult<SchemaRef> concat_input_schema(const BoundedPlan::Concat& c, const PipelineContext& ctx) {
  // Null until a schema is known (a plain pointer: an optional one was warned maybe uninitialised).
  SchemaRef k = c.schema.value_or(nullptr);
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    SchemaRef s = MORVEL_TRY(preflight_schema(c.inputs[i], ctx));
    // Without a declared schema, the first input's schema becomes the one the others must equal.
    if (k && !schemas_equal(*k, *s))
      return unexpected(schema_mismatch(fmt::format(
          "concat_schema_mismatch: input {} differs from the validated concat schema", i)));
    if (!k) k = std::move(s);
  }
  // Reached only when no schema was declared and there are no inputs.
  if (!k) return unexpected(invalid_operation("concat requires at least two inputs"));
  return k;
}

DfResult<arrow::FieldVector> select_fields(const arrow::Schema& schema,
                                           const std::vector<FrameExpr>& exprs) {
  arrow::FieldVector out;
  for (const FrameExpr& e : exprs) {
    if (e.as<FrameExpr::Wildcard>()) {
      // Fields are rebuilt as nullable and without their metadata, like those of the other
      // expressions below.
      for (const auto& f : schema.fields()) out.push_back(arrow::field(f->name(), f->type(), true));
      continue;
    }
    std::string name;
    if (auto* c = e.as<FrameExpr::Column>()) {
      name = c->name;
    } else if (auto* a = e.as<FrameExpr::Alias>()) {
      name = a->name;
    } else {
      // An expression with neither column name nor alias is named by its own text.
      name = e.to_string();
    }
    auto type = MORVEL_TRY(expression_output_type(e, schema));
    out.push_back(arrow::field(std::move(name), std::move(type), true));
  }
  return out;
}

}  // namespace

DfResult<SchemaRef> step_output_schema(SchemaRef schema, const std::vector<OperatorStep>& steps) {
  for (const OperatorStep& step : steps) {
    if (auto* p = std::get_if<OperatorStep::Projection>(&step.step)) {
      if (!p->with_columns) {
        arrow::FieldVector fields = MORVEL_TRY(select_fields(*schema, p->exprs));
        schema = arrow::schema(std::move(fields));
        continue;
      }
      // Each expression is typed over the fields as changed so far: if the first replaces `a` with
      // text, a second one reading `a` sees text.
      arrow::FieldVector fields = schema->fields();
      for (const FrameExpr& e : p->exprs) {
        std::string name;
        const FrameExpr* inner = &e;
        if (auto* c = e.as<FrameExpr::Column>()) {
          name = c->name;
        } else if (auto* a = e.as<FrameExpr::Alias>()) {
          name = a->name;
          inner = a->expr.get();
        } else {
          return unexpected(
              invalid_operation("with_columns requires alias for non-column expressions"));
        }
        auto type = MORVEL_TRY(expression_output_type(*inner, *arrow::schema(fields)));
        auto field = arrow::field(name, std::move(type), true);
        // A known name is replaced in place and a new one appended: writing `b` and then `c` over
        // (a, b) gives (a, b, c).
        auto at = std::find_if(fields.begin(), fields.end(),
                               [&](const auto& f) { return f->name() == name; });
        if (at != fields.end()) {
          *at = std::move(field);
        } else {
          fields.push_back(std::move(field));
        }
      }
      schema = arrow::schema(std::move(fields));
    } else if (auto* f = std::get_if<OperatorStep::Filter>(&step.step)) {
      // A filter leaves the schema as it is; only its predicate's type is checked. A slice needs
      // no check.
      auto type = MORVEL_TRY(expression_output_type(f->predicate, *schema));
      if (type->id() != arrow::Type::BOOL)
        return unexpected(type_mismatch("Boolean", type_text(*type)));
    }
  }
  return schema;
}

DfResult<SchemaRef> preflight_schema(const BoundedPlan& node, const PipelineContext& ctx) {
  SchemaRef input;
  if (auto* scan = std::get_if<FrameScanSource>(&node.input)) {
    auto source = MORVEL_TRY(open_batch_source(*scan, ctx));
    input = source->schema();
    MORVEL_TRY_VOID(source->finish());
  } else {
    input = MORVEL_TRY(concat_input_schema(std::get<BoundedPlan::Concat>(node.input), ctx));
  }
  return step_output_schema(std::move(input), node.steps);
}

DfResult<std::unique_ptr<BatchSource>> compile_batch_pipeline(BoundedPlan node,
                                                              const PipelineContext& ctx) {
  if (auto* scan = std::get_if<FrameScanSource>(&node.input)) {
    // A leaf is opened once here: its schema is the one a preflight would have read.
    auto source = MORVEL_TRY(open_batch_source(*scan, ctx));
    // The steps are read here before the next statement moves them into the operator.
    SchemaRef s = MORVEL_TRY(step_output_schema(source->schema(), node.steps));
    return std::unique_ptr<BatchSource>(std::make_unique<StreamingOperator>(
        std::move(node.steps), std::move(source), std::move(s), ctx.budget));
  }
  auto& c = std::get<BoundedPlan::Concat>(node.input);
  // Batches of the inputs carry K, whatever the concat's own steps make of them.
  SchemaRef k = MORVEL_TRY(concat_input_schema(c, ctx));
  if (c.schema && !schemas_equal(**c.schema, *k))
    return unexpected(schema_mismatch(
        "concat_schema_mismatch: declared schema differs from bounded preflight schema"));
  SchemaRef s = MORVEL_TRY(step_output_schema(k, node.steps));
  // `k` describes what the children emit and `s` what the operator delivers; they differ once a
  // projection sits above the concat.
  StreamingOperator::ConcatState state{std::move(c.inputs), k, ctx, 0, nullptr};
  return std::unique_ptr<BatchSource>(std::make_unique<StreamingOperator>(
      std::move(node.steps), std::move(state), std::move(s), ctx.budget));
}

}  // namespace morvel::dataframe
