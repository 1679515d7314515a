// CatalogOverlay: the catalog changes of one transaction that are not committed yet. Every
// catalog question inside the transaction is answered from it first and from the committed
// SqlCatalog second. It has no lock of its own: it belongs to one transaction, and its
// lookups run while the caller holds the catalog lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/out_of_line_members.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/commit_ledger.h"
#include "sql/catalog/sql_catalog.h"

namespace morvel::sql {

using NamespaceName = std::pair<std::string, std::string>;  // (catalog, namespace)

class CatalogOverlay {
 public:
  std::map<std::string, PersistedCatalogMeta> pending_catalogs;
  std::set<std::string> dropped_catalogs;
  std::map<NamespaceName, PersistedNamespaceMeta> pending_namespaces;
  std::set<NamespaceName> dropped_namespaces;
  std::map<QualifiedName, TableMetadata> pending_tables;
  std::set<QualifiedName> dropped_tables;
  std::map<QualifiedIndexName, IndexMetadata> pending_indexes;
  std::set<QualifiedIndexName> dropped_indexes;
  // Ids of committed tables and indexes this transaction dropped: a pending object may take
  // the place of those, but of no other committed object (that one was created by a
  // transaction that committed meanwhile).
  std::set<uint32_t> replaced_table_ids;
  std::set<uint32_t> replaced_index_ids;
  // The committed indexes as of the transaction's snapshot: one created by a commit after
  // `view_stamp` holds none of the rows the snapshot has and the commit did not see, so it is
  // hidden. No ledger: every committed index is seen.
  const CommitLedger* view_ledger = nullptr;
  uint64_t view_stamp = 0;

  CatalogOverlay();
  MORVEL_DECLARE_COPY_AND_MOVE(CatalogOverlay);

  // Whether there are no catalog changes; the snapshot view is not one.
  bool empty() const;
  void see_as_of(const CommitLedger& ledger, uint64_t stamp) {
    view_ledger = &ledger;
    view_stamp = stamp;
  }
  // Whether the snapshot view hides a committed index (plans kept for every transaction may
  // use it, so such a transaction keeps and reuses none).
  bool hides_committed_indexes() const {
    return view_ledger != nullptr && view_ledger->any_index_created_after(view_stamp);
  }
  // Whether what is planned or resolved over this overlay is everyone's (a shared cached plan,
  // a kept statement target): the overlay holds no changes of its transaction and its
  // snapshot hides no committed index.
  bool plans_are_shared() const { return empty() && !hides_committed_indexes(); }
  friend bool operator==(const CatalogOverlay&, const CatalogOverlay&) = default;

  // ---- updates (they check nothing; the statement has checked and written already) ----

  // Records a created or changed table or view; the name leaves `dropped_tables`.
  void put_table(const QualifiedName& name, TableMetadata metadata);
  // Records a dropped table or view with its pending indexes, and the committed indexes of
  // the committed table of that name in `committed`, so a table created under the same name
  // later in the transaction does not inherit them.
  void drop_table(const QualifiedName& name, const SqlCatalog& committed);
  void put_index(const QualifiedIndexName& name, IndexMetadata metadata);
  void drop_index(const QualifiedIndexName& name, const SqlCatalog& committed);

  // ---- lookups -----------------------------------------------------------------------

  bool is_namespace_dropped(std::string_view catalog, std::string_view ns) const;
  // The one pending entry of that own name; nothing when none or several.
  const TableMetadata* find_pending_table(std::string_view name) const;
  const IndexMetadata* find_pending_index(std::string_view name) const;
  bool is_index_hidden(const SqlCatalog& committed, const IndexMetadata& index) const;

  // The table or view of that name visible to the transaction, or null.
  static const TableMetadata* lookup_table(const SqlCatalog& committed, std::string_view name,
                                           const CatalogOverlay& overlay);
  static bool table_exists(const SqlCatalog& committed, std::string_view name,
                           const CatalogOverlay& overlay) {
    return lookup_table(committed, name, overlay) != nullptr;
  }
  // The index of that name visible to the transaction, or null.
  static const IndexMetadata* lookup_index(const SqlCatalog& committed, std::string_view name,
                                           const CatalogOverlay& overlay);
  // The visible indexes of the visible table of that name: committed ones first.
  static std::vector<const IndexMetadata*> indexes_for_table(const SqlCatalog& committed,
                                                             const CatalogOverlay& overlay,
                                                             std::string_view table);
  // What SqlCatalog::tables_referencing lists, among the tables visible to the transaction:
  // the committed list's tables as the transaction sees them, and every pending table; by id.
  static std::vector<const TableMetadata*> tables_referencing(const SqlCatalog& committed,
                                                              const CatalogOverlay& overlay,
                                                              std::string_view table);
  // Copies of every visible table, in no particular order.
  static std::vector<TableMetadata> list_tables(const SqlCatalog& committed,
                                                const CatalogOverlay& overlay);
  // Every visible table as the catalog's or the overlay's entry, in no particular order.
  static std::vector<const TableMetadata*> visible_tables(const SqlCatalog& committed,
                                                          const CatalogOverlay& overlay);
};

// What a commit of `overlay` changes of the committed catalog: the ids of the committed tables
// whose entry it changes (their indexes, their shape, their existence), and of the indexes it
// creates. Read before the overlay is applied.
struct CatalogChangeIds {
  std::vector<uint32_t> tables;
  std::vector<uint32_t> created_indexes;
};
CatalogChangeIds catalog_change_ids(const SqlCatalog& committed, const CatalogOverlay& overlay);

// Applies a committed transaction's overlay to the committed catalog: dropped tables (with
// their indexes) and indexes are removed, then pending ones inserted.
void apply_catalog_overlay(SqlCatalog& catalog, CatalogOverlay overlay);

}  // namespace morvel::sql
