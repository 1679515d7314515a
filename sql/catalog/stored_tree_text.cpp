/*
 * Decodes stored DEFAULT and constraint texts and prints the resulting trees, through a pair of
 * readers built on first use and shared afterwards.
 */
#include "sql/catalog/stored_tree_text.h"

#include "sql/ast/debug_text.h"
#include "sql/ast/json/ast_json.h"

namespace morvel::sql::ast {

const StoredTreeText& stored_tree_text() {
  static const StoredTreeText kReaders{
      [](DebugWriter& w, std::string_view json) {
        auto expr = read_expr_json(json);
        // Decoding finishes before anything is written, so returning false leaves the writer
        // untouched for the caller's fallback.
        if (!expr) return false;
        write_debug(w, *expr);
        return true;
      },
      [](DebugWriter& w, std::string_view json) {
        auto constraints = read_table_constraints_json(json);
        if (!constraints) return false;
        DebugWriter::Group g = w.list();
        for (const TableConstraint& c : *constraints) {
          w.item(g);
          write_debug(w, c);
        }
        w.close(g);
        return true;
      },
  };
  return kReaders;
}

}  // namespace morvel::sql::ast
