/*
 * Lays one transaction's uncommitted catalog changes over the committed catalog and finally merges
 * them into it. The put and drop methods keep the pending and dropped sets in step, the lookups
 * combine those sets with the committed objects, and apply_catalog_overlay writes the result. The
 * committed catalog finds objects by bare name, while the overlay keys them by qualified name, so
 * much of the code checks that a name found belongs to the namespace that was meant. The lookups
 * return pointers into the overlay or the committed catalog, which hold only while neither is
 * changed.
 */
#include "sql/catalog/catalog_overlay.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace morvel::sql {
namespace {

bool same_table(const TableMetadata& a, const TableMetadata& b) {
  return a.catalog_name == b.catalog_name && a.namespace_name == b.namespace_name &&
         a.name == b.name;
}

// Goes through the whole map, because its keys are qualified names and a bare name may occur in
// several namespaces. Null stands both for no match and for more than one.
template <class Map>
const typename Map::mapped_type* find_single_by_name(const Map& map, std::string_view name) {
  const typename Map::mapped_type* found = nullptr;
  for (const auto& [_, meta] : map) {
    if (meta.name != name) continue;
    if (found) return nullptr;  // ambiguous among pending objects
    found = &meta;
  }
  return found;
}

}  // namespace

CatalogOverlay::CatalogOverlay() = default;
MORVEL_DEFINE_COPY_AND_MOVE(CatalogOverlay);

// Looks at pending and dropped objects only. The ids of replaced objects and the view ledger are
// not counted, so an overlay that is empty here can still hide an index through the ledger test in
// is_index_hidden.
bool CatalogOverlay::empty() const {
  return pending_catalogs.empty() && dropped_catalogs.empty() && pending_namespaces.empty() &&
         dropped_namespaces.empty() && pending_tables.empty() && dropped_tables.empty() &&
         pending_indexes.empty() && dropped_indexes.empty();
}

// Clears an earlier drop of the same name, so a name is not pending and dropped at once. The
// indexes that drop_table marked as dropped stay marked.
void CatalogOverlay::put_table(const QualifiedName& name, TableMetadata metadata) {
  dropped_tables.erase(name);
  pending_tables.insert_or_assign(name, std::move(metadata));
}

// Removes the pending table, marks the name as dropped and takes the table's indexes along,
// pending and committed. The mark is set even if the table existed in this overlay alone.
void CatalogOverlay::drop_table(const QualifiedName& name, const SqlCatalog& committed) {
  pending_tables.erase(name);
  dropped_tables.insert(name);
  std::erase_if(pending_indexes, [&](const auto& e) {
    return e.first.catalog == name.catalog && e.first.ns == name.ns && e.first.table == name.name;
  });
  const TableMetadata* old = committed.find_table(name.name);
  // The lookup is by bare name and may have found a table in another namespace. Dropping
  // default/a/users while the committed one is default/b/users must not touch the latter's ids or
  // indexes.
  if (!old || old->qualified_name() != name) return;
  replaced_table_ids.insert(old->table_id);
  for (const IndexMetadata* index : committed.indexes_for_table(name.name)) {
    if (index->catalog_name != name.catalog || index->namespace_name != name.ns) continue;
    // These marks matter when the table is created again in the same transaction: put_table then
    // removes the table's own drop mark, and without them the old table's indexes would show up on
    // the new one.
    dropped_indexes.insert(index->qualified_name());
    replaced_index_ids.insert(index->index_id);
  }
}

void CatalogOverlay::put_index(const QualifiedIndexName& name, IndexMetadata metadata) {
  dropped_indexes.erase(name);
  pending_indexes.insert_or_assign(name, std::move(metadata));
}

void CatalogOverlay::drop_index(const QualifiedIndexName& name, const SqlCatalog& committed) {
  pending_indexes.erase(name);
  dropped_indexes.insert(name);
  const IndexMetadata* old = committed.find_index(name.name);
  // The id is recorded just when the committed index is the very one named, with catalog,
  // namespace and table equal too.
  if (old && old->qualified_name() == name) replaced_index_ids.insert(old->index_id);
}

// Dropping a catalog hides its namespaces as well, without an entry for each of them in
// dropped_namespaces.
bool CatalogOverlay::is_namespace_dropped(std::string_view catalog, std::string_view ns) const {
  if (dropped_catalogs.contains(std::string(catalog))) return true;
  return dropped_namespaces.contains(NamespaceName(catalog, ns));
}

const TableMetadata* CatalogOverlay::find_pending_table(std::string_view name) const {
  return find_single_by_name(pending_tables, name);
}

const IndexMetadata* CatalogOverlay::find_pending_index(std::string_view name) const {
  return find_single_by_name(pending_indexes, name);
}

// The committed catalog holds one table per bare name, so a pending table clashes with a committed
// one of the same name elsewhere. With default/a/users committed, a pending default/b/users
// conflicts, while a pending default/a/users is a new version and does not. The clash also goes
// away when the committed table is dropped, directly or with its namespace.
bool SqlCatalog::conflicts_with_pending_table(const CatalogOverlay& overlay,
                                              const TableMetadata& pending) const {
  const TableMetadata* committed = find_table(pending.name);
  if (!committed) return false;
  if (overlay.is_namespace_dropped(committed->catalog_name, committed->namespace_name) ||
      overlay.dropped_tables.contains(committed->qualified_name())) {
    return false;
  }
  return !same_table(*committed, pending);
}

// Follows the same rule as for tables, with one more way out: dropping the committed index's table
// also frees its name. The qualified name includes the table, so an index of the same name on
// another table of the same namespace is a conflict.
bool SqlCatalog::conflicts_with_pending_index(const CatalogOverlay& overlay,
                                              const IndexMetadata& pending) const {
  const IndexMetadata* committed = find_index(pending.name);
  if (!committed) return false;
  if (overlay.is_namespace_dropped(committed->catalog_name, committed->namespace_name) ||
      overlay.dropped_indexes.contains(committed->qualified_name()) ||
      overlay.dropped_tables.contains(
          QualifiedName{committed->catalog_name, committed->namespace_name, committed->table})) {
    return false;
  }
  return committed->qualified_name() != pending.qualified_name();
}

// Resolves a bare name to the table this transaction sees. A pending table takes precedence over
// the committed one, and if it is in a dropped namespace or conflicts, the answer is null with no
// fallback to the committed table.
const TableMetadata* CatalogOverlay::lookup_table(const SqlCatalog& committed,
                                                  std::string_view name,
                                                  const CatalogOverlay& overlay) {
  if (const TableMetadata* pending = overlay.find_pending_table(name)) {
    if (overlay.is_namespace_dropped(pending->catalog_name, pending->namespace_name)) {
      return nullptr;
    }
    if (committed.conflicts_with_pending_table(overlay, *pending)) return nullptr;
    return pending;
  }
  const TableMetadata* table = committed.find_table(name);
  if (!table) return nullptr;
  if (overlay.is_namespace_dropped(table->catalog_name, table->namespace_name) ||
      overlay.dropped_tables.contains(table->qualified_name())) {
    return nullptr;
  }
  return table;
}

// An index is visible only when its table is too, so the tests go from the index itself to its
// namespace and then its table. It serves pending and committed indexes alike.
bool CatalogOverlay::is_index_hidden(const SqlCatalog& committed,
                                     const IndexMetadata& index) const {
  // The ledger is optional. When present, it hides indexes created after this view's stamp, even
  // ones that are otherwise committed and not dropped.
  if (view_ledger && view_ledger->index_created_after(index.index_id, view_stamp)) return true;
  if (dropped_indexes.contains(index.qualified_name())) return true;
  if (is_namespace_dropped(index.catalog_name, index.namespace_name)) return true;
  if (dropped_tables.contains(QualifiedName{index.catalog_name, index.namespace_name, index.table}))
    return true;
  // The table's name may now resolve to a table in another namespace, for example a pending one
  // that took the name over. The index belongs to the old table and has to stay hidden, hence the
  // comparison of catalog and namespace.
  const TableMetadata* table = lookup_table(committed, index.table, *this);
  return !table || table->catalog_name != index.catalog_name ||
         table->namespace_name != index.namespace_name;
}

const IndexMetadata* CatalogOverlay::lookup_index(const SqlCatalog& committed,
                                                  std::string_view name,
                                                  const CatalogOverlay& overlay) {
  // As with tables, a pending index that is hidden or in conflict gives null instead of uncovering
  // a committed one.
  if (const IndexMetadata* pending = overlay.find_pending_index(name)) {
    if (overlay.is_index_hidden(committed, *pending) ||
        committed.conflicts_with_pending_index(overlay, *pending)) {
      return nullptr;
    }
    return pending;
  }
  const IndexMetadata* index = committed.find_index(name);
  if (!index || overlay.is_index_hidden(committed, *index)) return nullptr;
  return index;
}

std::vector<const IndexMetadata*> CatalogOverlay::indexes_for_table(const SqlCatalog& committed,
                                                                    const CatalogOverlay& overlay,
                                                                    std::string_view table) {
  std::vector<const IndexMetadata*> out;
  // The table is resolved first, so an unknown or dropped table gives an empty list whatever
  // indexes are stored under its name.
  const TableMetadata* found = lookup_table(committed, table, overlay);
  if (!found) return out;
  if (overlay.plans_are_shared()) {
    // Nothing is hidden or pending: an index is visible when it is of the table found, which is
    // the committed one of that name.
    out = committed.indexes_for_table(table);
    std::erase_if(out, [&](const IndexMetadata* i) {
      return i->catalog_name != found->catalog_name || i->namespace_name != found->namespace_name;
    });
    return out;
  }
  auto belongs = [&](const IndexMetadata& i) {
    return i.catalog_name == found->catalog_name && i.namespace_name == found->namespace_name &&
           !overlay.is_index_hidden(committed, i);
  };
  for (const IndexMetadata* i : committed.indexes_for_table(table)) {
    // A pending entry of the same qualified name is this index's new version.
    if (belongs(*i) && !overlay.pending_indexes.contains(i->qualified_name())) out.push_back(i);
  }
  // Pending indexes follow the committed ones, so a changed index moves behind the unchanged ones
  // in the result.
  for (const auto& [_, i] : overlay.pending_indexes) {
    if (i.table == table && belongs(i)) out.push_back(&i);
  }
  return out;
}

std::vector<const TableMetadata*> CatalogOverlay::visible_tables(const SqlCatalog& committed,
                                                                 const CatalogOverlay& overlay) {
  if (overlay.empty()) {
    // Every committed table is visible as it is; keyed the same way as the names below, so
    // that they come in the same order.
    std::unordered_map<std::string_view, const TableMetadata*> by_name;
    for (const auto& [name, t] : committed.tables()) by_name.emplace(name, &t);
    std::vector<const TableMetadata*> out;
    out.reserve(by_name.size());
    for (const auto& [name, t] : by_name) out.push_back(t);
    return out;
  }
  // The set brings each name up once: a committed table with a pending new version would otherwise
  // be looked up and listed twice. The views point at strings owned by the committed catalog and
  // the overlay.
  std::unordered_set<std::string_view> names;
  for (const auto& [name, _] : committed.tables()) names.insert(name);
  for (const auto& [_, t] : overlay.pending_tables) names.insert(t.name);
  std::vector<const TableMetadata*> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    if (const TableMetadata* t = lookup_table(committed, name, overlay)) out.push_back(t);
  }
  return out;
}

std::vector<const TableMetadata*> CatalogOverlay::tables_referencing(const SqlCatalog& committed,
                                                                     const CatalogOverlay& overlay,
                                                                     std::string_view table) {
  if (overlay.empty()) return committed.tables_referencing(table);
  // A visible table is a committed one as it stands, which the committed list covers, or a
  // pending one.
  std::vector<const TableMetadata*> out;
  for (const TableMetadata* t : committed.tables_referencing(table)) {
    // Compares addresses, not names: if a pending version replaces `t`, the lookup returns a
    // different object and the committed one is left out. The pending version is then judged by
    // its own references in the next loop.
    if (lookup_table(committed, t->name, overlay) == t) out.push_back(t);
  }
  for (const auto& [_, t] : overlay.pending_tables) {
    if (lookup_table(committed, t.name, overlay) == &t && may_reference(t, table)) {
      out.push_back(&t);
    }
  }
  // The two loops yield committed tables first and pending ones in map order; sorting by id, then
  // by name for equal ids, merges them into one order.
  std::sort(out.begin(), out.end(), [](const TableMetadata* a, const TableMetadata* b) {
    return a->table_id != b->table_id ? a->table_id < b->table_id : a->name < b->name;
  });
  return out;
}

// Returns copies, so the list stays valid after the overlay or the committed catalog changes.
std::vector<TableMetadata> CatalogOverlay::list_tables(const SqlCatalog& committed,
                                                       const CatalogOverlay& overlay) {
  std::vector<TableMetadata> out;
  for (const TableMetadata* t : visible_tables(committed, overlay)) out.push_back(*t);
  return out;
}

// Reduces an overlay to the ids a commit has to know about: the committed tables it changes,
// directly or through their indexes, and the indexes it newly creates on tables that already
// exist.
CatalogChangeIds catalog_change_ids(const SqlCatalog& committed, const CatalogOverlay& overlay) {
  CatalogChangeIds out;
  // Adds an id just when the committed table has this exact qualified name. A table created in
  // this transaction has no committed counterpart and so adds nothing.
  auto committed_table = [&](const std::string& catalog, const std::string& ns,
                             const std::string& name) {
    const TableMetadata* t = committed.find_table(name);
    if (t && t->catalog_name == catalog && t->namespace_name == ns) {
      out.tables.push_back(t->table_id);
    }
  };
  for (const auto& [q, t] : overlay.pending_tables) committed_table(q.catalog, q.ns, q.name);
  for (const QualifiedName& q : overlay.dropped_tables) committed_table(q.catalog, q.ns, q.name);
  for (const QualifiedIndexName& q : overlay.dropped_indexes) {
    committed_table(q.catalog, q.ns, q.table);
  }
  for (const auto& [q, i] : overlay.pending_indexes) {
    committed_table(q.catalog, q.ns, q.table);
    // An index made with its table holds every row an older snapshot could write there.
    const auto pending = overlay.pending_tables.find(QualifiedName{q.catalog, q.ns, q.table});
    if (pending != overlay.pending_tables.end()) {
      const TableMetadata* t = committed.find_table(q.table);
      // A differing id means that the table itself is new. With committed users as id 4, a pending
      // users with id 9 has its indexes skipped, while one with id 4 is an altered table and its
      // indexes are examined below.
      if (!t || t->table_id != pending->second.table_id) continue;
    }
    const IndexMetadata* before = committed.find_index(q.name);
    // A table's change registers its indexes again under their ids: not a new index.
    if (!before || before->index_id != i.index_id) out.created_indexes.push_back(i.index_id);
  }
  // One table can be added several times, for instance when it is altered and one of its indexes
  // is dropped. std::unique removes only neighbouring duplicates, so the sort must come first: 4,
  // 2, 4 becomes 2, 4.
  std::sort(out.tables.begin(), out.tables.end());
  out.tables.erase(std::unique(out.tables.begin(), out.tables.end()), out.tables.end());
  return out;
}

// Merges the overlay into `catalog`, removals before insertions, so that a name freed by a drop
// can be taken by a pending object in another namespace. The overlay is taken by value because its
// pending records are moved out.
void apply_catalog_overlay(SqlCatalog& catalog, CatalogOverlay overlay) {
  auto in_dropped_namespace = [&](std::string_view c, std::string_view n) {
    return overlay.is_namespace_dropped(c, n);
  };
  // Whole catalogs and namespaces first.
  if (!overlay.dropped_catalogs.empty() || !overlay.dropped_namespaces.empty()) {
    // Names are collected first and removed afterwards, since removing an entry during the loop
    // would change the map being iterated.
    std::vector<std::string> gone;
    for (const auto& [name, t] : catalog.tables()) {
      if (in_dropped_namespace(t.catalog_name, t.namespace_name)) gone.push_back(name);
    }
    for (const auto& name : gone) (void)catalog.remove_table_with_indexes(name);
    // Gathered after the tables are gone, so this picks up just the indexes that did not leave
    // with their table.
    std::vector<std::string> gone_indexes;
    for (const auto& [name, i] : catalog.indexes()) {
      if (in_dropped_namespace(i.catalog_name, i.namespace_name)) gone_indexes.push_back(name);
    }
    for (const auto& name : gone_indexes) catalog.remove_index(name);
  }
  for (const QualifiedName& q : overlay.dropped_tables) {
    const TableMetadata* t = catalog.find_table(q.name);
    // Without the comparison, dropping a table in one namespace could remove a committed table of
    // the same bare name in another.
    if (t && t->qualified_name() == q) (void)catalog.remove_table_with_indexes(q.name);
  }
  for (const QualifiedIndexName& q : overlay.dropped_indexes) {
    const IndexMetadata* i = catalog.find_index(q.name);
    if (i && i->qualified_name() == q) catalog.remove_index(q.name);
  }
  for (auto& [q, t] : overlay.pending_tables) {
    // A pending object whose namespace or catalog was dropped in the same transaction is
    // discarded, as the lookups already treat it as hidden.
    if (in_dropped_namespace(q.catalog, q.ns)) continue;
    // The commit's name check ran before; a refusal here cannot happen.
    (void)catalog.insert_table(std::move(t));
  }
  // Indexes go in after the tables, so the table an index names is already in place.
  for (auto& [q, i] : overlay.pending_indexes) {
    if (in_dropped_namespace(q.catalog, q.ns)) continue;
    catalog.insert_index(std::move(i));
  }
}

}  // namespace morvel::sql
