#include "embedded/statement_cache.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "sql/ast/text_positions.h"
#include "sql/executor/dml/kept_targets.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/planner/inspect/knn_pattern.h"
#include "sql/planner/type_checker/type_checker.h"

namespace morvel::embedded {
namespace {

using sql::LogicalPlan;
using sql::TypedExpr;
using sql::TypedExprKind;
using sql::ast::BinaryOperator;
using sql::ast::Location;

// Longer keys are not kept: the text is then mostly literals that rarely repeat.
constexpr size_t kMaxKeyBytes = 8192;

enum class LiteralForm : uint8_t { Number, NegativeNumber, String, Vector, Whole };

// Digits of a 64-bit integer as the parser keeps them: no leading zero, at most 2**63 - 1.
bool kept_integer_digits(std::string_view d) {
  if (d.empty() || d.size() > 19 || (d.size() > 1 && d[0] == '0')) return false;
  return d.size() < 19 || d <= std::string_view("9223372036854775807");
}

// Digits "." digits that the parser's reply copies as written (any other decimal it rewrites
// from its value): no leading or trailing zero digit, at most 15 significant digits and at
// most six zeros after "0."; or a whole number of at most 15 digits followed by ".0", which
// the rewrite gives back unchanged.
bool kept_decimal_digits(std::string_view d, size_t point) {
  const std::string_view whole = d.substr(0, point);
  const std::string_view fraction = d.substr(point + 1);
  if (whole.empty() || fraction.empty() || (whole.size() > 1 && whole[0] == '0')) return false;
  if (fraction == "0") return whole.size() <= 15;
  if (fraction.back() == '0') return false;
  if (whole == "0") {
    const size_t zeros = fraction.find_first_not_of('0');
    return zeros <= 6 && fraction.size() - zeros <= 15;
  }
  return whole.size() + fraction.size() <= 15;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The elements of a vector as the binder writes it: "[" elements joined by ", " "]", each an
// optional minus, digits, ".", digits. One pass over the text; false at anything else.
template <class Fn>
bool for_each_vector_element(std::string_view lit, Fn&& fn) {
  if (lit.size() < 3 || lit.front() != '[' || lit.back() != ']') return false;
  const char* p = lit.data() + 1;
  const char* const end = lit.data() + lit.size() - 1;
  for (;;) {
    const char* const first = p;
    if (p != end && *p == '-') ++p;
    const char* const whole = p;
    while (p != end && is_digit(*p)) ++p;
    if (p == whole || p == end || *p != '.') return false;
    const char* const fraction = ++p;
    while (p != end && is_digit(*p)) ++p;
    if (p == fraction) return false;
    fn(std::string_view(first, static_cast<size_t>(p - first)));
    if (p == end) return true;
    if (end - p < 3 || p[0] != ',' || p[1] != ' ') return false;
    p += 2;
  }
}

size_t vector_elements(std::string_view lit) {
  size_t n = 0;
  return for_each_vector_element(lit, [&](std::string_view) { ++n; }) ? n : 0;
}

// The vector literal node's values for `lit`, as the parser reads its elements: the nearest
// double to each element's digits (the binder writes a double's shortest round-trip digits).
void vector_values_into(std::string_view lit, std::vector<double>& out) {
  out.clear();
  for_each_vector_element(lit, [&](std::string_view e) {
    double v = 0;
    std::from_chars(e.data(), e.data() + e.size(), v);
    out.push_back(v);
  });
}

// How a rendered literal enters the key. The binder renders numbers as optional minus, digits
// and an optional fraction, texts as one quoted run and vectors as a bracketed list of such
// numbers; those are keyed by their shape (a vector by its element count, its type's
// dimension) when the syntax tree holds them as read. Anything else (NULL, TRUE, DECIMAL,
// numbers the parser rewrites) is keyed by its whole text.
LiteralForm form_of(std::string_view lit) {
  if (!lit.empty() && lit.front() == '[') {
    return vector_elements(lit) > 0 ? LiteralForm::Vector : LiteralForm::Whole;
  }
  if (lit.size() >= 2 && lit.front() == '\'' && lit.back() == '\'') {
    // One quoted run: every apostrophe inside doubled.
    for (size_t i = 1; i + 1 < lit.size(); ++i) {
      if (lit[i] != '\'') continue;
      if (lit[i + 1] != '\'' || i + 2 == lit.size()) return LiteralForm::Whole;
      ++i;
    }
    return LiteralForm::String;
  }
  std::string_view digits = lit;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // Digits and at most one point, in one pass.
  size_t point = std::string_view::npos;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (is_digit(digits[i])) continue;
    if (digits[i] != '.' || point != std::string_view::npos) return LiteralForm::Whole;
    point = i;
  }
  const bool kept = point == std::string_view::npos ? kept_integer_digits(digits)
                                                    : kept_decimal_digits(digits, point);
  if (!kept) return LiteralForm::Whole;
  return negative ? LiteralForm::NegativeNumber : LiteralForm::Number;
}

std::string_view unsigned_digits(std::string_view lit, LiteralForm form) {
  return form == LiteralForm::NegativeNumber ? lit.substr(1) : lit;
}

// Scratch strings are written again at each run: their storage is reused only while it is
// not far larger than the text, or one long text would stay held for every short one after it.
constexpr size_t kKeptSlackBytes = 256;

bool fits_kept(const std::string& s, size_t size) {
  return s.capacity() <= std::max(2 * size, kKeptSlackBytes);
}

// `s` emptied, its storage given back where it is far larger than `size` bytes.
void clear_for(std::string& s, size_t size) {
  if (fits_kept(s, size)) {
    s.clear();
  } else {
    std::string().swap(s);
  }
}

void assign_kept(std::string& s, std::string_view text) {
  if (fits_kept(s, text.size())) {
    s.assign(text);
  } else {
    std::string(text).swap(s);
  }
}

// The literal node's text for a quoted run: the doubled apostrophes halved.
void unquote_into(std::string_view lit, std::string& out) {
  clear_for(out, lit.size());
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    out.push_back(lit[i]);
    if (lit[i] == '\'') ++i;
  }
}

std::string unquoted(std::string_view lit) {
  std::string out;
  out.reserve(lit.size());
  unquote_into(lit, out);
  return out;
}

// Every typed expression of the plan in one fixed order, with the node holding it (null for a
// value the plan node holds directly); false, having stopped, at a node kind the reuse does not
// cover. `fn(expr, parent)` returns false to stop.
template <class E, class Fn>
bool walk_expr(E& e, E* parent, Fn& fn) {
  if (!fn(e, parent)) return false;
  auto& kind = e.kind.value;
  if (std::holds_alternative<TypedExprKind::Literal>(kind) ||
      std::holds_alternative<TypedExprKind::ColumnRef>(kind)) {
    return true;
  }
  if (auto* b = std::get_if<TypedExprKind::BinaryOp>(&kind)) {
    switch (b->op) {
      case BinaryOperator::Eq:
      case BinaryOperator::Neq:
      case BinaryOperator::Lt:
      case BinaryOperator::Gt:
      case BinaryOperator::LtEq:
      case BinaryOperator::GtEq:
      case BinaryOperator::And:
      case BinaryOperator::Or:
        break;
      default:
        return false;
    }
    return walk_expr<E>(*b->left, &e, fn) && walk_expr<E>(*b->right, &e, fn);
  }
  if (auto* u = std::get_if<TypedExprKind::UnaryOp>(&kind)) {
    if (u->op == sql::ast::UnaryOperator::BitNot) return false;
    return walk_expr<E>(*u->operand, &e, fn);
  }
  if (auto* n = std::get_if<TypedExprKind::IsNull>(&kind)) return walk_expr<E>(*n->expr, &e, fn);
  if (auto* b = std::get_if<TypedExprKind::Between>(&kind)) {
    return walk_expr<E>(*b->expr, &e, fn) && walk_expr<E>(*b->low, &e, fn) &&
           walk_expr<E>(*b->high, &e, fn);
  }
  if (auto* in = std::get_if<TypedExprKind::InList>(&kind)) {
    if (!walk_expr<E>(*in->expr, &e, fn)) return false;
    for (auto& item : in->list) {
      if (!walk_expr<E>(item, &e, fn)) return false;
    }
    return true;
  }
  return false;
}

template <class P, class Fn>
bool walk_projection(P& projection, Fn& fn) {
  using E = std::conditional_t<std::is_const_v<P>, const TypedExpr, TypedExpr>;
  auto* columns = std::get_if<sql::Projection::Columns>(&projection.value);
  if (columns == nullptr) return true;
  for (auto& c : columns->columns) {
    if (!walk_expr<E>(c.expr, nullptr, fn)) return false;
  }
  return true;
}

template <class Plan, class Fn>
bool walk_plan(Plan& plan, Fn& fn) {
  constexpr bool kConst = std::is_const_v<Plan>;
  using E = std::conditional_t<kConst, const TypedExpr, TypedExpr>;
  auto child = [](auto& box) -> Plan& {
    if constexpr (kConst) {
      return box.get();
    } else {
      return box.get_mut();
    }
  };
  if (auto* scan = plan.template as<LogicalPlan::Scan>())
    return walk_projection(scan->projection, fn);
  if (auto* filter = plan.template as<LogicalPlan::Filter>()) {
    return walk_plan(child(filter->input), fn) && walk_expr<E>(filter->predicate, nullptr, fn);
  }
  if (auto* project = plan.template as<LogicalPlan::Project>()) {
    return walk_plan(child(project->input), fn) && walk_projection(project->projection, fn);
  }
  if (auto* limit = plan.template as<LogicalPlan::Limit>()) {
    // Only a nearest-neighbour query, whose sort key reads its query vector as a value.
    if (!sql::detect_knn_pattern(std::as_const(plan))) return false;
    auto& sort = *child(limit->input).template as<LogicalPlan::Sort>();
    E& key = sort.order_by[0].expr;
    auto& call = *key.template as<TypedExprKind::FunctionCall>();
    if (call.distinct || call.star || call.filter || !call.order_by.empty()) return false;
    if (!walk_plan(child(sort.input), fn) || !fn(key, nullptr)) return false;
    for (auto& arg : call.args) {
      if (!fn(arg, &key)) return false;
    }
    return true;
  }
  if (auto* insert = plan.template as<LogicalPlan::Insert>()) {
    if (insert->conflict || insert->returning) return false;
    for (auto& row : insert->values) {
      for (auto& value : row) {
        if (!walk_expr<E>(value, nullptr, fn)) return false;
      }
    }
    return true;
  }
  if (auto* update = plan.template as<LogicalPlan::Update>()) {
    if (update->join_source || update->returning) return false;
    for (auto& a : update->assignments) {
      if (!walk_expr<E>(a.value, nullptr, fn)) return false;
    }
    return !update->filter || walk_expr<E>(*update->filter, nullptr, fn);
  }
  if (auto* del = plan.template as<LogicalPlan::Delete>()) {
    if (del->join_source || del->returning) return false;
    return !del->filter || walk_expr<E>(*del->filter, nullptr, fn);
  }
  return false;
}

// A node a slot's ordinal counts: a literal or a vector literal.
bool is_literal_node(const TypedExpr& e) {
  return e.as<TypedExprKind::Literal>() != nullptr ||
         e.as<TypedExprKind::VectorLiteral>() != nullptr;
}

// Calls `visit(node, ordinal)` for each literal node of `plan` in walk order, the ordinals the
// slots count; false where walk_plan gives false.
template <class Plan, class Visit>
bool walk_literal_nodes(Plan& plan, Visit&& visit) {
  size_t ordinal = 0;
  auto each = [&](auto& e, auto) {
    if (is_literal_node(e)) visit(e, ordinal++);
    return true;
  };
  return walk_plan(plan, each);
}

// The magnitude of `v` as an unsigned number (INT64_MIN's included).
uint64_t magnitude_of(int64_t v) {
  return v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Whether vector parameter `k` was bound as numbers (not as a literal's text).
bool bound_as_numbers(size_t k, std::span<const std::vector<double>> vectors) {
  return k < vectors.size() && !vectors[k].empty();
}

// The numbers of vector parameter `k`: those it was bound as, else those its literal (from
// `literal()`, made only then) reads as, parsed into `parsed`.
template <class Literal>
std::span<const double> vector_numbers(size_t k, std::span<const std::vector<double>> vectors,
                                       std::vector<double>& parsed, Literal&& literal) {
  if (bound_as_numbers(k, vectors)) return vectors[k];
  vector_values_into(literal(), parsed);
  return parsed;
}

bool before(const Location& a, const Location& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

bool is_column(const TypedExpr* e) {
  return e != nullptr && e->as<TypedExprKind::ColumnRef>() != nullptr;
}

// Whether `held` (a parameter's literal, or the minus over it) sits where only its value is
// read: a whole value of the plan node, one side of a comparison with a column, an IN item or a
// BETWEEN bound over a column.
bool value_only_context(const TypedExpr* context, const TypedExpr* held) {
  if (context == nullptr) return true;
  if (const auto* b = context->as<TypedExprKind::BinaryOp>()) {
    if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) return false;
    const TypedExpr* other = b->left.get() == held ? b->right.get() : b->left.get();
    return is_column(other);
  }
  if (const auto* between = context->as<TypedExprKind::Between>()) {
    return between->expr.get() != held && is_column(between->expr.get());
  }
  if (const auto* in = context->as<TypedExprKind::InList>()) {
    return in->expr.get() != held && is_column(in->expr.get());
  }
  return false;
}

}  // namespace

namespace {

// A literal with a line break would move the lines after it, so its text is never kept. A plain
// loop: find_first_of looks each byte up in the set with a call of its own.
bool has_line_break(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; });
}

// Appends the key of one rendered literal; false where the text cannot be kept (a line break).
bool append_literal_key(std::string& key, std::string_view lit) {
  const size_t elements = vector_elements(lit);
  const LiteralForm form = elements > 0 ? LiteralForm::Vector : form_of(lit);
  // Only a text or a literal keyed whole can hold a line break.
  if ((form == LiteralForm::String || form == LiteralForm::Whole) && has_line_break(lit)) {
    return false;
  }
  switch (form) {
    case LiteralForm::Whole:
      key.push_back('w');
      key.append(std::to_string(lit.size()));
      key.push_back(':');
      key.append(lit);
      break;
    case LiteralForm::String:
      key.push_back('s');
      break;
    case LiteralForm::Vector:
      key.push_back('v');
      key.append(std::to_string(elements));
      break;
    case LiteralForm::Number:
    case LiteralForm::NegativeNumber: {
      const std::string_view unsigned_lit = unsigned_digits(lit, form);
      // Nine digits or fewer read as INTEGER whatever their sign: below 2**31; digits with a
      // point as DOUBLE.
      sql::ResolvedType::Kind kind = sql::ResolvedType::Kind::Integer;
      if (unsigned_lit.find('.') != std::string_view::npos) {
        kind = sql::ResolvedType::Kind::Double;
      } else if (unsigned_lit.size() > 9) {
        const sql::ast::Literal digits{sql::ast::Literal::Kind::Number, std::string(unsigned_lit)};
        kind = sql::literal_type(digits).kind();
      }
      // The number's three key bytes in one append: the most common literal.
      const char tail[] = {form == LiteralForm::Number ? 'n' : 'm',
                           static_cast<char>('a' + static_cast<int>(kind)), ';'};
      key.append(tail, sizeof tail);
      return key.size() <= kMaxKeyBytes;
    }
  }
  key.push_back(';');
  return key.size() <= kMaxKeyBytes;
}

// Whether the literal of a finite double is a number the parser keeps as written, told from the
// value where that is sure: its shortest digits are its exact decimal expansion when it is an
// integer below 1e15, or n / 2^k (k <= 15) whose neighbouring doubles lie closer than the
// 5 * 10^-k by which any shorter decimal misses it. False means the literal must be written.
bool double_literal_kept(double v) {
  static constexpr uint64_t kPow10[] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000,
                                        100000000000,
                                        1000000000000,
                                        10000000000000,
                                        100000000000000,
                                        1000000000000000};
  const double a = std::fabs(v);
  if (a == 0) return true;  // "0.0", "-0.0"
  if (!(a < 1e15)) return false;
  // a = mant * 2^(e2 - 53), mant of 53 bits, as frexp and ldexp(m, 53) would give them.
  const uint64_t bits = std::bit_cast<uint64_t>(a);
  const int biased = static_cast<int>(bits >> 52);
  if (biased == 0) return false;  // subnormal: far more than 15 fraction digits
  const int e2 = biased - 1022;
  uint64_t mant = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int tz = std::countr_zero(mant);
  mant >>= tz;
  const int p = e2 - 53 + tz;  // a = mant * 2^p
  if (p >= 0) return true;     // an integer: its digits and ".0", at most 15 before the point
  const int k = -p;            // the fraction digits of the exact expansion, the last a 5
  if (k > 15) return false;
  // The doubles at a lie 2^(e2 - 53) apart: below 10^(1 - k), no shorter decimal reads as a.
  const int spacing = 53 - e2;
  if (spacing < 64 && kPow10[k - 1] >= (uint64_t{1} << spacing)) return false;
  const uint64_t whole = mant >> k;
  const auto digits = [](uint64_t x) {
    int n = 1;
    while (x >= 10) {
      x /= 10;
      ++n;
    }
    return n;
  };
  if (whole != 0) return digits(whole) + k <= 15;
  // Below 1: "0." and the k fraction digits, of which at most six leading zeros.
  const uint64_t fraction = mant * (kPow10[k] >> k);  // a * 10^k, below 10^15
  return k - digits(fraction) <= 6;
}

// The literal format_float_literal writes for `v`, laid out in `buf`, where double_literal_kept
// holds: the shortest digits are then the exact expansion, whole part and 2^-k fraction written
// straight from the bits, without the general shortest-digits search. None otherwise.
std::optional<std::string_view> kept_double_literal(double v, std::span<char, 40> buf) {
  if (!std::isfinite(v) || !double_literal_kept(v)) return std::nullopt;
  char* out = buf.data();
  if (std::signbit(v)) *out++ = '-';
  const auto put_digits = [&](uint64_t x, int width) {
    char rev[20];
    int n = 0;
    do {
      rev[n++] = static_cast<char>('0' + x % 10);
      x /= 10;
    } while (x != 0);
    for (; n < width; ++n) rev[n] = '0';
    while (n > 0) *out++ = rev[--n];
  };
  const double a = std::fabs(v);
  uint64_t whole = 0;
  uint64_t fraction = 0;
  int k = 0;
  if (a != 0) {
    const uint64_t bits = std::bit_cast<uint64_t>(a);
    const int e2 = static_cast<int>(bits >> 52) - 1022;
    uint64_t mant = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    const int tz = std::countr_zero(mant);
    mant >>= tz;
    const int p = e2 - 53 + tz;  // a = mant * 2^p
    if (p >= 0) {
      whole = mant << p;  // below 1e15
    } else {
      k = -p;  // at most 15
      whole = mant >> k;
      uint64_t five_k = 1;
      for (int i = 0; i < k; ++i) five_k *= 5;
      fraction = (mant & ((uint64_t{1} << k) - 1)) * five_k;  // below 10^k
    }
  }
  put_digits(whole, 1);
  *out++ = '.';
  put_digits(fraction, k == 0 ? 1 : k);
  return std::string_view(buf.data(), static_cast<size_t>(out - buf.data()));
}

// The most bytes short_param_key writes.
constexpr size_t kShortKeyBytes = 3;

// Writes into `out` the key of a bound integer, text or double whose key follows from the
// value alone, and returns its length; 0 for any other value (append_param_key keys it).
inline size_t short_param_key(const ParamValue& p, char* out) {
  sql::ResolvedType::Kind kind;
  bool negative;
  switch (p.kind) {
    case ParamValue::Kind::Integer: {
      if (p.integer == std::numeric_limits<int64_t>::min()) return 0;  // keyed whole
      // Digits below 2**31 read as INTEGER whatever the sign, the rest as BIGINT.
      kind = magnitude_of(p.integer) < (uint64_t{1} << 31) ? sql::ResolvedType::Kind::Integer
                                                           : sql::ResolvedType::Kind::BigInt;
      negative = p.integer < 0;
      break;
    }
    case ParamValue::Kind::Text:
      // The quoted text is one run: keyed by its shape unless it holds a line break.
      if (has_line_break(p.text)) return 0;
      out[0] = 's';
      out[1] = ';';
      return 2;
    case ParamValue::Kind::Double:
      if (!double_literal_kept(p.real)) return 0;
      kind = sql::ResolvedType::Kind::Double;
      negative = std::signbit(p.real);
      break;
    default:
      return 0;
  }
  out[0] = negative ? 'm' : 'n';
  out[1] = static_cast<char>('a' + static_cast<int>(kind));
  out[2] = ';';
  return kShortKeyBytes;
}

// Appends the key of a bound value: the key of its literal, found from the value where that is
// shorter than writing the literal.
bool append_param_key(std::string& key, const ParamValue& p) {
  char short_key[kShortKeyBytes];
  if (const size_t n = short_param_key(p, short_key); n != 0) {
    key.append(short_key, n);
    return key.size() <= kMaxKeyBytes;
  }
  switch (p.kind) {
    case ParamValue::Kind::Literal:
      return append_literal_key(key, p.text);
    case ParamValue::Kind::Text:
      return false;  // a line break
    default:
      break;
  }
  return append_literal_key(key, param_literal(p));
}

// The key of a parameter bound as numbers: its count alone.
bool append_vector_key(std::string& key, size_t count) {
  key.push_back('v');
  key.append(std::to_string(count));
  key.push_back(';');
  return key.size() <= kMaxKeyBytes;
}

template <class AppendKey>
bool key_into(std::string& key, std::string_view sql_template, size_t count,
              std::span<const std::vector<double>> vectors, AppendKey&& append_key) {
  key.clear();
  key.reserve(sql_template.size() + 8 * count + 1);
  key.append(sql_template);
  key.push_back('\0');
  for (size_t k = 0; k < count; ++k) {
    if (bound_as_numbers(k, vectors)) {
      if (!append_vector_key(key, vectors[k].size())) return false;
      continue;
    }
    if (!append_key(k)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> statement_cache_key(std::string_view sql_template,
                                               std::span<const std::string> literals) {
  std::string key;
  if (!statement_cache_key_into(key, sql_template, literals)) return std::nullopt;
  return key;
}

bool statement_cache_key_into(std::string& key, std::string_view sql_template,
                              std::span<const std::string> literals,
                              std::span<const std::vector<double>> vectors) {
  return key_into(key, sql_template, literals.size(), vectors,
                  [&](size_t k) { return append_literal_key(key, literals[k]); });
}

bool statement_cache_key_into(std::string& key, std::string_view sql_template,
                              std::span<const ParamValue> params,
                              std::span<const std::vector<double>> vectors) {
  // key_into's key, with the short keys (most of a many-row INSERT's) gathered on the stack
  // and appended a run at a time. Every short key is followed by the length check, so checking
  // after each run and at the end refuses the same keys.
  key.clear();
  key.reserve(sql_template.size() + kShortKeyBytes * params.size() + 1);
  key.append(sql_template);
  key.push_back('\0');
  char run[256];
  size_t used = 0;
  const auto flush = [&] {
    key.append(run, used);
    used = 0;
    return key.size() <= kMaxKeyBytes;
  };
  for (size_t k = 0; k < params.size(); ++k) {
    const bool numbers = bound_as_numbers(k, vectors);
    if (!numbers) {
      if (const size_t n = short_param_key(params[k], run + used); n != 0) {
        used += n;
        if (used > sizeof run - kShortKeyBytes && !flush()) return false;
        continue;
      }
    }
    if (!flush()) return false;
    if (numbers ? !append_vector_key(key, vectors[k].size()) : !append_param_key(key, params[k])) {
      return false;
    }
  }
  return flush() || params.empty();
}

std::optional<std::vector<LiteralSlot>> plan_reuse_slots(const LogicalPlan& plan,
                                                         std::string_view text,
                                                         std::span<const size_t> literal_at,
                                                         std::span<const std::string> literals) {
  struct Range {
    Location start;
    Location end;  // the last byte's
    LiteralForm form;
  };
  std::vector<Range> ranges;
  ranges.reserve(literals.size());
  sql::ast::PositionCounter cursor(text);
  for (size_t k = 0; k < literals.size(); ++k) {
    if (literals[k].empty()) return std::nullopt;
    if (k > 0 && literal_at[k] < literal_at[k - 1] + literals[k - 1].size()) return std::nullopt;
    const Location start = cursor.at(literal_at[k]);
    const Location end = cursor.at(literal_at[k] + literals[k].size() - 1);
    ranges.push_back({start, end, form_of(literals[k])});
  }
  std::vector<LiteralSlot> slots;
  std::vector<uint8_t> found(literals.size(), 0);
  size_t ordinal = 0;
  bool refused = false;
  // The parent of every minus seen, to reach the node holding a negated literal's minus: in
  // the walk's order the minus comes right before its operand, so the last one seen is looked
  // at first.
  std::vector<std::pair<const TypedExpr*, const TypedExpr*>> minus_parent;
  auto parent_lookup = [&](const TypedExpr* e) -> const TypedExpr* {
    for (auto it = minus_parent.rbegin(); it != minus_parent.rend(); ++it) {
      if (it->first == e) return it->second;
    }
    return nullptr;
  };
  // The parameter whose literal text holds `at`, if any: the ranges ascend and never overlap.
  auto range_holding = [&](const Location& at) -> std::optional<size_t> {
    auto it =
        std::upper_bound(ranges.begin(), ranges.end(), at,
                         [](const Location& l, const Range& r) { return before(l, r.start); });
    if (it == ranges.begin()) return std::nullopt;
    --it;
    if (before(it->end, at)) return std::nullopt;
    return static_cast<size_t>(it - ranges.begin());
  };
  std::vector<double> values;
  auto visit = [&](const TypedExpr& e, const TypedExpr* parent) {
    if (e.as<TypedExprKind::UnaryOp>() != nullptr) minus_parent.emplace_back(&e, parent);
    const auto* vec = e.as<TypedExprKind::VectorLiteral>();
    const auto* lit = e.as<TypedExprKind::Literal>();
    if (lit == nullptr && vec == nullptr) return true;
    const size_t this_ordinal = ordinal++;
    const std::optional<size_t> holding = range_holding(e.span.start);
    if (!holding) return true;
    // A literal node inside parameter k's text.
    const size_t k = *holding;
    const Range& r = ranges[k];
    if (r.form == LiteralForm::Whole) return true;  // keyed whole: the same text
    if (vec != nullptr || r.form == LiteralForm::Vector) {
      // Only a whole vector parameter, as one argument of the nearest-neighbour sort key.
      if (vec != nullptr && r.form == LiteralForm::Vector) vector_values_into(literals[k], values);
      const bool ok =
          vec != nullptr && r.form == LiteralForm::Vector && e.span.start == r.start &&
          !before(r.end, e.span.end) && found[k] == 0 && parent != nullptr &&
          parent->as<TypedExprKind::FunctionCall>() != nullptr &&
          vec->values.size() == values.size() &&
          std::equal(values.begin(), values.end(), vec->values.begin(), [](double a, double b) {
            return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
          });
      if (!ok) {
        refused = true;
        return false;
      }
      found[k] = 1;
      slots.push_back({k, this_ordinal, false, false, r.start.line, r.start.column,
                       literals[k].size(), /*vector=*/true});
      return true;
    }
    const std::string& written = literals[k];
    const bool negated = r.form == LiteralForm::NegativeNumber;
    const bool string = r.form == LiteralForm::String;
    Location expect_start = r.start;
    if (negated) expect_start.column += 1;
    const sql::ast::Literal::Kind kind =
        string ? sql::ast::Literal::Kind::String : sql::ast::Literal::Kind::Number;
    const std::string expect_text =
        string ? unquoted(written) : std::string(unsigned_digits(written, r.form));
    const TypedExpr* held = &e;
    const TypedExpr* context = parent;
    bool ok = e.span.start == expect_start && e.span.end == r.end && lit->literal.kind == kind &&
              lit->literal.text == expect_text &&
              e.resolved_type == sql::literal_type(lit->literal) && found[k] == 0;
    if (ok && negated) {
      const auto* minus = parent != nullptr ? parent->as<TypedExprKind::UnaryOp>() : nullptr;
      ok = minus != nullptr && minus->op == sql::ast::UnaryOperator::Minus &&
           parent->span.start == r.start;
      held = parent;
      context = ok ? parent_lookup(parent) : nullptr;
    }
    ok = ok && value_only_context(context, held);
    if (!ok) {
      refused = true;
      return false;
    }
    found[k] = 1;
    slots.push_back(
        {k, this_ordinal, negated, string, r.start.line, r.start.column, literals[k].size()});
    return true;
  };
  if (!walk_plan(plan, visit) || refused) return std::nullopt;
  for (size_t k = 0; k < ranges.size(); ++k) {
    if (ranges[k].form != LiteralForm::Whole && found[k] == 0) return std::nullopt;
  }
  return slots;
}

namespace {

// How far the spans of a filled plan move: each literal whose length changed moves what
// follows it on its line by the change.
class SpanShifts {
 public:
  SpanShifts(std::span<const LiteralSlot> slots, std::span<const std::string> literals,
             std::span<const std::vector<double>> vectors) {
    shifts_.reserve(slots.size());
    for (const LiteralSlot& slot : slots) {
      if (bound_as_numbers(slot.parameter, vectors)) continue;
      const auto delta =
          static_cast<int64_t>(literals[slot.parameter].size()) - static_cast<int64_t>(slot.length);
      if (delta != 0) shifts_.push_back({slot.line, slot.column + slot.length - 1, delta});
    }
    auto order = [](const Shift& a, const Shift& b) {
      return a.line < b.line || (a.line == b.line && a.last < b.last);
    };
    // Walk order is mostly text order.
    if (!std::is_sorted(shifts_.begin(), shifts_.end(), order)) {
      std::sort(shifts_.begin(), shifts_.end(), order);
    }
    for (size_t i = 1; i < shifts_.size(); ++i) {
      if (shifts_[i].line == shifts_[i - 1].line) shifts_[i].delta += shifts_[i - 1].delta;
    }
  }
  bool empty() const { return shifts_.empty(); }
  // A span's start moves by the literals that end before it; its end (a last byte) by those
  // that end at or before it, its own literal included.
  void move(sql::ast::Span& span) const {
    span.start.column = moved(span.start, false);
    span.end.column = moved(span.end, true);
  }

 private:
  struct Shift {
    uint64_t line;
    uint64_t last;  // the column of the literal's last byte, before the fill
    int64_t delta;  // summed over the line's literals up to this one
  };
  uint64_t moved(const sql::ast::Location& at, bool is_end) const {
    auto it = std::partition_point(shifts_.begin(), shifts_.end(), [&](const Shift& s) {
      return s.line < at.line ||
             (s.line == at.line && (is_end ? s.last <= at.column : s.last < at.column));
    });
    if (it == shifts_.begin() || std::prev(it)->line != at.line) return at.column;
    return static_cast<uint64_t>(static_cast<int64_t>(at.column) + std::prev(it)->delta);
  }
  std::vector<Shift> shifts_;
};

// A walk's visit that writes `literals` through `slots` (found in walk order: their ordinals
// ascend) into the literal nodes met, moving each node's span by `shifts` when given.
struct LiteralFill {
  std::span<const LiteralSlot> slots;
  std::span<const std::string> literals;
  std::span<const std::vector<double>> vectors;
  const SpanShifts* shifts = nullptr;
  size_t ordinal = 0;
  size_t next = 0;

  bool operator()(TypedExpr& e, TypedExpr*) {
    if (shifts != nullptr) shifts->move(e.span);
    if (!is_literal_node(e) || next == slots.size() || slots[next].ordinal != ordinal++) {
      return true;
    }
    const LiteralSlot& slot = slots[next++];
    const std::string_view written = literals[slot.parameter];
    if (slot.vector) {
      write_vector_values(e.as<TypedExprKind::VectorLiteral>()->values, slot, vectors,
                          [written] { return written; });
      return true;
    }
    write_literal_text(e.as<TypedExprKind::Literal>()->literal.text, slot, written);
    return true;
  }

  // A vector slot's node values: the parameter's numbers when it was bound as numbers, else
  // those its literal (from `literal()`, made only then) reads as.
  template <class Literal>
  static void write_vector_values(std::vector<double>& values, const LiteralSlot& slot,
                                  std::span<const std::vector<double>> vectors, Literal&& literal) {
    if (bound_as_numbers(slot.parameter, vectors)) {
      values.assign(vectors[slot.parameter].begin(), vectors[slot.parameter].end());
    } else {
      vector_values_into(literal(), values);
    }
  }

  // A literal node's text for the parameter's literal `written` through `slot`.
  static void write_literal_text(std::string& text, const LiteralSlot& slot,
                                 std::string_view written) {
    if (slot.string) {
      unquote_into(written, text);
    } else if (slot.negated) {
      assign_kept(text, written.substr(1));
    } else {
      assign_kept(text, written);
    }
  }

  // The same for a bound parameter: a string's node takes the string itself, anything else
  // its literal.
  static void write_param_text(std::string& text, const LiteralSlot& slot, const ParamValue& p) {
    if (p.kind == ParamValue::Kind::Literal) {
      write_literal_text(text, slot, p.text);
    } else if (p.kind == ParamValue::Kind::Text && slot.string) {
      assign_kept(text, p.text);
    } else if (char buf[40]; p.kind == ParamValue::Kind::Double) {
      const std::optional<std::string_view> literal = kept_double_literal(p.real, buf);
      write_literal_text(text, slot, literal ? *literal : std::string_view(param_literal(p)));
    } else {
      write_literal_text(text, slot, param_literal(p));
    }
  }
};

// The literal node of a kept row's value: the value, or the operand of its minus.
TypedExpr& row_literal_node(TypedExpr& value) {
  if (auto* u = value.as<TypedExprKind::UnaryOp>()) return *u->operand;
  return value;
}

// The scratch a hit's rows or plan are filled in: the thread's, marked in use for the hit's
// life, or (while a statement of the thread runs from that one) a fresh one the hit owns.
sql::KeptRowScratch& hit_scratch(StatementCache::Hit& hit) {
  sql::KeptRowScratch& mine = sql::thread_kept_state().rows;
  if (!mine.in_use) {
    hit.scratch_use = sql::KeptScratchUse(&mine);
    return mine;
  }
  hit.own_scratch = std::make_unique<sql::KeptRowScratch>();
  return *hit.own_scratch;
}

// Runs `copy` (which fills the scratch part `owned` names) unless `owned` already names `owner`.
// The owner is named only once the copy is whole: a throw leaves the part owned by none.
template <class Owner, class Copy>
void copy_unless_owned(std::shared_ptr<const void>& owned, const std::shared_ptr<Owner>& owner,
                       Copy&& copy) {
  if (owned == owner) return;
  owned.reset();
  copy();
  owned = owner;
}

// Notes on `scratch` that a text or vector of `params` is long enough that the scratch drops what
// it was written into when the statement ends, rather than hold it for the next statement.
void note_long_params(sql::KeptRowScratch& scratch, std::span<const ParamValue> params,
                      std::span<const std::vector<double>> vectors = {}) {
  constexpr size_t kLongBytes = 64 * 1024;
  for (const ParamValue& p : params) {
    if (p.text.size() > kLongBytes) scratch.holds_long = true;
  }
  for (const std::vector<double>& v : vectors) {
    if (v.size() * sizeof(double) > kLongBytes) scratch.holds_long = true;
  }
}

std::span<const std::vector<TypedExpr>> fill_row_literals(
    sql::KeptRowScratch& scratch, const std::shared_ptr<const StatementCache::Row>& row,
    std::span<const ParamValue> params) {
  copy_unless_owned(scratch.owner, row,
                    [&] { scratch.rows = row->plan.as<LogicalPlan::Insert>()->values; });
  note_long_params(scratch, params);
  // Only the literals' texts: the rows' spans are read by no error of their evaluation. A kept
  // row holds no vector literal, so no parameter of it is bound as numbers.
  for (size_t i = 0; i < row->slots.size(); ++i) {
    const StatementCache::Row::Place at = row->places[i];
    TypedExpr& node = row_literal_node(scratch.rows[at.row][at.value]);
    LiteralFill::write_param_text(node.as<TypedExprKind::Literal>()->literal.text, row->slots[i],
                                  params[row->slots[i].parameter]);
  }
  return scratch.rows;
}

bool assign_param_value(const ParamValue& p, sql::SqlValueKind kind, sql::SqlValue& out);

// A kept UPDATE's or DELETE's plan in the calling thread's copy, `params` written into its
// literal nodes through the slots (a vector slot's node given its values); the spans stay those
// of the first text, read by nothing once planned.
const LogicalPlan* fill_dml_plan(sql::KeptRowScratch& scratch,
                                 const std::shared_ptr<const StatementCache::Dml>& dml,
                                 std::span<const ParamValue> params,
                                 std::span<const std::vector<double>> vectors) {
  copy_unless_owned(scratch.plan_owner, dml, [&] {
    scratch.plan = dml->plan;
    scratch.plan_literals.clear();
    (void)walk_literal_nodes(scratch.plan,
                             [&](TypedExpr& e, size_t) { scratch.plan_literals.push_back(&e); });
  });
  note_long_params(scratch, params, vectors);
  // Only the thread's own scratch carries bound values: the executor looks for them there.
  const bool carry = !dml->assigned.empty() && &scratch == &sql::thread_kept_state().rows;
  scratch.plan_bound.clear();
  if (carry) {
    const size_t n = dml->plan.as<LogicalPlan::Update>()->assignments.size();
    scratch.plan_bound.assign(n, 0);
    if (scratch.plan_values.size() != n) scratch.plan_values.resize(n);
  }
  for (size_t k = 0; k < dml->slots.size(); ++k) {
    const LiteralSlot& slot = dml->slots[k];
    if (carry && dml->assigned[k].assignment) {
      const uint32_t a = *dml->assigned[k].assignment;
      if (assign_param_value(params[slot.parameter], dml->assigned[k].kind,
                             scratch.plan_values[a])) {
        scratch.plan_bound[a] = 1;
        continue;
      }
    }
    TypedExpr& node = *scratch.plan_literals[slot.ordinal];
    if (slot.vector) {
      LiteralFill::write_vector_values(node.as<TypedExprKind::VectorLiteral>()->values, slot,
                                       vectors,
                                       [&] { return param_literal(params[slot.parameter]); });
      continue;
    }
    LiteralFill::write_param_text(node.as<TypedExprKind::Literal>()->literal.text, slot,
                                  params[slot.parameter]);
  }
  return &scratch.plan;
}

// Writes into `out` the value a literal node of `kind` evaluates to whose text is the literal of
// `p` (a bound value, not a Literal): the number itself, its sign included where the slot is
// negated (the minus over the node gives it back), or the string, copied into the string `out`
// holds. False, `out` unchanged, where `p` is no value of that kind.
bool assign_param_value(const ParamValue& p, sql::SqlValueKind kind, sql::SqlValue& out) {
  using K = sql::SqlValueKind;
  switch (p.kind) {
    case ParamValue::Kind::Integer:
      if (kind == K::Integer && p.integer >= std::numeric_limits<int32_t>::min() &&
          p.integer <= std::numeric_limits<int32_t>::max()) {
        out = sql::SqlValue::integer(static_cast<int32_t>(p.integer));
        return true;
      }
      if (kind == K::BigInt) {
        out = sql::SqlValue::big_int(p.integer);
        return true;
      }
      break;
    case ParamValue::Kind::Double:
      if (kind == K::Double) {
        out = sql::SqlValue::float64(p.real);
        return true;
      }
      break;
    case ParamValue::Kind::Text:
      if (kind != K::Text) break;
      if (auto* text = out.get_if<K::Text>()) {
        assign_kept(*text, p.text);
      } else {
        out = sql::SqlValue::text(p.text);
      }
      return true;
    case ParamValue::Kind::Literal:
      break;
  }
  return false;
}

// The kept rows' values with the bound values written in, or an empty span when a parameter of
// the rows is bound as a literal text (then the rows' expressions are filled).
std::span<const std::vector<sql::SqlValue>> fill_row_values(
    sql::KeptRowScratch& scratch, const std::shared_ptr<const StatementCache::Row>& row,
    std::span<const ParamValue> params) {
  if (row->values.empty()) return {};
  copy_unless_owned(scratch.values_owner, row, [&] { scratch.values = row->values; });
  note_long_params(scratch, params);
  for (size_t i = 0; i < row->slots.size(); ++i) {
    const StatementCache::Row::Place at = row->places[i];
    if (!assign_param_value(params[row->slots[i].parameter], row->kinds[i],
                            scratch.values[at.row][at.value])) {
      return {};
    }
  }
  return scratch.values;
}

// Evaluates each value of `insert` (each a literal or a minus over one): the values a fill by
// bound values starts from. False when one fails to evaluate (such rows go through the
// expressions).
bool evaluate_kept_rows(const LogicalPlan::Insert& insert,
                        std::vector<std::vector<sql::SqlValue>>& out) {
  out.clear();
  const sql::RowContext context{};
  for (const std::vector<TypedExpr>& row : insert.values) {
    std::vector<sql::SqlValue>& values = out.emplace_back();
    values.reserve(row.size());
    for (const TypedExpr& value : row) {
      auto v = sql::evaluate_expr(value, context);
      if (!v) return false;
      values.push_back(std::move(*v));
    }
  }
  return true;
}

// Per slot of an UPDATE's plan, the assignment whose whole value the slot's literal is (the
// literal node, or the operand of the minus that is the value) when that value evaluates, and
// the kind it evaluates to; empty when no slot is such a literal.
std::vector<StatementCache::Dml::Assigned> assigned_slots(const LogicalPlan& plan,
                                                          std::span<const LiteralSlot> slots) {
  const auto& assignments = plan.as<LogicalPlan::Update>()->assignments;
  std::vector<const TypedExpr*> literal_of(assignments.size(), nullptr);
  std::vector<sql::SqlValueKind> kind_of(assignments.size(), sql::SqlValueKind::Null);
  for (size_t i = 0; i < assignments.size(); ++i) {
    const TypedExpr* literal = &assignments[i].value;
    if (const auto* u = literal->as<TypedExprKind::UnaryOp>()) {
      if (u->op != sql::ast::UnaryOperator::Minus) continue;
      literal = u->operand.get();
    }
    if (literal->as<TypedExprKind::Literal>() == nullptr) continue;
    auto v = sql::evaluate_expr(assignments[i].value, sql::RowContext{});
    if (!v) continue;
    literal_of[i] = literal;
    kind_of[i] = v->kind();
  }
  std::vector<std::optional<uint32_t>> by_ordinal;
  const bool walked = walk_literal_nodes(plan, [&](const TypedExpr& e, size_t ordinal) {
    by_ordinal.resize(ordinal + 1);
    for (size_t i = 0; i < literal_of.size(); ++i) {
      if (literal_of[i] == &e) by_ordinal[ordinal] = static_cast<uint32_t>(i);
    }
  });
  if (!walked) return {};
  std::vector<StatementCache::Dml::Assigned> out(slots.size());
  bool any = false;
  for (size_t k = 0; k < slots.size(); ++k) {
    const LiteralSlot& slot = slots[k];
    if (slot.vector || slot.ordinal >= by_ordinal.size() || !by_ordinal[slot.ordinal]) continue;
    out[k] = {by_ordinal[slot.ordinal], kind_of[*by_ordinal[slot.ordinal]]};
    any = true;
  }
  if (!any) out.clear();
  return out;
}

}  // namespace

void fill_plan_literals(LogicalPlan& plan, std::span<const LiteralSlot> slots,
                        std::span<const std::string> literals,
                        std::span<const std::vector<double>> vectors) {
  if (slots.empty()) return;
  const SpanShifts shifts(slots, literals, vectors);
  LiteralFill fill{slots, literals, vectors, shifts.empty() ? nullptr : &shifts};
  (void)walk_plan(plan, fill);
}

void find_kept_row(StatementCache::Entry& entry) {
  if (entry.plan.as<LogicalPlan::Update>() != nullptr) {
    entry.dml = std::make_shared<const StatementCache::Dml>(
        StatementCache::Dml{entry.plan, entry.slots, assigned_slots(entry.plan, entry.slots)});
    return;
  }
  if (entry.plan.as<LogicalPlan::Delete>() != nullptr) {
    entry.dml = std::make_shared<const StatementCache::Dml>(
        StatementCache::Dml{entry.plan, entry.slots, {}});
    return;
  }
  const auto* insert = entry.plan.as<LogicalPlan::Insert>();
  if (insert == nullptr || insert->values.empty() || insert->conflict || insert->returning) {
    return;
  }
  for (const std::vector<TypedExpr>& row : insert->values) {
    for (const TypedExpr& value : row) {
      const TypedExpr* literal = &value;
      if (const auto* u = value.as<TypedExprKind::UnaryOp>()) {
        if (u->op != sql::ast::UnaryOperator::Minus) return;
        literal = u->operand.get();
      }
      if (literal->as<TypedExprKind::Literal>() == nullptr) return;
    }
  }
  // Each value holds one literal node: the walk's ordinals count the values in order.
  std::vector<StatementCache::Row::Place> by_ordinal;
  for (size_t r = 0; r < insert->values.size(); ++r) {
    for (size_t v = 0; v < insert->values[r].size(); ++v) {
      by_ordinal.push_back({static_cast<uint32_t>(r), static_cast<uint32_t>(v)});
    }
  }
  std::vector<StatementCache::Row::Place> places;
  places.reserve(entry.slots.size());
  for (const LiteralSlot& slot : entry.slots) {
    if (slot.vector || slot.ordinal >= by_ordinal.size()) return;
    places.push_back(by_ordinal[slot.ordinal]);
  }
  auto row = std::make_shared<StatementCache::Row>(
      StatementCache::Row{entry.plan, entry.slots, std::move(places), {}, {}});
  if (evaluate_kept_rows(*insert, row->values)) {
    for (const StatementCache::Row::Place at : row->places) {
      row->kinds.push_back(row->values[at.row][at.value].kind());
    }
  } else {
    row->values.clear();
  }
  entry.row = std::move(row);
}

void find_point_read(StatementCache::Entry& entry, const sql::SqlCatalog& catalog,
                     const sql::CatalogOverlay& overlay) {
  std::optional<sql::PointReadShape> shape = sql::point_read_of_plan(entry.plan, catalog, overlay);
  if (!shape) return;
  auto point = std::make_shared<StatementCache::Point>();
  point->read = std::move(shape->read);
  point->key_negated = shape->key_negated;
  std::optional<size_t> key_ordinal;
  const bool walked =
      walk_literal_nodes(std::as_const(entry.plan), [&](const TypedExpr& e, size_t ordinal) {
        if (&e == shape->key_literal) key_ordinal = ordinal;
      });
  if (!walked || !key_ordinal) return;
  for (const LiteralSlot& slot : entry.slots) {
    if (slot.ordinal != *key_ordinal) continue;
    if (slot.string) return;
    point->key_slot = slot;
  }
  entry.point = std::move(point);
}

void find_knn_read(StatementCache::Entry& entry, const sql::SqlCatalog& catalog,
                   const sql::CatalogOverlay& overlay) {
  if (entry.slots.size() != 1 || !entry.slots[0].vector) return;
  std::optional<sql::KnnQuery> query = sql::knn_query_from_plan(entry.plan);
  if (!query) return;
  std::optional<sql::KeptKnn> read = sql::keep_knn_query(std::move(*query), catalog, overlay);
  if (!read) return;
  entry.knn = std::make_shared<const StatementCache::Knn>(
      StatementCache::Knn{std::move(*read), entry.slots[0].parameter});
}

size_t kept_text_bytes(std::string_view text, std::span<const std::string> literals) {
  size_t bytes = text.size();
  for (const std::string& lit : literals) {
    if (const size_t n = vector_elements(lit); n > 0) bytes -= lit.size() - n;
  }
  return bytes;
}

void StatementCache::invalidate() {
  std::lock_guard lock(mutex_);
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  entries_.clear();
  ages_.clear();
  bytes_ = 0;
}

std::optional<StatementCache::Hit> StatementCache::find(
    std::string_view key, std::span<const std::string> literals, bool point_reads, bool count_miss,
    std::span<const std::vector<double>> vectors, bool rows, bool knn_reads) {
  const std::vector<ParamValue> params = literal_params(literals);
  return find(key, params, point_reads, count_miss, vectors, rows, knn_reads);
}

std::optional<StatementCache::Hit> StatementCache::find(
    std::string_view key, std::span<const ParamValue> params, bool point_reads, bool count_miss,
    std::span<const std::vector<double>> vectors, bool rows, bool knn_reads, bool dml_plans) {
  std::optional<Hit> hit(std::in_place);
  if (!find_into(*hit, key, params, point_reads, count_miss, vectors, rows, knn_reads, dml_plans)) {
    return std::nullopt;
  }
  return hit;
}

bool StatementCache::find_into(Hit& hit, std::string_view key, std::span<const ParamValue> params,
                               bool point_reads, bool count_miss,
                               std::span<const std::vector<double>> vectors, bool rows,
                               bool knn_reads, bool dml_plans) {
  std::vector<LiteralSlot> slots;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.epoch != epoch_.load(std::memory_order_relaxed)) {
      if (count_miss) ++misses_;
      return false;
    }
    ++hits_;
    ages_.splice(ages_.begin(), ages_, it->second.age);
    hit.kept = it->second.entry.kept;
    hit.epoch = it->second.epoch;
    if (knn_reads && it->second.entry.knn) {
      hit.knn = it->second.entry.knn;
    } else if (point_reads && it->second.entry.point) {
      hit.point = it->second.entry.point;
    } else if (rows && it->second.entry.row) {
      hit.row = it->second.entry.row;
    } else if (dml_plans && it->second.entry.dml) {
      hit.dml = it->second.entry.dml;
    } else {
      hit.plan = it->second.entry.plan;
      slots = it->second.entry.slots;
    }
  }
  if (hit.point) {
    const Point& point = *hit.point;
    hit.point_key = point.read.key;
    if (point.key_slot) {
      const ParamValue& p = params[point.key_slot->parameter];
      if (p.kind == ParamValue::Kind::Integer && (p.integer < 0) == point.key_slot->negated) {
        // The number its literal's digits read as, without the literal written and read back.
        hit.point_key = sql::point_read_key(point.read, magnitude_of(p.integer), point.key_negated);
      } else {
        const std::string lit = param_literal(p);
        const std::string_view digits =
            point.key_slot->negated ? std::string_view(lit).substr(1) : std::string_view(lit);
        hit.point_key = sql::point_read_key(point.read, digits, point.key_negated);
      }
    }
    return true;
  }
  if (hit.knn) {
    // As the plan's vector literal would hold it, narrowed as the pattern narrows it.
    const size_t k = hit.knn->vector_parameter;
    std::vector<double> parsed;
    const std::span<const double> values =
        vector_numbers(k, vectors, parsed, [&] { return param_literal(params[k]); });
    hit.knn_vector.reserve(values.size());
    for (const double v : values) hit.knn_vector.push_back(static_cast<float>(v));
    return true;
  }
  if (hit.row) {
    sql::KeptRowScratch& scratch = hit_scratch(hit);
    hit.row_values = fill_row_values(scratch, hit.row, params);
    if (hit.row_values.empty()) hit.row_exprs = fill_row_literals(scratch, hit.row, params);
    return true;
  }
  if (hit.dml) {
    hit.dml_plan = fill_dml_plan(hit_scratch(hit), hit.dml, params, vectors);
    return true;
  }
  fill_plan_literals(hit.plan, slots, param_literals(params), vectors);
  return true;
}

void StatementCache::insert(std::string key, Entry entry, uint64_t epoch, size_t text_bytes) {
  // An estimate: the key twice, the syntax tree and each copy of the plan the entry holds at a
  // few dozen bytes per byte of text they came from.
  const size_t plans = 1 + (entry.row ? 1 : 0) + (entry.dml ? 1 : 0);
  const size_t bytes = 2 * key.size() + 48 * text_bytes * plans + 512;
  if (bytes > kMaxBytes / 4) return;
  std::lock_guard lock(mutex_);
  if (epoch != epoch_.load(std::memory_order_relaxed)) return;
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    ages_.erase(it->second.age);
    entries_.erase(it);
  }
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes)) {
    drop_oldest_locked();
  }
  ages_.push_front(key);
  Slot slot{std::move(entry), epoch, bytes, ages_.begin()};
  entries_.emplace(std::move(key), std::move(slot));
  bytes_ += bytes;
}

void StatementCache::drop_oldest_locked() {
  auto it = entries_.find(ages_.back());
  bytes_ -= it->second.bytes;
  entries_.erase(it);
  ages_.pop_back();
}

StatementCache::Stats StatementCache::stats() const {
  std::lock_guard lock(mutex_);
  return {entries_.size(), bytes_, hits_, misses_};
}

}  // namespace morvel::embedded
