// LogicalPlan: the plan of a subquery that a typed expression owns. Typed expressions only move,
// copy and release it; those operations live out of line so that the plan's node tree stays
// private to the query planner.
#pragma once

#include <memory>
#include <string>

namespace morvel::sql {

struct LogicalPlan;

// Deep-copying owner of one LogicalPlan; never null once built.
class LogicalPlanBox {
 public:
  explicit LogicalPlanBox(LogicalPlan plan);
  LogicalPlanBox(const LogicalPlanBox& other);
  LogicalPlanBox& operator=(const LogicalPlanBox& other);
  LogicalPlanBox(LogicalPlanBox&&) noexcept;
  LogicalPlanBox& operator=(LogicalPlanBox&&) noexcept;
  ~LogicalPlanBox();

  const LogicalPlan& get() const { return *p_; }

 private:
  std::unique_ptr<LogicalPlan> p_;
};

// The plan's diagnostic text; part of the identity key of the expression that holds it.
std::string logical_plan_debug_text(const LogicalPlan& plan);

}  // namespace morvel::sql
