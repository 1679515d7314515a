// Diagnostic text of the logical plan: every variant by its name with every field in
// declaration order, the three sequence variants as Name(statement record).
#include "common/overload.h"
#include "sql/ast/debug_text.h"
#include "sql/catalog/catalog_metadata_text.h"
#include "sql/catalog/stored_tree_text.h"
#include "sql/planner/logical_plan.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

// Field writers of one record.
class PlanFields {
 public:
  // Opens the record that the destructor closes. The handlers below build a temporary and chain
  // calls on it, so the record stays open until the end of the full expression and closes after
  // its last field, with no explicit close.
  PlanFields(DebugWriter& w, std::string_view name) : w_(w), g_(w.record(name)) {}
  ~PlanFields() { w_.close(g_); }
  // Not copyable, because a second object holding the same group would close the record twice.
  PlanFields(const PlanFields&) = delete;
  PlanFields& operator=(const PlanFields&) = delete;

  // Writes the field name, then the value through the write_debug overload picked by its static
  // type; a child plan thus recurses through the LogicalPlanBox overload. Returning *this allows
  // the chain, and the order of the calls is the order of the fields in the text.
  template <class T>
  PlanFields& operator()(std::string_view name, const T& v) {
    w_.field(g_, name);
    write_debug(w_, v);
    return *this;
  }
  // An optional typed expression.
  PlanFields& opt(std::string_view name, const TypedExprBox& e) {
    w_.field(g_, name);
    // The box is dereferenced inside the callback, not while the arguments are built, so handing
    // over an empty box does not itself touch a missing expression.
    w_.optional(static_cast<bool>(e), [&] { write_debug(w_, *e); });
    return *this;
  }
  // An optional child plan.
  PlanFields& opt(std::string_view name, const LogicalPlanBox& p) {
    w_.field(g_, name);
    // A child written here goes through optional(), while one given to operator() is written
    // directly by the LogicalPlanBox overload, so moving a field from one form to the other takes
    // a different writer path.
    w_.optional(static_cast<bool>(p), [&] { write_debug(w_, p.get()); });
    return *this;
  }
  // Table metadata needs the stored-tree writer as a third argument, which operator() does not
  // pass, hence a method of its own.
  PlanFields& table(std::string_view name, const TableMetadata& t) {
    w_.field(g_, name);
    write_debug(w_, t, ast::stored_tree_text());
    return *this;
  }
  // For values that need more than one write_debug call, such as a schema list. The callback runs
  // at once, before the next field is opened, so it may capture locals by reference; it has to
  // write the field's value itself.
  template <class F>
  PlanFields& custom(std::string_view name, F&& write) {
    w_.field(g_, name);
    write();
    return *this;
  }

 private:
  DebugWriter& w_;
  DebugWriter::Group g_;
};

// Keeps the vector's order; an empty vector still opens and closes a list.
void write_schema(DebugWriter& w, const std::vector<ColumnMetadata>& columns) {
  DebugWriter::Group g = w.list();
  for (const ColumnMetadata& c : columns) {
    w.item(g);
    write_debug(w, c, ast::stored_tree_text());
  }
  w.close(g);
}

}  // namespace

using ast::write_debug;

void write_debug(DebugWriter& w, const LogicalPlanBox& plan) {
  // An empty box ends here, before plan.get() is reached, so a node with an unset child can still
  // be printed.
  if (!plan) return w.none();
  write_debug(w, plan.get());
}

void write_debug(DebugWriter& w, const LogicalPlan& plan) {
  using P = LogicalPlan;
  const std::string_view name = plan_kind_name(plan);
  // Returns a callback that refers to the given vector rather than copying it. The vector must
  // live until custom() has run the callback, as the fields of the visited node do.
  auto schema = [&](const std::vector<ColumnMetadata>& s) {
    return [&w, &s] { write_schema(w, s); };
  };
  // The handlers name exact node types and there is no catch-all, so a new alternative in the
  // variant does not compile until it gets a handler here. Child plans recurse through
  // write_debug, so call depth grows with the depth of the plan.
  std::visit(
      Overload{
          [&](const P::Explain& n) {
            PlanFields(w, name)("analyze", n.analyze)("format", n.format)("input", n.input);
          },
          [&](const P::Pragma& n) { PlanFields(w, name)("name", n.name)("value", n.value); },
          [&](const P::Scan& n) {
            PlanFields(w, name)("table", n.table)("projection", n.projection);
          },
          [&](const P::Values& n) {
            PlanFields(w, name)("rows", n.rows).custom("schema", schema(n.schema));
          },
          [&](const P::Filter& n) {
            PlanFields(w, name)("input", n.input)("predicate", n.predicate);
          },
          [&](const P::Project& n) {
            PlanFields(w, name)("input", n.input)("projection", n.projection);
          },
          [&](const P::Join& n) {
            // The label `using` stands for using_columns. The join_order that rewrite_joins sets
            // is not written, so two plans that differ only in it give the same text here.
            PlanFields(w, name)("left", n.left)("right", n.right)("join_type", n.join_type)
                .opt("condition", n.condition)("using", n.using_columns);
          },
          [&](const P::LateralJoin& n) {
            // right_schema is the same vector whose size plan_row_width adds for the right part of
            // a lateral join's row.
            PlanFields(w, name)("left", n.left)("right", n.right)("join_type", n.join_type)
                .opt("condition", n.condition)
                .custom("right_schema", schema(n.right_schema));
          },
          [&](const P::TableFunction& n) {
            PlanFields(w, name)("function", n.function)("args", n.args)
                .custom("schema", schema(n.schema));
          },
          [&](const P::Aggregate& n) {
            PlanFields(w, name)("input", n.input)("group_keys", n.group_keys)("aggregates",
                                                                              n.aggregates)
                .opt("having", n.having)("projection", n.projection)("grouping_sets",
                                                                     n.grouping_sets);
          },
          [&](const P::Window& n) { PlanFields(w, name)("input", n.input)("windows", n.windows); },
          [&](const P::SetOperation& n) {
            // The label `operator` stands for the member op, as a C++ keyword cannot name a
            // member.
            PlanFields(w, name)("left", n.left)("right", n.right)("operator", n.op)("all", n.all);
          },
          [&](const P::RecursiveCte& n) {
            // custom() returns the same PlanFields, so a plain field such as limits can follow the
            // schema.
            PlanFields(w, name)("name", n.name)("anchor", n.anchor)(
                "recursive_term", n.recursive_term)("union_all", n.union_all)
                .custom("schema", schema(n.schema))("limits", n.limits);
          },
          [&](const P::RecursiveReference& n) {
            PlanFields(w, name)("name", n.name).custom("schema", schema(n.schema));
          },
          [&](const P::Sort& n) { PlanFields(w, name)("input", n.input)("order_by", n.order_by); },
          [&](const P::DistinctOn& n) {
            PlanFields(w, name)("input", n.input)("key_count", n.key_count)("order_by", n.order_by);
          },
          [&](const P::Limit& n) {
            PlanFields(w, name)("input", n.input)("limit", n.limit)("offset", n.offset)("ties",
                                                                                        n.ties);
          },
          [&](const P::Insert& n) {
            PlanFields(w, name)("table", n.table)("columns", n.columns)("values", n.values)(
                "conflict", n.conflict)("returning", n.returning);
          },
          [&](const P::InsertSelect& n) {
            PlanFields(w, name)("table", n.table)("columns", n.columns)("source", n.source)(
                "conflict", n.conflict)("returning", n.returning);
          },
          [&](const P::Update& n) {
            PlanFields(w, name)("table", n.table)("assignments", n.assignments)
                .opt("filter", n.filter)("join_source", n.join_source)("returning", n.returning);
          },
          [&](const P::Delete& n) {
            PlanFields(w, name)("table", n.table)
                .opt("filter", n.filter)("join_source", n.join_source)("returning", n.returning);
          },
          [&](const P::Merge& n) {
            PlanFields(w, name)("target", n.target)("source", n.source)("on", n.on)("clauses",
                                                                                    n.clauses);
          },
          [&](const P::Copy& n) {
            PlanFields(w, name)("table", n.table)("path", n.path)("direction", n.direction)(
                "options", n.options)
                .opt("query", n.query);
          },
          [&](const P::CreateSequence& n) {
            // No PlanFields for the sequence statements: one_value() takes the content as a
            // callback, so there is no group to close afterwards.
            w.one_value(name, [&] { write_debug(w, n.statement); });
          },
          [&](const P::AlterSequence& n) {
            w.one_value(name, [&] { write_debug(w, n.statement); });
          },
          [&](const P::DropSequence& n) {
            w.one_value(name, [&] { write_debug(w, n.statement); });
          },
          [&](const P::CreateTable& n) {
            PlanFields(w, name)
                .table("table", n.table)("if_not_exists", n.if_not_exists)
                .custom("with_options", [&] {
                  // This list is opened and closed inside the callback, so it ends before the
                  // enclosing record does. Pairs come out in the container's own iteration order.
                  DebugWriter::Group g = w.list();
                  for (const auto& [key, value] : n.with_options) {
                    w.item(g);
                    write_debug_pair(w, key, value);
                  }
                  w.close(g);
                });
          },
          [&](const P::DropTable& n) {
            PlanFields(w, name)("name", n.name)("if_exists", n.if_exists);
          },
          [&](const P::CreateView& n) {
            PlanFields(w, name).table("table", n.table)("if_not_exists", n.if_not_exists);
          },
          [&](const P::DropView& n) {
            PlanFields(w, name)("name", n.name)("if_exists", n.if_exists);
          },
          [&](const P::AlterTable& n) {
            // The action is dereferenced without a test, so a plan printed here must have one set.
            PlanFields(w, name)("name", n.name)("if_exists", n.if_exists)("action", *n.action);
          },
          [&](const P::Truncate& n) { PlanFields(w, name)("name", n.name); },
          [&](const P::CreateIndex& n) {
            PlanFields(w, name)("index", n.index)("if_not_exists", n.if_not_exists);
          },
          [&](const P::DropIndex& n) {
            PlanFields(w, name)("name", n.name)("if_exists", n.if_exists);
          },
      },
      plan.value);
}

}  // namespace morvel::sql
