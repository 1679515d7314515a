// The parser's error, in a library of its own: the syntax tree's readers (and their fuzz target)
// need only it, not the other layers' errors with their texts.
#include "sql/errors/parser_error.h"

template class morvel::ErrorVariant<morvel::sql::ParserErrorKinds>;
