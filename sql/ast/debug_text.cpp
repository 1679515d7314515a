/*
 * Expands the header's two type lists into definitions: records and choices print through a
 * TreeWriter wrapped around the DebugWriter, and enumerations give the name stored at their
 * numeric value.
 */
#include "sql/ast/debug_text.h"

#include "sql/ast/decoders.h"

namespace morvel::sql::ast {

#define MORVEL_AST_DEFINE_DEBUG(T)               \
  void write_debug(DebugWriter& w, const T& v) { \
    TreeWriter tw(w);                            \
    write_value(tw, v);                          \
  }
MORVEL_AST_DEBUG_TYPES(MORVEL_AST_DEFINE_DEBUG)
#undef MORVEL_AST_DEFINE_DEBUG

#define MORVEL_AST_DEFINE_DEBUG_ENUM(E) \
  std::string_view debug_name(E v) { return PlainChoice<E>::desc.names[static_cast<size_t>(v)]; }
MORVEL_AST_DEBUG_ENUMS(MORVEL_AST_DEFINE_DEBUG_ENUM)
#undef MORVEL_AST_DEFINE_DEBUG_ENUM

}  // namespace morvel::sql::ast
