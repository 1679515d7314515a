// Database.prepare's engine half: the statement must parse, alone, before it is kept as text.
#include "embedded/database.h"
#include "sql/executor/sql_error.h"
#include "sql/parse/parse_sql.h"
#include "sql/parse/sql_text_scan.h"

namespace morvel::embedded {

EmbeddedResult<size_t> EmbeddedDatabase::prepare(std::string_view sql) const {
  auto statements = sql::parse_sql(sql);
  if (!statements) {
    return unexpected(
        EmbeddedError(sql::SqlError::from_parser_error(std::move(statements).error())));
  }
  if (statements->size() != 1) {
    return unexpected(EmbeddedError(EmbeddedErrorKinds::PreparedRequiresOneStatement{}));
  }
  return sql::text_scan::split_at_placeholders(sql).size() - 1;
}

}  // namespace morvel::embedded
