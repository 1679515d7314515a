// The out-of-line deleters of Box: here every boxed type is complete.
#include "sql/ast/box.h"

#include "sql/ast/statement.h"

namespace morvel::sql::ast {

void BoxDelete::operator()(Expr* p) const noexcept { delete p; }
void BoxDelete::operator()(Statement* p) const noexcept { delete p; }
void BoxDelete::operator()(QueryBody* p) const noexcept { delete p; }
void BoxDelete::operator()(FromItem* p) const noexcept { delete p; }
void BoxDelete::operator()(DataType* p) const noexcept { delete p; }
void BoxDelete::operator()(Select* p) const noexcept { delete p; }
void BoxDelete::operator()(WindowSpec* p) const noexcept { delete p; }
void BoxDelete::operator()(WithClause* p) const noexcept { delete p; }
void BoxDelete::operator()(OnConflict* p) const noexcept { delete p; }

}  // namespace morvel::sql::ast
