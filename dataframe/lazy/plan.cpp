// Plan node kinds, known schemas, the lazy concatenation and the node builders.
#include "dataframe/lazy/plan.h"

#include <fmt/format.h>

#include "common/overload.h"

namespace morvel::dataframe {

// LazyPlan holds itself through Box<LazyPlan> and std::vector<LazyPlan>, so its copy and move
// members are only declared in the header and are defined here, where the type is complete.
MORVEL_DEFINE_COPY_AND_MOVE(LazyPlan);

// The text is looked up by the variant's index, so kKinds must list its sixteen names in exactly
// the order of the Node alternatives: a Filter has index 5 and gives "filter". A node kind added
// or moved in Node needs the same change here, because nothing ties the two lists together.
std::string_view LazyPlan::kind_text() const {
  static constexpr std::string_view kKinds[] = {
      "dataframe_scan", "csv_scan",   "parquet_scan", "concat", "projection", "filter",
      "aggregate",      "join",       "sort",         "slice",  "unique",     "fill_null",
      "drop_nulls",     "null_count", "explode",      "implode"};
  return kKinds[node.index()];
}

// Recurses through the nodes that keep their input's columns until it reaches an in-memory scan or
// a concat. The generic last handler takes every kind without its own overload, such as file
// scans, projections, aggregates and joins, and answers none. A new node kind therefore compiles
// without being named here and counts as unknown.
std::optional<SchemaRef> LazyPlan::known_schema() const {
  return std::visit(
      Overload{
          [](const DataFrameScan& s) -> std::optional<SchemaRef> { return s.frame.schema; },
          [](const Concat& c) { return c.schema; },
          [](const Filter& f) { return f.input->known_schema(); },
          [](const Sort& s) { return s.input->known_schema(); },
          [](const Slice& s) { return s.input->known_schema(); },
          [](const Unique& u) { return u.input->known_schema(); },
          [](const FillNull& f) { return f.input->known_schema(); },
          [](const DropNulls& d) { return d.input->known_schema(); },
          [](const auto&) -> std::optional<SchemaRef> { return std::nullopt; },
      },
      node);
}

LazyPlan LazyPlan::filter(LazyPlan input, FrameExpr predicate) {
  return {Filter{std::move(input), std::move(predicate)}};
}

// Schemas are gathered before `inputs` is moved into the node. If every schema is known, each is
// compared with input 0 and the common one is stored; otherwise just the known ones are compared
// and the Concat stores none.
DfResult<LazyFrame> LazyFrame::concat(std::vector<LazyPlan> inputs) {
  std::vector<std::optional<SchemaRef>> known;
  known.reserve(inputs.size());
  bool all_known = true;
  for (const LazyPlan& p : inputs) {
    known.push_back(p.known_schema());
    all_known = all_known && known.back().has_value();
  }
  // With known schemas {none, A, none, B}, input 1 becomes the reference and the error names input
  // 3. The inputs without a schema pass unchecked here.
  if (!all_known) {
    const SchemaRef* reference = nullptr;
    for (size_t i = 0; i < known.size(); ++i) {
      if (!known[i]) continue;
      if (reference == nullptr) {
        reference = &*known[i];
      } else if (!schemas_equal(*reference, *known[i])) {
        return unexpected(schema_mismatch(fmt::format(
            "concat_schema_mismatch: known input {} differs from another known input", i)));
      }
    }
    if (inputs.size() < 2)
      return unexpected(invalid_operation("concat requires at least two inputs"));
    return LazyFrame{LazyPlan{LazyPlan::Concat{std::move(inputs), std::nullopt}}};
  }
  // An empty `inputs` leaves all_known true and arrives here, so this test has to come before
  // known[0] is read.
  if (inputs.size() < 2)
    return unexpected(invalid_operation("concat requires at least two inputs"));
  for (size_t i = 1; i < known.size(); ++i) {
    if (!schemas_equal(*known[0], *known[i]))
      return unexpected(
          schema_mismatch(fmt::format("concat_schema_mismatch: input 0 != input {}", i)));
  }
  SchemaRef schema = *known[0];
  return LazyFrame{LazyPlan{LazyPlan::Concat{std::move(inputs), std::move(schema)}}};
}

LazyPlan scan_frame(DataFrame frame) { return {LazyPlan::DataFrameScan{std::move(frame)}}; }
// The two empty members are the projection and the predicate: a new scan asks for all columns and
// all rows until the optimiser narrows it.
LazyPlan scan_csv(std::string path) { return {LazyPlan::CsvScan{std::move(path), {}, {}}}; }
LazyPlan scan_parquet(std::string path) { return {LazyPlan::ParquetScan{std::move(path), {}, {}}}; }
LazyPlan select(LazyPlan input, std::vector<FrameExpr> exprs) {
  return {LazyPlan::Projection{std::move(input), std::move(exprs), false}};
}
LazyPlan with_columns(LazyPlan input, std::vector<FrameExpr> exprs) {
  return {LazyPlan::Projection{std::move(input), std::move(exprs), true}};
}
LazyPlan slice(LazyPlan input, uint64_t offset, uint64_t length, bool from_end) {
  return {LazyPlan::Slice{std::move(input), offset, length, from_end}};
}
LazyPlan drop_nulls(LazyPlan input, std::optional<std::vector<std::string>> subset) {
  return {LazyPlan::DropNulls{std::move(input), std::move(subset)}};
}

}  // namespace morvel::dataframe
