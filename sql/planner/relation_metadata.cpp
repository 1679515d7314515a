/*
 * Builds table and column records in the form the catalog uses, without consulting it. A column
 * definition goes through column_metadata_from_def, which reads its constraint list twice: first
 * to settle the generated sequence, then to gather flags and the default. The list form runs that
 * per definition and stops at the first failure, so a caller gets either every column or an error.
 * The table builders take finished columns and cannot fail.
 */
#include "sql/planner/relation_metadata.h"

#include "common/overload.h"
#include "sql/catalog/stored_trees.h"
#include "sql/planner/data_type_resolution.h"

namespace morvel::sql {

TableMetadata relation_table_metadata(std::string name, std::vector<ColumnMetadata> columns) {
  TableMetadata t;
  t.table_id = 0;
  t.name = std::move(name);
  t.catalog_name = "default";
  t.namespace_name = "default";
  t.table_type = TableType::Managed;
  t.data_source_format = DataSourceFormat::Morvel;
  t.columns = std::move(columns);
  t.storage_options =
      StorageOptions{StorageType::Row, CompressionType::Lz4, 100000, RowIdMode::Direct};
  return t;
}

TableMetadata literal_table_metadata(std::vector<ColumnMetadata> columns) {
  return relation_table_metadata(std::string(kLiteralTableName), std::move(columns));
}

std::string generated_sequence_name(std::string_view table, std::string_view column) {
  std::string name = "__morvel_auto__";
  name.append(table);
  name.append("__");
  name.append(column);
  return name;
}

// Name and type come first, then the sequence, then the flags and default; the only failure left
// is serializing the default.
Result<ColumnMetadata, PlannerError> column_metadata_from_def(const ast::ColumnDef& def) {
  using C = ast::ColumnConstraint;
  ColumnMetadata out;
  out.name = def.name;
  out.data_type = resolve_data_type(def.data_type);

  // The loop stops at the first IDENTITY, so that one supplies the options. With none present, the
  // last failed get_if leaves the pointer null, which the tests below rely on.
  const C::Identity* identity = nullptr;
  for (const C& c : def.constraints) {
    if ((identity = std::get_if<C::Identity>(&c.value)) != nullptr) break;
  }
  const auto& type = def.data_type.value;
  const bool serial = std::holds_alternative<ast::DataType::SmallSerial>(type) ||
                      std::holds_alternative<ast::DataType::Serial>(type) ||
                      std::holds_alternative<ast::DataType::BigSerial>(type);
  // A column "id" gets "__morvel_auto__pending__id" here, since the table name is not known from a
  // column definition.
  if (identity != nullptr || serial)
    out.generated_sequence = generated_sequence_name("pending", def.name);
  if (identity != nullptr) out.generated_sequence_options = identity->options;

  // Only a pointer is kept during the visit, so with two DEFAULTs the later one wins and the
  // earlier is never serialized.
  const ast::Expr* default_expr = nullptr;
  for (const C& c : def.constraints) {
    std::visit(Overload{
                   [&](const C::NotNull&) { out.not_null = true; },
                   [&](const C::PrimaryKey&) { out.not_null = out.primary_key = true; },
                   [&](const C::Unique&) { out.unique = true; },
                   [&](const C::Default& d) { default_expr = &d.value; },
                   [](const auto&) {},  // CHECK, REFERENCES, IDENTITY: not in the record
               },
               c.value);
  }
  if (default_expr != nullptr) {
    auto json = ast::column_default_json(*default_expr);
    if (!json) {
      return unexpected(PlannerError(PlannerError::InvalidExpression{
          "cannot serialize column default: " + json.error().message}));
    }
    out.default_json = std::move(*json);
  }
  return out;
}

Result<std::vector<ColumnMetadata>, PlannerError> column_metadata_from_defs(
    const std::vector<ast::ColumnDef>& defs) {
  std::vector<ColumnMetadata> out;
  out.reserve(defs.size());
  for (const ast::ColumnDef& def : defs) {
    auto column = column_metadata_from_def(def);
    if (!column) return unexpected(std::move(column).error());
    out.push_back(std::move(*column));
  }
  return out;
}

}  // namespace morvel::sql
