// LogicalPlanBox: the owner of one heap-held LogicalPlan node. Typed expressions hold their
// subquery plans through it and plan nodes hold their children through it. The plan itself is
// the planner's (sql/planner/logical_plan.h); this level only declares it, and the box's
// operations and the plan's text are defined there.
#pragma once

#include <memory>
#include <string>

namespace morvel {
class DebugWriter;
}

namespace morvel::sql {

struct LogicalPlan;

// Deep-copying owner of one LogicalPlan. Null only when default-built or moved from; a field
// that a plan documents as optional uses null for "absent". Copies copy the whole subtree.
class LogicalPlanBox {
 public:
  LogicalPlanBox() noexcept;
  explicit LogicalPlanBox(LogicalPlan plan);
  LogicalPlanBox(const LogicalPlanBox& other);
  LogicalPlanBox& operator=(const LogicalPlanBox& other);
  LogicalPlanBox(LogicalPlanBox&&) noexcept;
  LogicalPlanBox& operator=(LogicalPlanBox&&) noexcept;
  ~LogicalPlanBox();

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  // The plan; the box must not be null.
  const LogicalPlan& get() const { return *p_; }
  LogicalPlan& get_mut() { return *p_; }
  const LogicalPlan& operator*() const { return *p_; }
  const LogicalPlan* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<LogicalPlan> p_;
};

// The plan's diagnostic text (compact or alternate, as the writer's form): a boxed plan prints
// as the plan itself, a null box as None. Part of the identity key of an expression holding it.
void write_debug(DebugWriter& w, const LogicalPlanBox& plan);
// The compact text of the whole plan.
std::string logical_plan_debug_text(const LogicalPlan& plan);

}  // namespace morvel::sql
