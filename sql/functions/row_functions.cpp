// The internal functions through which the type checker writes row-value comparisons, row IN,
// BETWEEN and IS DISTINCT FROM, and the truth tests: "<head>:<width>[:<negated>]" or
// "<head>:<negated>", over the rows' values concatenated.
#include <array>
#include <charconv>
#include <string>

#include "sql/functions/comparison.h"
#include "sql/functions/evaluation_errors.h"

namespace morvel::sql {
namespace row_functions {
namespace {

using VK = SqlValueKind;

// The order carries meaning in three places: each value is the index of its name in kHeads, the
// first six values index kOps in evaluate_internal_function, and the truth tests come last so that
// one >= comparison recognises them. A new head must keep all three in step.
enum class Head : uint8_t {
  RowEq,
  RowNeq,
  RowLt,
  RowLtEq,
  RowGt,
  RowGtEq,
  RowIn,
  RowBetween,
  RowDistinct,
  TruthTrue,
  TruthFalse,
  TruthUnknown,
};

constexpr std::array<std::string_view, 12> kHeads = {
    "__morvel_row_eq",     "__morvel_row_neq",     "__morvel_row_lt",
    "__morvel_row_lteq",   "__morvel_row_gt",      "__morvel_row_gteq",
    "__morvel_row_in",     "__morvel_row_between", "__morvel_row_distinct",
    "__morvel_truth_true", "__morvel_truth_false", "__morvel_truth_unknown"};

// Looks only at the part before the first colon, or at the whole name if there is none:
// "__morvel_row_in:2:1" gives RowIn.
std::optional<Head> head_of(std::string_view name) {
  const std::string_view head = name.substr(0, name.find(':'));
  for (size_t i = 0; i < kHeads.size(); ++i) {
    if (kHeads[i] == head) return static_cast<Head>(i);
  }
  return std::nullopt;
}

// Positive decimal, an optional leading "+".
std::optional<size_t> parse_width(std::string_view f) {
  // std::from_chars doesn't accept a plus sign, so one is removed first; "+2" gives 2, while "++2"
  // fails.
  if (!f.empty() && f[0] == '+') f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  size_t w = 0;
  const auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), w);
  // The end check refuses trailing text such as "2x", and `ec` reports overflow. Zero must not get
  // through, since row IN divides by the width.
  if (ec != std::errc() || p != f.data() + f.size() || w == 0) return std::nullopt;
  return w;
}

std::optional<bool> parse_flag(std::string_view f) {
  if (f == "0") return false;
  if (f == "1") return true;
  return std::nullopt;
}

ExecutorError not_boolean(const SqlValue& v) {
  return type_mismatch("Boolean", std::string(v.type_name()));
}

// NULL, TRUE or FALSE of one position's equality.
Result<SqlValue, ExecutorError> equal_at(const SqlValue& a, const SqlValue& b) {
  SqlValue r = MORVEL_TRY(evaluate_comparison(a, b, CompareOp::Eq));
  // After this check callers may read any non-null result as a Boolean.
  if (!r.is_null() && r.kind() != VK::Boolean) return unexpected(not_boolean(r));
  return r;
}

// Row comparison of l[0..w) with r[0..w) under `op`.
Result<SqlValue, ExecutorError> compare_rows(std::span<const SqlValue> l,
                                             std::span<const SqlValue> r, CompareOp op) {
  // The width is taken from `l` alone, so `r` must have at least as many values.
  const size_t w = l.size();
  if (op == CompareOp::Eq || op == CompareOp::Neq) {
    bool saw_null = false;
    for (size_t i = 0; i < w; ++i) {
      SqlValue t = MORVEL_TRY(equal_at(l[i], r[i]));
      if (t.is_null()) {
        // A NULL doesn't end the scan, because a later unequal pair still decides: (1, NULL, 3) =
        // (1, 2, 4) is FALSE and its <> is TRUE, but (1, NULL) = (1, 2) is NULL.
        saw_null = true;
      } else if (!t.get<VK::Boolean>()) {
        return SqlValue::boolean(op == CompareOp::Neq);
      }
    }
    if (saw_null) return SqlValue::null();
    return SqlValue::boolean(op == CompareOp::Eq);
  }
  // Ordering is lexicographic: the first unequal position decides and later ones are not
  // evaluated. (1, 5) < (1, 7) passes over the equal 1s and returns 5 < 7. A NULL met before that
  // point makes the result NULL.
  for (size_t i = 0; i < w; ++i) {
    SqlValue t = MORVEL_TRY(equal_at(l[i], r[i]));
    if (t.is_null()) return SqlValue::null();
    if (!t.get<VK::Boolean>()) return evaluate_comparison(l[i], r[i], op);
  }
  // All positions were equal, which satisfies only the operators that include equality.
  return SqlValue::boolean(op == CompareOp::LtEq || op == CompareOp::GtEq);
}

SqlValue negate_bool(const SqlValue& v, bool negated) {
  // NOT of NULL stays NULL.
  if (!negated || v.is_null()) return v;
  return SqlValue::boolean(!v.get<VK::Boolean>());
}

}  // namespace
}  // namespace row_functions

// Checks only the head, so a name with a malformed width or flag is accepted here and fails on
// evaluation.
bool is_internal_function_name(std::string_view name) {
  if (name.size() < 9 || name.substr(0, 9) != "__morvel_") return false;
  return row_functions::head_of(name).has_value();
}

Result<SqlValue, ExecutorError> evaluate_internal_function(std::string_view name,
                                                           std::span<SqlValue> args) {
  using namespace row_functions;
  const auto head = head_of(name);
  if (!head) return unexpected(unsupported_function(std::string(name)));
  const size_t colon = name.find(':');
  std::string_view fields =
      colon == std::string_view::npos ? std::string_view() : name.substr(colon + 1);
  // "__morvel_row_in:2:1" has the fields "2:1", giving `first` "2" and `second` "1". `second`
  // keeps any further colon, so in "2:1:0" it is "1:0", which parse_flag refuses.
  const std::string_view first = fields.substr(0, fields.find(':'));
  const bool has_second = fields.find(':') != std::string_view::npos;
  const std::string_view second = has_second ? fields.substr(fields.find(':') + 1) : "";

  // Truth tests carry a flag and no width, so the whole of `fields` must be "0" or "1".
  if (*head >= Head::TruthTrue) {
    const std::string head_text(kHeads[static_cast<size_t>(*head)]);
    const auto negated = colon == std::string_view::npos ? std::nullopt : parse_flag(fields);
    if (args.size() != 1 || !negated) return unexpected(unsupported_function(head_text));
    const SqlValue& v = args[0];
    if (!v.is_null() && v.kind() != VK::Boolean) return unexpected(not_boolean(v));
    bool r;
    if (*head == Head::TruthUnknown) {
      r = v.is_null();
    } else {
      // The result is never NULL. For a NULL argument under "__morvel_truth_true:1", `r` is false
      // and false != true returns TRUE, as IS NOT TRUE requires.
      r = !v.is_null() && v.get<VK::Boolean>() == (*head == Head::TruthTrue);
    }
    return SqlValue::boolean(r != *negated);
  }

  const auto width = colon == std::string_view::npos ? std::nullopt : parse_width(first);
  if (!width) return unexpected(unsupported_function(std::string(name)));
  const size_t w = *width;
  std::optional<bool> negated;
  // Only these three heads have a flag, and their cases below dereference `negated`, relying on
  // this check. For the plain comparisons it stays empty.
  if (*head == Head::RowIn || *head == Head::RowBetween || *head == Head::RowDistinct) {
    negated = has_second ? parse_flag(second) : std::nullopt;
    if (!negated) return unexpected(unsupported_function(std::string(name)));
  }
  const std::span<const SqlValue> a(args.data(), args.size());

  switch (*head) {
    case Head::RowEq:
    case Head::RowNeq:
    case Head::RowLt:
    case Head::RowLtEq:
    case Head::RowGt:
    case Head::RowGtEq: {
      if (args.size() != 2 * w) return unexpected(unsupported_function("row comparison"));
      static constexpr CompareOp kOps[] = {CompareOp::Eq,   CompareOp::Neq, CompareOp::Lt,
                                           CompareOp::LtEq, CompareOp::Gt,  CompareOp::GtEq};
      return compare_rows(a.subspan(0, w), a.subspan(w, w), kOps[static_cast<size_t>(*head)]);
    }
    case Head::RowIn: {
      // The first `w` values are the row sought and each further group of `w` is a candidate: with
      // width 2, six values hold two candidates and five are refused. The size test must come
      // first because the unsigned subtraction would wrap.
      if (args.size() < w || (args.size() - w) % w != 0) {
        return unexpected(unsupported_function("row IN"));
      }
      bool saw_null = false;
      for (size_t at = w; at < args.size(); at += w) {
        SqlValue t = MORVEL_TRY(compare_rows(a.subspan(0, w), a.subspan(at, w), CompareOp::Eq));
        if (t.is_null()) {
          saw_null = true;
        } else if (t.get<VK::Boolean>()) {
          // A match settles the answer even after a NULL: 1 IN (NULL, 1) is TRUE, but 1 IN (NULL,
          // 2) is NULL, and so is its NOT IN.
          return SqlValue::boolean(!*negated);
        }
      }
      if (saw_null) return SqlValue::null();
      // Also reached with no candidates, where IN gives FALSE and NOT IN gives TRUE.
      return SqlValue::boolean(*negated);
    }
    case Head::RowBetween: {
      if (args.size() != 3 * w) return unexpected(unsupported_function("row BETWEEN"));
      // The values are the tested row, the lower bound and the upper bound. Both comparisons run
      // before they are combined, so an error from the upper one surfaces even if the lower is
      // already FALSE.
      SqlValue t1 = MORVEL_TRY(compare_rows(a.subspan(0, w), a.subspan(w, w), CompareOp::GtEq));
      SqlValue t2 = MORVEL_TRY(compare_rows(a.subspan(0, w), a.subspan(2 * w, w), CompareOp::LtEq));
      // Three-valued AND.
      SqlValue t;
      // FALSE outweighs NULL: 5 BETWEEN NULL AND 3 is FALSE, so its negation is TRUE rather than
      // NULL.
      if ((!t1.is_null() && !t1.get<VK::Boolean>()) || (!t2.is_null() && !t2.get<VK::Boolean>())) {
        t = SqlValue::boolean(false);
      } else if (t1.is_null() || t2.is_null()) {
        t = SqlValue::null();
      } else {
        t = SqlValue::boolean(true);
      }
      return negate_bool(t, *negated);
    }
    case Head::RowDistinct: {
      if (args.size() != 2 * w) return unexpected(unsupported_function("IS DISTINCT FROM"));
      bool distinct = false;
      for (size_t i = 0; i < w && !distinct; ++i) {
        const SqlValue& x = a[i];
        const SqlValue& y = a[w + i];
        // Two NULLs count as the same value here, so they are settled before evaluate_comparison
        // is asked.
        if (x.is_null() && y.is_null()) continue;
        if (x.is_null() || y.is_null()) {
          distinct = true;
          break;
        }
        SqlValue t = MORVEL_TRY(evaluate_comparison(x, y, CompareOp::Eq));
        if (t.kind() != VK::Boolean) return unexpected(not_boolean(t));
        if (!t.get<VK::Boolean>()) distinct = true;
      }
      // (1, NULL) against (1, NULL) leaves `distinct` false, which flag 1, IS NOT DISTINCT FROM,
      // turns into TRUE.
      return SqlValue::boolean(distinct != *negated);
    }
    // The truth tests have already returned above, so the row heads are all handled by the cases.
    default:
      return unexpected(unsupported_function(std::string(name)));
  }
}

}  // namespace morvel::sql
