// SqlCatalog: the committed catalog's tables and indexes, each in a map keyed by its own name
// (names compared byte for byte), and the last ids handed out. Not synchronised: callers
// hold the catalog's reader-writer lock (for writing when they change the maps or counters).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/random.h"
#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/planner_error.h"

namespace morvel::sql {

class CatalogOverlay;

// Hash for maps keyed by std::string and looked up by std::string_view.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The distinct table names `table`'s foreign keys reference, in declaration order; nothing
// when its stored constraint list does not read.
std::optional<std::vector<std::string>> foreign_key_parents(const TableMetadata& table);
// Whether a foreign key of `table` references the table named `referenced`, or its stored
// constraint list does not read.
bool may_reference(const TableMetadata& table, std::string_view referenced);

class SqlCatalog {
 public:
  // Each map hashes under its own seed from the system random source.
  using TableMap = SeededTextMap<TableMetadata>;
  using IndexMap = SeededTextMap<IndexMetadata>;

  SqlCatalog();
  // A copy's per-table lists point into its own index map.
  SqlCatalog(const SqlCatalog& other);
  SqlCatalog& operator=(const SqlCatalog& other);
  SqlCatalog(SqlCatalog&& other) noexcept;
  SqlCatalog& operator=(SqlCatalog&& other) noexcept;

  // A stamp no other state of any catalog in the process carries: it changes with every change
  // of the tables or indexes, so lookups kept under it hold while it stays. A move keeps it
  // (the entries stay where they were) and gives the emptied catalog a new one.
  uint64_t version() const { return version_; }

  // Stores the table under its name, replacing the metadata of an entry of that name. A table
  // of that name in another catalog or namespace is refused with TableAlreadyExists and stays
  // (the map keys by bare name, so accepting it would silently lose the first table).
  Result<void, PlannerError> insert_table(TableMetadata metadata);
  // Stores the index under its name, replacing an entry of that name. Never fails.
  void insert_index(IndexMetadata metadata);
  // Removes and returns the entry; nothing when absent. A table's indexes are not touched.
  std::optional<TableMetadata> remove_table(std::string_view name);
  std::optional<IndexMetadata> remove_index(std::string_view name);
  // Names of all tables in byte order; valid while the map is unchanged.
  std::vector<std::string_view> list_table_names() const;
  // Copies of every table's metadata, by table id.
  std::vector<TableMetadata> clone_tables() const;

  // TableAlreadyExists when the name is taken (any namespace); otherwise inserts.
  Result<void, PlannerError> add_table(TableMetadata metadata);
  // In order: IndexAlreadyExists (name taken), TableNotFound (its table, position 0, 0),
  // ColumnNotFound (first indexed name that is not a column, with the table name). Nothing
  // changes on failure.
  Result<void, PlannerError> add_index(IndexMetadata metadata);
  // TableNotFound (position 0, 0) when absent; otherwise removes the table, then every index
  // whose `table` is the name.
  Result<void, PlannerError> remove_table_with_indexes(std::string_view name);

  const TableMetadata* find_table(std::string_view name) const;
  bool contains_table(std::string_view name) const { return find_table(name) != nullptr; }
  const IndexMetadata* find_index(std::string_view name) const;
  // Every index whose `table` equals `table` exactly, by index id (creation order).
  std::vector<const IndexMetadata*> indexes_for_table(std::string_view table) const;
  // The same list made by walking every index of the catalog; the upkeep of the per-table
  // lists is checked against it.
  std::vector<const IndexMetadata*> indexes_for_table_by_walk(std::string_view table) const;
  // The tables with a foreign key whose referenced table is exactly `table`, together with
  // every table whose stored constraint list does not read (a caller reading them reports it),
  // by table id: what a foreign-key check has to look at, without walking the catalog.
  std::vector<const TableMetadata*> tables_referencing(std::string_view table) const;
  // The same list made by reading every table's constraints; the upkeep is checked against it.
  std::vector<const TableMetadata*> tables_referencing_by_walk(std::string_view table) const;

  // Whether the committed catalog holds a table (or index) of the pending entry's name that
  // the overlay does not hide and that is not the same qualified object.
  bool conflicts_with_pending_table(const CatalogOverlay& overlay,
                                    const TableMetadata& pending) const;
  bool conflicts_with_pending_index(const CatalogOverlay& overlay,
                                    const IndexMetadata& pending) const;

  const TableMap& tables() const { return tables_; }
  const IndexMap& indexes() const { return indexes_; }

  // The next id, raising the counter at once (so ids handed out in a transaction that rolls
  // back stay spent); nothing when the 32-bit space is used up.
  std::optional<uint32_t> next_table_id();
  std::optional<uint32_t> next_index_id();

  // Largest ids handed out so far (0 in a new database); raised by DDL, never lowered.
  uint32_t last_table_id = 0;
  uint32_t last_index_id = 0;

 private:
  void restamp();
  void clear_after_move();
  void link_index(const IndexMetadata& index);
  void unlink_index(const IndexMetadata& index);
  void relink_all();
  void link_table(const TableMetadata& table);
  void unlink_table(const TableMetadata& table);
  // Points a copy's reference lists at its own table map.
  void relink_references(const SqlCatalog& other);

  uint64_t version_ = 0;
  TableMap tables_;
  IndexMap indexes_;
  // Each table name's indexes by index id, so that a statement's lookup costs the table's own
  // indexes rather than the whole catalog's; entries point into indexes_ (its nodes stay put).
  std::unordered_map<std::string, std::vector<const IndexMetadata*>, NameHash, std::equal_to<>>
      by_table_;
  // Each referenced table name's referencing tables by table id, and the tables whose
  // constraint list does not read; entries point into tables_.
  std::unordered_map<std::string, std::vector<const TableMetadata*>, NameHash, std::equal_to<>>
      referenced_by_;
  std::vector<const TableMetadata*> unreadable_constraints_;
};

}  // namespace morvel::sql
