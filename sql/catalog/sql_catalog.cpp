/*
 * Keeps the tables and indexes by name, plus two derived lookups that point into those maps: the
 * indexes of each table, and the tables whose foreign keys name a given table. Each change to an
 * entry unlinks it from the derived lists while its old contents are still there, changes the map,
 * then links the new contents. Linking and unlinking also renew the version stamp, so results kept
 * under an older stamp are known to be stale. Copies rebuild the lists for their own map nodes,
 * while moves carry nodes and lists over together.
 */
#include "sql/catalog/sql_catalog.h"

#include <algorithm>
#include <atomic>

#include "sql/catalog/stored_trees.h"

namespace morvel::sql {

namespace {

// One counter serves the whole process, so two catalogs never draw the same stamp. Relaxed order
// is enough because only uniqueness matters here; the catalog's data is guarded by its callers'
// lock. fetch_add returns the old value, so the first stamp is 1.
uint64_t next_catalog_stamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

void SqlCatalog::restamp() { version_ = next_catalog_stamp(); }

SqlCatalog::SqlCatalog() : version_(next_catalog_stamp()) {}

// The lists hold addresses of map nodes, and moving the maps hands the nodes over, so nothing has
// to be linked again and the version can stay.
SqlCatalog::SqlCatalog(SqlCatalog&& other) noexcept
    : last_table_id(other.last_table_id),
      last_index_id(other.last_index_id),
      version_(other.version_),
      tables_(std::move(other.tables_)),
      indexes_(std::move(other.indexes_)),
      by_table_(std::move(other.by_table_)),
      referenced_by_(std::move(other.referenced_by_)),
      unreadable_constraints_(std::move(other.unreadable_constraints_)) {
  other.clear_after_move();
}

SqlCatalog& SqlCatalog::operator=(SqlCatalog&& other) noexcept {
  if (this == &other) return *this;
  last_table_id = other.last_table_id;
  last_index_id = other.last_index_id;
  version_ = other.version_;
  tables_ = std::move(other.tables_);
  indexes_ = std::move(other.indexes_);
  by_table_ = std::move(other.by_table_);
  referenced_by_ = std::move(other.referenced_by_);
  unreadable_constraints_ = std::move(other.unreadable_constraints_);
  other.clear_after_move();
  return *this;
}

// A moved-from container holds unspecified contents, so each one is emptied explicitly. The new
// stamp keeps the emptied catalog from sharing a version with the one that took its entries.
void SqlCatalog::clear_after_move() {
  tables_.clear();
  indexes_.clear();
  by_table_.clear();
  referenced_by_.clear();
  unreadable_constraints_.clear();
  restamp();
}

SqlCatalog::SqlCatalog(const SqlCatalog& other)
    : last_table_id(other.last_table_id),
      last_index_id(other.last_index_id),
      version_(next_catalog_stamp()),
      tables_(other.tables_),
      indexes_(other.indexes_) {
  // The copied maps have nodes of their own, so the other catalog's pointers can't be reused. Both
  // steps need the maps filled first.
  relink_all();
  relink_references(other);
}

SqlCatalog& SqlCatalog::operator=(const SqlCatalog& other) {
  if (this == &other) return *this;
  last_table_id = other.last_table_id;
  last_index_id = other.last_index_id;
  tables_ = other.tables_;
  indexes_ = other.indexes_;
  // Assigning the maps has left the old lists pointing at entries that may be gone. Both relink
  // steps clear or replace them without following those pointers.
  relink_all();
  relink_references(other);
  restamp();
  return *this;
}

// `index` must be the entry inside indexes_, not a copy, because its address is what the list
// keeps.
void SqlCatalog::link_index(const IndexMetadata& index) {
  restamp();
  auto it = by_table_.find(index.table);
  if (it == by_table_.end())
    it = by_table_.emplace(index.table, std::vector<const IndexMetadata*>{}).first;
  auto& list = it->second;
  // Inserting at the upper bound keeps the list sorted by id: 7 added to 2, 5, 9 lands between 5
  // and 9.
  auto at = std::upper_bound(list.begin(), list.end(), index.index_id,
                             [](uint32_t id, const IndexMetadata* i) { return id < i->index_id; });
  list.insert(at, &index);
}

// Finds the list through the entry's current `table`, so it must run before the entry is
// overwritten, moved from or erased.
void SqlCatalog::unlink_index(const IndexMetadata& index) {
  restamp();
  auto it = by_table_.find(index.table);
  if (it == by_table_.end()) return;
  std::erase(it->second, &index);
  // Dropping an emptied list keeps the lookup from gathering names of tables that have no indexes
  // left.
  if (it->second.empty()) by_table_.erase(it);
}

void SqlCatalog::relink_all() {
  by_table_.clear();
  for (const auto& [_, index] : indexes_) link_index(index);
}

namespace {

// The name breaks ties between equal ids, so the order doesn't depend on the map's seed. The
// sorted lists, the merge in tables_referencing and the walk all use this one order.
bool by_table_id(const TableMetadata* a, const TableMetadata* b) {
  return a->table_id != b->table_id ? a->table_id < b->table_id : a->name < b->name;
}

void insert_by_table_id(std::vector<const TableMetadata*>& list, const TableMetadata& table) {
  list.insert(std::upper_bound(list.begin(), list.end(), &table, by_table_id), &table);
}

}  // namespace

std::optional<std::vector<std::string>> foreign_key_parents(const TableMetadata& table) {
  std::vector<std::string> out;
  // No constraint text means no parents, an empty list; nullopt is kept for a text that can't be
  // read.
  if (!table.constraints_json) return out;
  auto constraints = ast::table_constraints(table);
  if (!constraints) return std::nullopt;
  for (ast::TableConstraint& c : *constraints) {
    auto* fk = std::get_if<ast::TableConstraint::ForeignKey>(&c.value);
    // Two foreign keys to the same table give one name, so link_table adds the table to that
    // parent's list once.
    if (fk && std::find(out.begin(), out.end(), fk->referenced_table) == out.end()) {
      out.push_back(std::move(fk->referenced_table));
    }
  }
  return out;
}

bool may_reference(const TableMetadata& table, std::string_view referenced) {
  const std::optional<std::vector<std::string>> parents = foreign_key_parents(table);
  // An unreadable list counts as a possible reference, so a caller looks at the table rather than
  // passing over it.
  return !parents || std::find(parents->begin(), parents->end(), referenced) != parents->end();
}

// Puts a table either among the unreadable ones or under its parents, never both. A parent needn't
// exist in the catalog, and a table that references itself is listed under its own name. `table`
// must be the entry inside tables_.
void SqlCatalog::link_table(const TableMetadata& table) {
  restamp();
  const std::optional<std::vector<std::string>> parents = foreign_key_parents(table);
  if (!parents) {
    insert_by_table_id(unreadable_constraints_, table);
    return;
  }
  for (const std::string& parent : *parents) {
    auto it = referenced_by_.find(parent);
    if (it == referenced_by_.end())
      it = referenced_by_.emplace(parent, std::vector<const TableMetadata*>{}).first;
    insert_by_table_id(it->second, table);
  }
}

// Parses the constraint text again to find which lists hold the table, so the entry must still
// carry the text it was linked with.
void SqlCatalog::unlink_table(const TableMetadata& table) {
  restamp();
  // The same text reads the same way it did when linked.
  const std::optional<std::vector<std::string>> parents = foreign_key_parents(table);
  if (!parents) {
    std::erase(unreadable_constraints_, &table);
    return;
  }
  for (const std::string& parent : *parents) {
    auto it = referenced_by_.find(parent);
    if (it == referenced_by_.end()) continue;
    std::erase(it->second, &table);
    if (it->second.empty()) referenced_by_.erase(it);
  }
}

// Translates the other catalog's lists instead of parsing every constraint text again. tables_
// must already be a copy of the other's map: each name is looked up without a check for absence.
// The order carries over, so no sort is needed.
void SqlCatalog::relink_references(const SqlCatalog& other) {
  const auto mine = [&](const std::vector<const TableMetadata*>& theirs) {
    std::vector<const TableMetadata*> out;
    out.reserve(theirs.size());
    for (const TableMetadata* t : theirs) out.push_back(&tables_.find(t->name)->second);
    return out;
  };
  referenced_by_.clear();
  for (const auto& [parent, children] : other.referenced_by_) {
    referenced_by_.emplace(parent, mine(children));
  }
  unreadable_constraints_ = mine(other.unreadable_constraints_);
}

Result<void, PlannerError> SqlCatalog::insert_table(TableMetadata metadata) {
  auto it = tables_.find(metadata.name);
  if (it == tables_.end()) {
    // The key is copied first because the same emplace call moves the metadata that holds the
    // name.
    std::string key = metadata.name;
    link_table(tables_.emplace(std::move(key), std::move(metadata)).first->second);
    return {};
  }
  // Checked before anything is unlinked, so a refusal leaves the catalog and its version as they
  // were.
  if (it->second.catalog_name != metadata.catalog_name ||
      it->second.namespace_name != metadata.namespace_name) {
    return unexpected(PlannerError::TableAlreadyExists{metadata.name});
  }
  unlink_table(it->second);
  // Assigning in place keeps the node's address but may change its foreign keys, hence the unlink
  // before and the link after.
  it->second = std::move(metadata);
  link_table(it->second);
  return {};
}

void SqlCatalog::insert_index(IndexMetadata metadata) {
  auto it = indexes_.find(metadata.name);
  if (it == indexes_.end()) {
    std::string key = metadata.name;
    link_index(indexes_.emplace(std::move(key), std::move(metadata)).first->second);
  } else {
    // Its table or id may change with the new version.
    unlink_index(it->second);
    it->second = std::move(metadata);
    link_index(it->second);
  }
}

// Only the table's own entries in the reference lists go. Tables that reference it stay listed
// under its name, so tables_referencing still finds them after the removal.
std::optional<TableMetadata> SqlCatalog::remove_table(std::string_view name) {
  auto it = tables_.find(name);
  if (it == tables_.end()) return std::nullopt;
  unlink_table(it->second);
  TableMetadata out = std::move(it->second);
  tables_.erase(it);
  return out;
}

std::optional<IndexMetadata> SqlCatalog::remove_index(std::string_view name) {
  auto it = indexes_.find(name);
  if (it == indexes_.end()) return std::nullopt;
  // Must come before the move below, which would empty the `table` name that unlinking looks up.
  unlink_index(it->second);
  IndexMetadata out = std::move(it->second);
  indexes_.erase(it);
  return out;
}

std::vector<std::string_view> SqlCatalog::list_table_names() const {
  std::vector<std::string_view> out;
  out.reserve(tables_.size());
  for (const auto& [name, _] : tables_) out.push_back(name);
  // The maps' order changes with their seeds from run to run; callers get a fixed one.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<TableMetadata> SqlCatalog::clone_tables() const {
  std::vector<TableMetadata> out;
  out.reserve(tables_.size());
  for (const auto& [_, table] : tables_) out.push_back(table);
  std::sort(out.begin(), out.end(),
            [](const TableMetadata& a, const TableMetadata& b) { return a.table_id < b.table_id; });
  return out;
}

Result<void, PlannerError> SqlCatalog::add_table(TableMetadata metadata) {
  if (tables_.contains(metadata.name)) {
    return unexpected(PlannerError::TableAlreadyExists{metadata.name});
  }
  std::string key = metadata.name;
  link_table(tables_.emplace(std::move(key), std::move(metadata)).first->second);
  return {};
}

Result<void, PlannerError> SqlCatalog::add_index(IndexMetadata metadata) {
  if (indexes_.contains(metadata.name)) {
    return unexpected(PlannerError::IndexAlreadyExists{metadata.name});
  }
  auto table = tables_.find(metadata.table);
  if (table == tables_.end()) {
    return unexpected(PlannerError::TableNotFound{metadata.table, 0, 0});
  }
  const auto& columns = table->second.columns;
  for (const auto& wanted : metadata.columns) {
    const bool found = std::any_of(columns.begin(), columns.end(),
                                   [&](const ColumnMetadata& c) { return c.name == wanted; });
    if (!found) return unexpected(PlannerError::ColumnNotFound{wanted, metadata.table, 0, 0});
  }
  std::string key = metadata.name;
  link_index(indexes_.emplace(std::move(key), std::move(metadata)).first->second);
  return {};
}

// remove_table leaves by_table_ alone, so the index list is still there to walk afterwards.
Result<void, PlannerError> SqlCatalog::remove_table_with_indexes(std::string_view name) {
  if (!remove_table(name)) {
    return unexpected(PlannerError::TableNotFound{std::string(name), 0, 0});
  }
  auto listed = by_table_.find(name);
  if (listed == by_table_.end()) return {};
  // Erases straight from the map, since unlink_index would shrink the vector being walked. The
  // name is used to find the entry before the erase destroys it.
  for (const IndexMetadata* index : listed->second) indexes_.erase(indexes_.find(index->name));
  by_table_.erase(listed);
  // The direct erases above bypass unlink_index and so its restamp.
  restamp();
  return {};
}

const TableMetadata* SqlCatalog::find_table(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

std::optional<uint32_t> SqlCatalog::next_table_id() {
  // UINT32_MAX itself is handed out once; after that the counter stays put instead of wrapping to
  // 0 and repeating ids.
  if (last_table_id == UINT32_MAX) return std::nullopt;
  return ++last_table_id;
}

std::optional<uint32_t> SqlCatalog::next_index_id() {
  if (last_index_id == UINT32_MAX) return std::nullopt;
  return ++last_index_id;
}

const IndexMetadata* SqlCatalog::find_index(std::string_view name) const {
  auto it = indexes_.find(name);
  return it == indexes_.end() ? nullptr : &it->second;
}

// Returns a copy of the list, but its pointers lead into indexes_ and end with the entries they
// name.
std::vector<const IndexMetadata*> SqlCatalog::indexes_for_table(std::string_view table) const {
  auto it = by_table_.find(table);
  if (it == by_table_.end()) return {};
  return it->second;
}

std::vector<const IndexMetadata*> SqlCatalog::indexes_for_table_by_walk(
    std::string_view table) const {
  std::vector<const IndexMetadata*> out;
  out.reserve(4);
  for (const auto& [_, index] : indexes_) {
    if (index.table == table) out.push_back(&index);
  }
  // Creation order, whatever the map's seed: index upkeep (and so which violation a row
  // reports first) runs in this order.
  std::sort(out.begin(), out.end(), [](const IndexMetadata* a, const IndexMetadata* b) {
    return a->index_id < b->index_id;
  });
  return out;
}

std::vector<const TableMetadata*> SqlCatalog::tables_referencing(std::string_view table) const {
  auto it = referenced_by_.find(table);
  // Even a name nobody is known to reference gets the unreadable tables, because any of them
  // might.
  if (it == referenced_by_.end()) return unreadable_constraints_;
  if (unreadable_constraints_.empty()) return it->second;
  std::vector<const TableMetadata*> out;
  out.reserve(it->second.size() + unreadable_constraints_.size());
  // Both lists are sorted and share no table, so the merge is sorted and free of duplicates:
  // children 3 and 8 with unreadable 5 give 3, 5, 8.
  std::merge(it->second.begin(), it->second.end(), unreadable_constraints_.begin(),
             unreadable_constraints_.end(), std::back_inserter(out), by_table_id);
  return out;
}

std::vector<const TableMetadata*> SqlCatalog::tables_referencing_by_walk(
    std::string_view table) const {
  std::vector<const TableMetadata*> out;
  for (const auto& [_, t] : tables_) {
    if (may_reference(t, table)) out.push_back(&t);
  }
  std::sort(out.begin(), out.end(), by_table_id);
  return out;
}

}  // namespace morvel::sql
