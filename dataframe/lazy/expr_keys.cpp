// Cache keys of expressions within one batch and the two walks that find the repeated ones.
// A key is canonical text: aliases are looked through, a column names its field's type and
// nullability, a float literal its bit pattern (so 0.0 and -0.0 differ).
#include <arrow/type.h>
#include <fmt/format.h>

#include <bit>

#include "common/debug_writer.h"
#include "common/overload.h"
#include "dataframe/arrow_bridge.h"
#include "dataframe/lazy/expr.h"

namespace morvel::dataframe {
namespace {

// Column names and string values go into keys quoted, which sets a comma or bracket inside them
// apart from the key's own punctuation.
std::string quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

// The key of a literal never depends on the schema.
std::string literal_key(const FrameLiteral& v) {
  using K = FrameLiteral::Kind;
  // The kind is part of the key, so integer 1, "literal(i64=1)", and float 1.0 never share one,
  // although they are numerically equal.
  switch (v.kind) {
    case K::Null:
      return "literal(null)";
    case K::Boolean:
      return v.boolean ? "literal(bool=true)" : "literal(bool=false)";
    case K::Int64:
      return fmt::format("literal(i64={})", v.int64);
    case K::Float64:
      // The bits are printed as hexadecimal without padding: 1.0 gives
      // literal(f64=3ff0000000000000), 0.0 gives literal(f64=0) and -0.0 gives
      // literal(f64=8000000000000000). No precision is lost to decimal rounding.
      return fmt::format("literal(f64={:x})", std::bit_cast<uint64_t>(v.float64));
    case K::Utf8:
      return fmt::format("literal(utf8={})", quoted(v.utf8));
  }
  return "literal(null)";
}

}  // namespace

std::optional<std::string> FrameExpr::cache_key(const arrow::Schema& schema) const {
  // The overload called below returns a reference into this memo. The return type here is a value,
  // so the key is copied before the memo goes away.
  CacheKeyMemo memo;
  return cache_key(schema, memo);
}

const std::optional<std::string>& FrameExpr::cache_key(const arrow::Schema& schema,
                                                       CacheKeyMemo& memo) const {
  // The lookup goes by node address alone and ignores the schema, so one memo must serve one
  // schema only. Nodes without a key are stored as well, as an empty optional, and are not worked
  // out twice.
  if (auto it = memo.find(this); it != memo.end()) return it->second;
  std::optional<std::string> key = std::visit(
      Overload{
          [&](const Column& c) -> std::optional<std::string> {
            // The first field with a matching name decides. Type and nullability come from the
            // schema, so the same column can have different keys for batches of different schemas.
            for (const auto& f : schema.fields()) {
              if (f->name() == c.name)
                return fmt::format("column(name={},type={},nullable={})", quoted(c.name),
                                   type_text(*f->type()), f->nullable());
            }
            return std::nullopt;
          },
          [&](const Literal& l) -> std::optional<std::string> { return literal_key(l.value); },
          [&](const BinaryOp& b) -> std::optional<std::string> {
            // `left` refers into the memo while the right side adds more entries. This is sound
            // because std::unordered_map keeps references to its elements valid when it rehashes;
            // a container without that guarantee would leave `left` dangling.
            const auto& left = b.left->cache_key(schema, memo);
            if (!left) return std::nullopt;
            const auto& right = b.right->cache_key(schema, memo);
            if (!right) return std::nullopt;
            // Operands stay in order, so a + b and b + a get different keys. The qualified name is
            // needed because inside a member function plain to_string would find
            // FrameExpr::to_string.
            return fmt::format("binary({},{},{})", dataframe::to_string(b.op), *left, *right);
          },
          [&](const UnaryOp& u) -> std::optional<std::string> {
            const auto& inner = u.expr->cache_key(schema, memo);
            if (!inner) return std::nullopt;
            return fmt::format("unary({},{})", dataframe::to_string(u.op), *inner);
          },
          [&](const Agg&) -> std::optional<std::string> { return std::nullopt; },
          [&](const Function& f) -> std::optional<std::string> {
            const auto& inner = f.input->cache_key(schema, memo);
            if (!inner) return std::nullopt;
            return fmt::format("function({},{})", dataframe::to_string(f.function), *inner);
          },
          [&](const ConcatStr& c) -> std::optional<std::string> {
            // One input without a key leaves the whole concatenation without one. Each input's key
            // is quoted as a unit, which marks where one ends and the next begins.
            std::string list = "[";
            for (size_t i = 0; i < c.inputs.size(); ++i) {
              const auto& k = c.inputs[i].cache_key(schema, memo);
              if (!k) return std::nullopt;
              if (i > 0) list += ", ";
              append_debug_quoted(list, *k);
            }
            list += "]";
            return fmt::format("concat_str({},{},{})", quoted(c.separator),
                               dataframe::to_string(c.null_behavior), list);
          },
          [&](const Alias& a) { return a.expr->cache_key(schema, memo); },
          [&](const Wildcard&) -> std::optional<std::string> { return std::nullopt; },
      },
      node);
  // The children were stored during the visit, and this node is added last. The returned reference
  // lives as long as the memo.
  return memo.emplace(this, std::move(key)).first->second;
}

namespace {

// The children the key walks visit, in order; aggregations and leaves end the walk.
template <class F>
void for_each_key_child(const FrameExpr& e, F&& f) {
  using E = FrameExpr;
  // The generic last case takes columns, literals, aggregations and wildcards. A new node type
  // with children would also land there without a compile error, and its subexpressions would
  // never be counted.
  std::visit(Overload{
                 [&](const E::BinaryOp& b) {
                   f(*b.left);
                   f(*b.right);
                 },
                 [&](const E::UnaryOp& u) { f(*u.expr); },
                 [&](const E::Function& fn) { f(*fn.input); },
                 [&](const E::ConcatStr& c) {
                   for (const FrameExpr& in : c.inputs) f(in);
                 },
                 [&](const E::Alias& a) { f(*a.expr); },
                 [&](const auto&) {},
             },
             e.node);
}

}  // namespace

void FrameExpr::count_cache_keys(const arrow::Schema& schema,
                                 std::unordered_map<std::string, uint64_t>& counts) const {
  CacheKeyMemo memo;
  count_cache_keys(schema, counts, memo);
}

void FrameExpr::count_cache_keys(const arrow::Schema& schema,
                                 std::unordered_map<std::string, uint64_t>& counts,
                                 CacheKeyMemo& memo) const {
  // An alias has the key of its child. Counting both would make a single alias(x) look like two
  // uses of x.
  if (!as<Alias>()) {
    if (const auto& key = cache_key(schema, memo)) ++counts[*key];
  }
  // Children are visited even when this node has no key: in a + sum(b) the sum has none, so
  // neither has the addition, but a is still counted.
  for_each_key_child(*this,
                     [&](const FrameExpr& child) { child.count_cache_keys(schema, counts, memo); });
}

void FrameExpr::collect_shared_keys(const arrow::Schema& schema,
                                    const std::unordered_map<std::string, uint64_t>& counts,
                                    std::unordered_set<std::string>& out) const {
  CacheKeyMemo memo;
  collect_shared_keys(schema, counts, out, memo);
}

void FrameExpr::collect_shared_keys(const arrow::Schema& schema,
                                    const std::unordered_map<std::string, uint64_t>& counts,
                                    std::unordered_set<std::string>& out,
                                    CacheKeyMemo& memo) const {
  // With no counts nothing can be shared, so no keys are computed.
  if (counts.empty()) return;
  if (!as<Alias>()) {
    if (const auto& key = cache_key(schema, memo)) {
      auto it = counts.find(*key);
      // For (a + 1) * (a + 1) the product counts 1 and the walk goes on; a + 1 counts 2, is added
      // and ends the descent. Its parts a and 1 also count 2 but are left out, unless they also
      // occur outside a shared node.
      if (it != counts.end() && it->second >= 2) {
        out.insert(*key);
        return;
      }
    }
  }
  for_each_key_child(
      *this, [&](const FrameExpr& child) { child.collect_shared_keys(schema, counts, out, memo); });
}

}  // namespace morvel::dataframe
