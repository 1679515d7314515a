// The registration function of every scalar function family. Each family lives in files of its
// own and binds its catalogue names in its register_* function; the registry calls them once, in
// this order, while it is built. Families keep their file-local helpers in a namespace of their
// own (e.g. morvel::sql::string_functions) so unity batches never see two equal names.
#pragma once

#include "sql/functions/function_registry.h"

namespace morvel::sql {

void register_fts_functions(FunctionRegistryBuilder& r);          // text search
void register_nested_functions(FunctionRegistryBuilder& r);       // arrays, maps, structs
void register_json_functions(FunctionRegistryBuilder& r);         // JSON access and building
void register_vector_functions(FunctionRegistryBuilder& r);       // vectors
void register_math_functions(FunctionRegistryBuilder& r);         // math
void register_datetime_functions(FunctionRegistryBuilder& r);     // date and time, formats
void register_hash_functions(FunctionRegistryBuilder& r);         // hashes and encodings
void register_string_functions(FunctionRegistryBuilder& r);       // strings
void register_regex_functions(FunctionRegistryBuilder& r);        // regular expressions
void register_conditional_functions(FunctionRegistryBuilder& r);  // conditionals, typeof
void register_system_functions(FunctionRegistryBuilder& r);       // statistics, sequences

}  // namespace morvel::sql
