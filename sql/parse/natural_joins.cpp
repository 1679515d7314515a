// The NATURAL-marker walk. Parts are visited in the order the parser's grammar writes them, so
// the joins are met in the order of their JOIN words; where the grammar lets two clauses come
// in either order (LIMIT and OFFSET) or keeps apart what the text interleaves (columns and
// table constraints), the parts are taken by the start of their spans.
#include "sql/parse/natural_joins.h"

#include <algorithm>
#include <string>

#include "common/overload.h"
#include "sql/ast/expr_children.h"

namespace morvel::sql {

namespace {

using namespace ast;

bool before(const Location& a, const Location& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Hands the markers out one by one while walking the tree, so visiting order is the whole
// contract: a part visited too early would take a marker that belongs to another join. It keeps a
// reference to the marker list, which must outlive the walk.
class NaturalWalk {
 public:
  explicit NaturalWalk(const std::vector<NaturalMarker>& markers) : markers_(markers) {}

  uint64_t used() const { return used_; }
  // Once every marker has its join, the rest of the tree can change nothing.
  bool all_used() const { return next_ == markers_.size(); }

  // Statement kinds without a branch of their own fall to the last, empty one, so their joins get
  // no marker. A new kind that can hold a query needs a branch here.
  void statement(Statement& s) {
    if (all_used()) return;
    std::visit(Overload{
                   [&](StatementKind::Explain& e) { boxed_statement(e.statement); },
                   [&](CreateTable& t) { create_table(t); },
                   [&](CreateView& v) { boxed_statement(v.query); },
                   [&](AlterTable& t) { alter_table(t); },
                   [&](CreateContinuousAggregate& c) {
                     if (c.query) select(*c.query);
                   },
                   [&](Select& q) { select(q); },
                   [&](Values& q) { values(q); },
                   [&](Insert& i) { insert(i); },
                   [&](Update& u) { update(u); },
                   [&](Delete& d) { del(d); },
                   [&](Merge& m) { merge(m); },
                   [&](CopyStatement& c) {
                     if (auto* q = std::get_if<CopySource::Query>(&c.source.value)) body(q->query);
                   },
                   [](auto&) {},
               },
               s.kind.value);
  }

 private:
  // An empty box is skipped.
  void boxed_statement(Box<Statement>& s) {
    if (s) statement(*s);
  }

  void body(Box<QueryBody>& q) {
    if (all_used()) return;
    if (!q) return;
    std::visit(Overload{[&](Select& s) { select(s); }, [&](Values& v) { values(v); }}, q->value);
  }

  // Runs before the rest of the query because the WITH clause stands in front of it; the
  // expressions in its body come later in the text.
  void with(Box<WithClause>& w) {
    if (!w) return;
    for (CommonTableExpr& cte : w->ctes) body(cte.query);
  }

  // Follows the written clause order. In SELECT (SELECT 1 FROM a NATURAL JOIN b) FROM c JOIN d,
  // the join inside the projection takes marker 0 and the outer one marker 1; walking FROM first
  // would swap them.
  void select(Select& s) {
    if (all_used()) return;
    with(s.with);
    exprs(s.distinct_on);
    select_items(s.projection);
    for (FromItem& f : s.from) from(f);
    opt(s.selection);
    if (s.group_by) {
      for (GroupByItem& g : *s.group_by) group_item(g);
    }
    opt(s.having);
    for (NamedWindow& w : s.windows) window(w.spec);
    opt(s.qualify);
    tail(s.set_operations, s.order_by, s.limit, s.offset);
  }

  // The expressions of GroupByItem::expressions, in its order, reached for writing.
  void group_item(GroupByItem& g) {
    std::visit(Overload{
                   [&](GroupByItem::Expr& e) { expr(e.expr); },
                   [&](GroupByItem::Rollup& r) { exprs(r.exprs); },
                   [&](GroupByItem::Cube& c) { exprs(c.exprs); },
                   [&](GroupByItem::GroupingSets& g) {
                     for (auto& set : g.sets) exprs(set);
                   },
               },
               g.value);
  }

  void values(Values& v) {
    if (all_used()) return;
    with(v.with);
    for (auto& row : v.rows) exprs(row);
    tail(v.set_operations, v.order_by, v.limit, v.offset);
  }

  void tail(std::vector<SetOperation>& ops, std::vector<OrderByExpr>& order, Box<Expr>& limit,
            Box<Expr>& offset) {
    // The right-hand queries of set operations stand before the ORDER BY and LIMIT that close the
    // whole query.
    for (SetOperation& op : ops) body(op.right);
    order_by(order);
    // Spans are compared only when both clauses exist; otherwise at most one of them is walked and
    // the order does not matter.
    if (limit && offset && before(offset->span.start, limit->span.start)) {
      expr(*offset);
      expr(*limit);
      return;
    }
    opt(limit);
    opt(offset);
  }

  void from(FromItem& f) {
    if (all_used()) return;
    std::visit(Overload{
                   [&](FromItem::Join& j) {
                     // The left side comes first because chained joins nest to the left: in a
                     // NATURAL JOIN b JOIN c, the inner join of a and b must take marker 0 before
                     // the outer join takes marker 1. Joins on the right side, and those in
                     // subqueries of the condition, follow this JOIN word, so they wait.
                     if (j.left) from(*j.left);
                     use_marker(j);
                     if (j.right) from(*j.right);
                     opt(j.condition);
                   },
                   [](FromItem::Table&) {},
                   [&](FromItem::Derived& d) { body(d.subquery); },
                   [&](FromItem::Function& fn) { exprs(fn.args); },
               },
               f.value);
  }

  void use_marker(FromItem::Join& j) {
    // Needed although from() tests all_used() on entry: walking the left side may have taken the
    // last marker since then.
    if (next_ == markers_.size()) return;
    const NaturalMarker& m = markers_[next_];
    // A marker fits only a join that agrees with it on being a cross join. On a mismatch the
    // marker stays and is offered to the next join; if none takes it, the final count falls short
    // and mark_natural_joins reports an error.
    if (m.cross != (j.join_type == JoinType::Cross)) return;
    // Only ever sets the flag; a join that is already natural stays so.
    j.natural = j.natural || m.natural;
    ++next_;
    ++used_;
  }

  void select_items(std::vector<SelectItem>& items) {
    for (SelectItem& item : items) {
      if (auto* e = std::get_if<SelectItem::Expr>(&item.value)) expr(e->expr);
    }
  }

  void assignments(std::vector<Assignment>& list) {
    for (Assignment& a : list) expr(a.value);
  }

  void window(WindowSpec& w) {
    exprs(w.partition_by);
    order_by(w.order_by);
  }

  void order_by(std::vector<OrderByExpr>& list) {
    for (OrderByExpr& o : list) expr(o.expr);
  }

  void exprs(std::vector<Expr>& list) {
    for (Expr& e : list) expr(e);
  }

  void opt(Box<Expr>& e) {
    if (e) expr(*e);
  }

  // The children in the order their text stands, then a subquery's statement, which follows
  // the tested side of IN and quantified comparisons.
  void expr(Expr& e) {
    if (all_used()) return;
    // Recursion finishes each child, with any subquery inside it, before this expression's own
    // subquery is entered. The two options ask for the tested side and the OVER clause as well,
    // since joins can hide in subqueries there.
    for_each_child_expr(e, ExprChildScope{.tested_side = true, .over_clause = true},
                        [&](Expr& c) { expr(c); });
    if (Box<Statement>* q = subquery_of(e)) boxed_statement(*q);
  }

  // Column defaults and checks, and table checks, in the order their text stands.
  void create_table(CreateTable& t) {
    // Columns and table constraints are stored apart, so the expressions are gathered first and
    // sorted by place. For (a INT, CHECK (x), b INT DEFAULT y) they are gathered as y, x and
    // walked as x, y. The pointers lead into `t`, whose lists must not change size until the loop
    // ends.
    std::vector<std::pair<Location, Expr*>> parts;
    for (ColumnDef& c : t.columns) column_parts(c, parts);
    for (TableConstraint& c : t.constraints) {
      if (auto* check = std::get_if<TableConstraint::Check>(&c.value)) {
        parts.emplace_back(check->span.start, &check->expression);
      }
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return before(a.first, b.first); });
    for (auto& [at, e] : parts) expr(*e);
  }

  // Only collects and does not walk, so that create_table can sort the parts of all columns
  // together with the table checks.
  static void column_parts(ColumnDef& c, std::vector<std::pair<Location, Expr*>>& parts) {
    for (ColumnConstraint& k : c.constraints) {
      if (auto* d = std::get_if<ColumnConstraint::Default>(&k.value)) {
        parts.emplace_back(d->span.start, &d->value);
      } else if (auto* check = std::get_if<ColumnConstraint::Check>(&k.value)) {
        parts.emplace_back(check->span.start, &check->expression);
      }
    }
  }

  void alter_table(AlterTable& t) {
    if (auto* add = std::get_if<AlterTableAction::AddColumn>(&t.action.value)) {
      std::vector<std::pair<Location, Expr*>> parts;
      column_parts(add->column, parts);
      // A single column has no table constraints mixed in, so its parts are walked in list order
      // without sorting.
      for (auto& [at, e] : parts) expr(*e);
    } else if (auto* alter = std::get_if<AlterTableAction::AlterColumn>(&t.action.value)) {
      if (auto* d = std::get_if<AlterColumnAction::SetDefault>(&alter->action.value)) {
        opt(d->value);
      }
    }
  }

  void insert(Insert& i) {
    std::visit(Overload{
                   [&](InsertSource::Values& v) {
                     for (auto& row : v.values) exprs(row);
                   },
                   [&](InsertSource::Select& s) {
                     if (s.select) select(*s.select);
                   },
                   [&](InsertSource::Query& q) { body(q.query); },
               },
               i.source.value);
    // The conflict clause stands between the source and RETURNING, and its SET list before its
    // WHERE.
    if (i.on_conflict) {
      if (auto* u = std::get_if<OnConflictAction::DoUpdate>(&i.on_conflict->action.value)) {
        assignments(u->assignments);
        opt(u->selection);
      }
    }
    select_items(i.returning);
  }

  // SET is written before FROM, so subqueries in the assigned values take their markers ahead of
  // the joins in FROM.
  void update(Update& u) {
    assignments(u.assignments);
    for (FromItem& f : u.from) from(f);
    opt(u.selection);
    select_items(u.returning);
  }

  void del(Delete& d) {
    for (FromItem& f : d.using_items) from(f);
    opt(d.selection);
    select_items(d.returning);
  }

  void merge(Merge& m) {
    if (m.target) from(*m.target);
    if (m.source) from(*m.source);
    opt(m.on);
    // Each clause is finished, condition and then action, before the next one begins. Actions
    // other than update and insert are passed over.
    for (MergeClause& c : m.clauses) {
      opt(c.condition);
      std::visit(Overload{
                     [&](MergeAction::Update& u) { assignments(u.assignments); },
                     [&](MergeAction::Insert& i) { exprs(i.values); },
                     [](auto&) {},
                 },
                 c.action.value);
    }
    select_items(m.returning);
  }

  const std::vector<NaturalMarker>& markers_;
  // Index of the next marker to hand out. It moves together with used_, so the two stay equal.
  size_t next_ = 0;
  uint64_t used_ = 0;
};

}  // namespace

// One walk serves all statements, so the marker position carries over from one to the next and
// they must come in text order. Joins are changed in place, and flags set before a failure remain
// set.
std::optional<ParserError> mark_natural_joins(std::vector<ast::Statement>& statements,
                                              const std::vector<NaturalMarker>& markers) {
  if (markers.empty()) return std::nullopt;  // nothing to hand out; the tree is not walked
  NaturalWalk walk(markers);
  for (ast::Statement& s : statements) walk.statement(s);
  // Success means that every marker found a join. With three markers and two taken, the error
  // expects "3 NATURAL join markers, one per join" and finds "2 joins in the AST"; it concerns the
  // whole input, so its place is {0, 0}.
  if (walk.used() == markers.size()) return std::nullopt;
  return ParserError::UnexpectedToken{
      {0, 0},
      std::to_string(markers.size()) + " NATURAL join markers, one per join",
      std::to_string(walk.used()) + " joins in the AST"};
}

}  // namespace morvel::sql
