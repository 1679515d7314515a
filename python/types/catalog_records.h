// The catalog record classes CatalogInfo, NamespaceInfo, TableInfo and ColumnInfo: read-only
// snapshots that the catalog client returns from its listings and takes as table definitions,
// registered on _morvel, types and catalog. Every read builds a new object (TableInfo.columns a
// new list of new ColumnInfo instances); records compare by identity.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvel::py {

struct ColumnRecord {
  static constexpr const char* class_name = "ColumnInfo";
  static constexpr const char* qualified_name = "builtins.ColumnInfo";
  static PyObject* python_type();
  std::string name;
  std::string type_name;
  uint64_t position = 0;
  bool nullable = true;
  std::optional<std::string> comment;
};

struct CatalogRecord {
  static constexpr const char* class_name = "CatalogInfo";
  static constexpr const char* qualified_name = "builtins.CatalogInfo";
  static PyObject* python_type();
  std::string name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
};

struct NamespaceRecord {
  static constexpr const char* class_name = "NamespaceInfo";
  static constexpr const char* qualified_name = "builtins.NamespaceInfo";
  static PyObject* python_type();
  std::string name;
  std::string catalog_name;
  std::optional<std::string> comment;
  std::optional<std::string> storage_root;
};

struct TableRecord {
  static constexpr const char* class_name = "TableInfo";
  static constexpr const char* qualified_name = "builtins.TableInfo";
  static PyObject* python_type();
  std::string name;
  std::string catalog_name;
  std::string namespace_name;
  std::string table_type = "MANAGED";
  std::optional<std::string> storage_location;
  std::optional<std::string> data_source_format;
  std::vector<ColumnRecord> columns;
  std::optional<std::vector<std::string>> primary_key;
  std::optional<std::string> comment;
};

// Argument conversions shared with the catalog client, the interpreter's or the binding layer's
// TypeError on failure (the caller adds the parameter note). Interpreter lock held.
// A sequence (not a str) of ColumnInfo instances (subclasses too), each one's fields copied.
bool to_column_records(PyObject* obj, std::vector<ColumnRecord>& out);
// None (absent) or a sequence (not a str) of str.
bool to_optional_str_list(PyObject* obj, std::optional<std::vector<std::string>>& out);

}  // namespace morvel::py
