/*
 * Answers whether one type converts to another without a cast, by a switch on the source kind that
 * names the accepted target kinds. Array, Map and Struct call the function again on their parts,
 * so one part that doesn't convert rejects the whole type.
 */
#include "sql/functions/implicit_coercion.h"

#include <algorithm>
#include <initializer_list>

namespace morvel::sql {

bool can_implicitly_coerce(const ResolvedType& from, const ResolvedType& to) {
  using K = ResolvedType::Kind;
  // Has to come first: the lists below omit a kind's own type, so Integer to Integer is accepted
  // here.
  if (from == to || from.kind() == K::Null) return true;
  const K t = to.kind();
  const auto to_one_of = [t](std::initializer_list<K> kinds) {
    return std::find(kinds.begin(), kinds.end(), t) != kinds.end();
  };
  switch (from.kind()) {
    case K::Integer:
      return to_one_of({K::BigInt, K::Float, K::Double, K::Decimal, K::Timestamp});
    case K::BigInt:
      return to_one_of({K::Double, K::Decimal, K::Timestamp});
    case K::Float:
      return to_one_of({K::Double, K::Decimal, K::Timestamp});
    case K::Double:
      return to_one_of({K::Float, K::Decimal, K::Timestamp});
    case K::Text:
      return to_one_of({K::Timestamp, K::Date, K::Time, K::Interval, K::Json, K::Decimal});
    case K::Decimal:
      // Equal Decimals have already returned, so this accepts two Decimal types that differ.
      return t == K::Decimal;
    case K::Json:
      return t == K::Text;
    case K::Array:
      return t == K::Array &&
             can_implicitly_coerce(*from.array_payload()->element, *to.array_payload()->element);
    case K::Map:
      return t == K::Map &&
             can_implicitly_coerce(*from.map_payload()->key, *to.map_payload()->key) &&
             can_implicitly_coerce(*from.map_payload()->value, *to.map_payload()->value);
    case K::Struct: {
      if (t != K::Struct) return false;
      const auto& a = from.struct_payload()->fields;
      const auto& b = to.struct_payload()->fields;
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        // Fields pair up by position, so (a, b) doesn't convert to (b, a) even when the types
        // agree.
        if (a[i].name != b[i].name || !can_implicitly_coerce(a[i].type, b[i].type)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace morvel::sql
