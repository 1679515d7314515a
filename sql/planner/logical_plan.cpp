#include "sql/planner/logical_plan.h"

#include <array>
#include <utility>

#include "common/overload.h"

namespace morvel::sql {

namespace {

// Calls f(box) for every child plan box the node owns (its inputs, both sides of a join or set
// operation, a recursive CTE's terms, an INSERT's source, a COPY's query).
template <class F>
void for_each_child_box(LogicalPlan& plan, F&& f) {
  using P = LogicalPlan;
  std::visit(Overload{
                 [&](P::Explain& n) { f(n.input); },
                 [&](P::Filter& n) { f(n.input); },
                 [&](P::Project& n) { f(n.input); },
                 [&](P::Join& n) {
                   f(n.left);
                   f(n.right);
                 },
                 [&](P::LateralJoin& n) {
                   f(n.left);
                   f(n.right);
                 },
                 [&](P::Aggregate& n) { f(n.input); },
                 [&](P::Window& n) { f(n.input); },
                 [&](P::SetOperation& n) {
                   f(n.left);
                   f(n.right);
                 },
                 [&](P::RecursiveCte& n) {
                   f(n.anchor);
                   f(n.recursive_term);
                 },
                 [&](P::Sort& n) { f(n.input); },
                 [&](P::DistinctOn& n) { f(n.input); },
                 [&](P::Limit& n) { f(n.input); },
                 [&](P::InsertSelect& n) { f(n.source); },
                 [&](P::Copy& n) { f(n.query); },
                 [](auto&) {},
             },
             plan.value);
}

}  // namespace

LogicalPlan::LogicalPlan() = default;
MORVEL_DEFINE_COPY_AND_MOVE(LogicalPlan);

LogicalPlanBox::LogicalPlanBox() noexcept = default;
LogicalPlanBox::LogicalPlanBox(LogicalPlan plan)
    : p_(std::make_unique<LogicalPlan>(std::move(plan))) {}
LogicalPlanBox::LogicalPlanBox(const LogicalPlanBox& other)
    : p_(other.p_ ? std::make_unique<LogicalPlan>(*other.p_) : nullptr) {}
LogicalPlanBox& LogicalPlanBox::operator=(const LogicalPlanBox& other) {
  if (this != &other) {
    LogicalPlanBox copy(other);
    std::swap(p_, copy.p_);
  }
  return *this;
}
LogicalPlanBox::LogicalPlanBox(LogicalPlanBox&&) noexcept = default;
LogicalPlanBox& LogicalPlanBox::operator=(LogicalPlanBox&& other) noexcept {
  if (this != &other) {
    LogicalPlanBox old(std::move(*this));
    p_ = std::move(other.p_);
  }
  return *this;
}

// A set-operation chain or a chain of pass-through nodes can be as long as the statement text
// allows; the tree is taken apart with an explicit stack, so releasing it never recurses per
// level. A chain of single children needs no stack at all.
LogicalPlanBox::~LogicalPlanBox() {
  std::unique_ptr<LogicalPlan> node = std::move(p_);
  std::vector<std::unique_ptr<LogicalPlan>> pending;
  while (node) {
    std::unique_ptr<LogicalPlan> next;
    for_each_child_box(*node, [&](LogicalPlanBox& child) {
      if (!child.p_) return;
      if (!next) {
        next = std::move(child.p_);
      } else {
        pending.push_back(std::move(child.p_));
      }
    });
    node = std::move(next);  // releases the emptied node
    if (!node && !pending.empty()) {
      node = std::move(pending.back());
      pending.pop_back();
    }
  }
}

namespace {

constexpr std::array<std::string_view, LogicalPlan::kKindCount> kPlanKindNames = {
    "Explain",       "Pragma",
    "Scan",          "Values",
    "Filter",        "Project",
    "Join",          "LateralJoin",
    "TableFunction", "Aggregate",
    "Window",        "SetOperation",
    "RecursiveCte",  "RecursiveReference",
    "Sort",          "DistinctOn",
    "Limit",         "Insert",
    "InsertSelect",  "Update",
    "Delete",        "Merge",
    "Copy",          "CreateSequence",
    "AlterSequence", "DropSequence",
    "CreateTable",   "DropTable",
    "CreateView",    "DropView",
    "AlterTable",    "Truncate",
    "CreateIndex",   "DropIndex"};
static_assert(std::variant_size_v<LogicalPlan::Value> == LogicalPlan::kKindCount);

// The single input of a node that passes rows through, or null.
const LogicalPlanBox* pass_through_input(const LogicalPlan& plan) {
  using P = LogicalPlan;
  switch (plan.kind()) {
    case P::Kind::Explain:
      return &plan.as<P::Explain>()->input;
    case P::Kind::Filter:
      return &plan.as<P::Filter>()->input;
    case P::Kind::Project:
      return &plan.as<P::Project>()->input;
    case P::Kind::Aggregate:
      return &plan.as<P::Aggregate>()->input;
    case P::Kind::Window:
      return &plan.as<P::Window>()->input;
    case P::Kind::Sort:
      return &plan.as<P::Sort>()->input;
    case P::Kind::DistinctOn:
      return &plan.as<P::DistinctOn>()->input;
    case P::Kind::Limit:
      return &plan.as<P::Limit>()->input;
    default:
      return nullptr;
  }
}

}  // namespace

std::string_view plan_kind_name(LogicalPlan::Kind kind) {
  return kPlanKindNames[static_cast<size_t>(kind)];
}

namespace {

// A node's table from the tables of the nodes it depends on (`names` holds them already).
std::optional<std::string_view> own_table_name(const LogicalPlan& node,
                                               const PlanTableNames& names) {
  using P = LogicalPlan;
  auto of = [&](const LogicalPlanBox& child) -> std::optional<std::string_view> {
    if (!child) return std::nullopt;
    auto it = names.find(&child.get());
    return it == names.end() ? std::nullopt : it->second;
  };
  if (const LogicalPlanBox* input = pass_through_input(node)) return of(*input);
  switch (node.kind()) {
    case P::Kind::Scan:
      return node.as<P::Scan>()->table;
    case P::Kind::SetOperation: {
      const P::SetOperation& s = *node.as<P::SetOperation>();
      std::optional<std::string_view> left = of(s.left);
      std::optional<std::string_view> right = of(s.right);
      if (left && right && *left == *right) return left;
      return std::nullopt;
    }
    case P::Kind::Insert:
      return node.as<P::Insert>()->table;
    case P::Kind::InsertSelect:
      return node.as<P::InsertSelect>()->table;
    case P::Kind::Update:
      return node.as<P::Update>()->table;
    case P::Kind::Delete:
      return node.as<P::Delete>()->table;
    case P::Kind::Merge:
      return node.as<P::Merge>()->target;
    case P::Kind::Copy: {
      const P::Copy& c = *node.as<P::Copy>();
      if (!c.table.empty()) return c.table;
      return of(c.query);
    }
    case P::Kind::CreateTable:
      return node.as<P::CreateTable>()->table.name;
    case P::Kind::CreateView:
      return node.as<P::CreateView>()->table.name;
    case P::Kind::DropTable:
      return node.as<P::DropTable>()->name;
    case P::Kind::DropView:
      return node.as<P::DropView>()->name;
    case P::Kind::AlterTable:
      return node.as<P::AlterTable>()->name;
    case P::Kind::Truncate:
      return node.as<P::Truncate>()->name;
    case P::Kind::CreateIndex:
      return node.as<P::CreateIndex>()->index.table;
    default:
      return std::nullopt;
  }
}

}  // namespace

PlanTableNames plan_table_names(const LogicalPlan& plan) {
  PlanTableNames names;
  // Post-order with an explicit stack: a node's name is computed after its children's.
  std::vector<std::pair<const LogicalPlan*, bool>> stack = {{&plan, false}};
  while (!stack.empty()) {
    auto [node, expanded] = stack.back();
    if (expanded) {
      stack.pop_back();
      names.emplace(node, own_table_name(*node, names));
      continue;
    }
    stack.back().second = true;
    for (const LogicalPlan* child : plan_children(*node)) stack.emplace_back(child, false);
    if (const auto* copy = node->as<LogicalPlan::Copy>(); copy != nullptr && copy->query) {
      stack.emplace_back(&copy->query.get(), false);
    }
  }
  return names;
}

std::optional<std::string_view> plan_table_name(const LogicalPlan& plan) {
  // Pass-through chains are walked by a loop; a set operation or a COPY's query, whose name
  // depends on a whole subtree, by the one-pass walk.
  const LogicalPlan* node = &plan;
  while (const LogicalPlanBox* input = pass_through_input(*node)) {
    if (!*input) return std::nullopt;
    node = &input->get();
  }
  if (node->kind() == LogicalPlan::Kind::SetOperation || node->kind() == LogicalPlan::Kind::Copy) {
    return plan_table_names(*node).at(node);
  }
  return own_table_name(*node, {});
}

std::vector<const LogicalPlan*> plan_children(const LogicalPlan& plan) {
  using P = LogicalPlan;
  std::vector<const LogicalPlan*> out;
  auto add = [&](const LogicalPlanBox& child) {
    if (child) out.push_back(&child.get());
  };
  if (const LogicalPlanBox* input = pass_through_input(plan)) {
    add(*input);
    return out;
  }
  switch (plan.kind()) {
    case P::Kind::Join:
      add(plan.as<P::Join>()->left);
      add(plan.as<P::Join>()->right);
      break;
    case P::Kind::LateralJoin:
      add(plan.as<P::LateralJoin>()->left);
      add(plan.as<P::LateralJoin>()->right);
      break;
    case P::Kind::SetOperation:
      add(plan.as<P::SetOperation>()->left);
      add(plan.as<P::SetOperation>()->right);
      break;
    case P::Kind::RecursiveCte:
      add(plan.as<P::RecursiveCte>()->anchor);
      add(plan.as<P::RecursiveCte>()->recursive_term);
      break;
    case P::Kind::InsertSelect:
      add(plan.as<P::InsertSelect>()->source);
      break;
    default:
      break;
  }
  return out;
}

std::string logical_plan_debug_text(const LogicalPlan& plan) { return debug_text(plan); }

std::string unsupported_query_plan_text(const LogicalPlan& plan) {
  std::string out = "unsupported query plan: ";
  {
    DebugWriter w(out);
    write_debug(w, plan);
  }
  return out;
}

}  // namespace morvel::sql
