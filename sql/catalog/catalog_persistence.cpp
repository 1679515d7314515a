/*
 * Writes a transaction's catalog changes as records in a key-value transaction and updates the
 * in-memory catalog once the store has committed them. Control enters at commit_catalog_changes,
 * which has the overlay's names checked against the committed catalog, then deletes dropped
 * records, puts pending ones and commits. The smaller save and delete functions each stage one
 * kind of record in the caller's transaction and never commit it. After an error, earlier writes
 * may therefore still sit in that transaction, and its owner has to roll it back.
 */
#include "sql/catalog/catalog_persistence.h"

#include <fmt/format.h>

#include <map>

#include "sql/catalog/catalog_keys.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/catalog_tree_codec.h"

namespace morvel::sql {
namespace {

using Err = CatalogStoreError;
using Void = Result<void, Err>;

// Moves a store error into CatalogStoreError, so store calls and catalog checks can share one
// early-return path.
Void kv(CoreResult<void> r) {
  if (!r) return unexpected(Err(std::move(r).error()));
  return {};
}

// Reads the whole range into memory, so callers delete keys after the iterator is gone and not
// while it is walking them. The cost grows with the number of records under the prefix.
Result<std::vector<KvPair>, Err> scan_all(KvTransaction& txn, ByteView prefix) {
  auto it = txn.scan_prefix(prefix);
  if (!it) return unexpected(Err(std::move(it).error()));
  std::vector<KvPair> out;
  while (auto pair = it->next()) out.push_back(std::move(*pair));
  return out;
}

Void check_name(std::string_view what, std::string_view name) {
  if (auto why = check_catalog_name(what, name)) return unexpected(Err::InvalidKey{*why});
  return {};
}

Void check_table_names(const TableMetadata& t) {
  MORVEL_TRY_VOID(check_name("catalog", t.catalog_name));
  MORVEL_TRY_VOID(check_name("namespace", t.namespace_name));
  return check_name("table", t.name);
}

// The table name is checked too because it is part of the index key, between the namespace and the
// index name.
Void check_index_names(const IndexMetadata& i) {
  MORVEL_TRY_VOID(check_name("catalog", i.catalog_name));
  MORVEL_TRY_VOID(check_name("namespace", i.namespace_name));
  MORVEL_TRY_VOID(check_name("table", i.table));
  return check_name("index", i.name);
}

// Deletes every record under `prefix` whose decoded catalog (and namespace) match.
template <class Decode, class Match>
Void delete_records_where(KvTransaction& txn, std::string_view prefix, Decode decode, Match match) {
  auto pairs = MORVEL_TRY(scan_all(txn, as_bytes(prefix)));
  // Keys are collected first and deleted in a second pass, so a record that cannot be decoded ends
  // the call before it has deleted anything. The decoding covers every record under the prefix,
  // including those that would not have matched.
  std::vector<Bytes> doomed;
  for (auto& [key, value] : pairs) {
    auto record = decode(value);
    if (!record) return unexpected(std::move(record).error());
    if (match(*record)) doomed.push_back(std::move(key));
  }
  for (auto& key : doomed) MORVEL_TRY_VOID(kv(txn.delete_key(std::move(key))));
  return {};
}

}  // namespace

Void write_catalog_meta(KvTransaction& txn, uint32_t last_table_id, uint32_t last_index_id) {
  return kv(txn.put(to_bytes(kCatalogHeaderKey),
                    encode_catalog_header(kCatalogLayoutVersion, last_table_id, last_index_id)));
}

Void save_table_metadata(KvTransaction& txn, const TableMetadata& table) {
  MORVEL_TRY_VOID(check_table_names(table));
  // The key is made of the three names alone, so saving again under the same names replaces the
  // record. After a rename the record under the old name remains until it is deleted separately.
  return kv(txn.put(table_meta_key(table.catalog_name, table.namespace_name, table.name),
                    constraints_to_json(table).encode()));
}

Void save_index_metadata(KvTransaction& txn, const IndexMetadata& index) {
  MORVEL_TRY_VOID(check_index_names(index));
  return kv(txn.put(index_meta_key(index.qualified_name()),
                    PersistedIndexMeta::from_index(index).encode()));
}

Void persist_table_meta(KvTransaction& txn, uint32_t last_table_id, uint32_t last_index_id,
                        const TableMetadata& table) {
  MORVEL_TRY_VOID(save_table_metadata(txn, table));
  return write_catalog_meta(txn, last_table_id, last_index_id);
}

Void persist_index_meta(KvTransaction& txn, uint32_t last_table_id, uint32_t last_index_id,
                        const IndexMetadata& index) {
  MORVEL_TRY_VOID(save_index_metadata(txn, index));
  return write_catalog_meta(txn, last_table_id, last_index_id);
}

Void delete_table_meta(KvTransaction& txn, const TableMetadata& table) {
  return kv(txn.delete_key(table_meta_key(table.catalog_name, table.namespace_name, table.name)));
}

Void delete_index_meta(KvTransaction& txn, const QualifiedIndexName& index) {
  return kv(txn.delete_key(index_meta_key(index)));
}

Void delete_table_index_metas(KvTransaction& txn, const QualifiedName& table) {
  MORVEL_TRY_VOID(kv(txn.delete_key(table_meta_key(table))));
  const Bytes prefix = table_index_prefix(table.catalog, table.ns, table.name);
  auto pairs = MORVEL_TRY(scan_all(txn, prefix));
  std::vector<std::string> names;
  names.reserve(pairs.size());
  // Index names are taken from the keys, not from the stored values, so an index record whose
  // value no longer decodes can still be dropped with its table.
  for (const auto& [key, _] : pairs)
    names.push_back(MORVEL_TRY(strip_catalog_key_prefix(prefix, key)));
  for (const auto& name : names) {
    MORVEL_TRY_VOID(kv(txn.delete_key(index_meta_key(table.catalog, table.ns, table.name, name))));
  }
  return {};
}

Void delete_sequence_states(KvTransaction& txn, const TableMetadata& table,
                            const SequenceOwnerReader& read_owner) {
  // A sequence key holds the sequence's name and not its table, so the states of all tables have
  // to be scanned to find the ones that belong here.
  auto pairs = MORVEL_TRY(scan_all(txn, as_bytes(kSequencePrefix)));
  auto own_sequence = [&](ByteView key) {
    const std::string_view name = as_string_view(key.subspan(kSequencePrefix.size()));
    for (const auto& c : table.columns) {
      if (c.generated_sequence && *c.generated_sequence == name) return true;
    }
    return false;
  };
  // Splits at the last dot, so a table name may itself contain dots: owner "a.b.c" belongs to
  // table "a.b". Owner "orders_old.id" does not match table "orders", and an owner without a dot
  // matches no table.
  auto owned_by_table = [&](std::string_view owner) {
    const size_t dot = owner.rfind('.');
    return dot != std::string_view::npos && owner.substr(0, dot) == table.name;
  };
  std::vector<Bytes> doomed;
  for (auto& [key, value] : pairs) {
    // The key is tested before the value is read, so the table's own sequence is deleted even when
    // its state is unreadable.
    if (own_sequence(key)) {
      doomed.push_back(std::move(key));
      continue;
    }
    auto owner = read_owner(value);
    // Another table's unreadable state must not block this drop; it is left as it is.
    if (!owner) continue;
    // The first dereference opens the result, the second the optional inside it; a state without
    // an owner is kept.
    if (*owner && owned_by_table(**owner)) doomed.push_back(std::move(key));
  }
  for (auto& key : doomed) MORVEL_TRY_VOID(kv(txn.delete_key(std::move(key))));
  return {};
}

// Reads only and writes nothing. Tables are handled before indexes because the index pass looks up
// each index's table in the finished `tables` map.
Void check_commit_names(const SqlCatalog& catalog, const CatalogOverlay& overlay) {
  // Only the overlay's names are looked at, so the check costs what the transaction changed.
  auto committed_table = [&](std::string_view name) -> const TableMetadata* {
    // The lookup is by bare name across all namespaces. A committed table that this transaction
    // drops counts as gone, which frees its name for a pending table elsewhere.
    const TableMetadata* t = catalog.find_table(name);
    if (!t || overlay.is_namespace_dropped(t->catalog_name, t->namespace_name) ||
        overlay.dropped_tables.contains(t->qualified_name())) {
      return nullptr;
    }
    return t;
  };
  auto conflict = [](std::string_view kind, std::string_view name, std::string_view c1,
                     std::string_view n1, std::string_view c2, std::string_view n2) {
    return unexpected(Err::InvalidKey{fmt::format(
        "{} name '{}' conflicts across namespaces: {}.{} vs {}.{}", kind, name, c1, n1, c2, n2)});
  };
  // The tables after the commit, by name, as far as the overlay touches them.
  std::map<std::string_view, const TableMetadata*> tables;
  for (const auto& [q, t] : overlay.pending_tables) {
    if (overlay.is_namespace_dropped(q.catalog, q.ns) || overlay.dropped_tables.contains(q)) {
      continue;
    }
    // The key is the bare name, so pending tables c.a.t and c.b.t collide here although their
    // qualified names differ. The views point into the overlay, which must not change while the
    // map is in use.
    auto [it, fresh] = tables.emplace(t.name, &t);
    if (!fresh) {
      const TableMetadata& other = *it->second;
      return conflict("table", t.name, other.catalog_name, other.namespace_name, t.catalog_name,
                      t.namespace_name);
    }
    const TableMetadata* other = committed_table(t.name);
    if (!other) continue;
    if (other->catalog_name != t.catalog_name || other->namespace_name != t.namespace_name) {
      return conflict("table", t.name, other->catalog_name, other->namespace_name, t.catalog_name,
                      t.namespace_name);
    }
    // Same qualified name: a change of the committed table, or a replacement of one this
    // transaction dropped; anything else was committed by another transaction meanwhile.
    if (other->table_id != t.table_id && !overlay.replaced_table_ids.contains(other->table_id)) {
      return unexpected(Err(CoreError::TxnConflict{}));
    }
  }
  // A pending table hides the committed one of the same name, so the answer is the state after the
  // commit.
  auto table_after = [&](std::string_view name) -> const TableMetadata* {
    if (auto it = tables.find(name); it != tables.end()) return it->second;
    return committed_table(name);
  };
  std::map<std::string_view, const IndexMetadata*> indexes;
  for (const auto& [q, i] : overlay.pending_indexes) {
    if (overlay.is_namespace_dropped(q.catalog, q.ns) || overlay.dropped_indexes.contains(q)) {
      continue;
    }
    auto [it, fresh] = indexes.emplace(i.name, &i);
    if (!fresh) {
      const IndexMetadata& other = *it->second;
      return conflict("index", i.name, other.catalog_name, other.namespace_name, i.catalog_name,
                      i.namespace_name);
    }
    const IndexMetadata* other = catalog.find_index(i.name);
    // A committed index also counts as gone when its table is dropped, even if the index itself is
    // not listed in `dropped_indexes`.
    if (other && !overlay.is_namespace_dropped(other->catalog_name, other->namespace_name) &&
        !overlay.dropped_indexes.contains(other->qualified_name()) &&
        !overlay.dropped_tables.contains(
            QualifiedName{other->catalog_name, other->namespace_name, other->table})) {
      if (other->catalog_name != i.catalog_name || other->namespace_name != i.namespace_name) {
        return conflict("index", i.name, other->catalog_name, other->namespace_name, i.catalog_name,
                        i.namespace_name);
      }
      if (other->index_id != i.index_id && !overlay.replaced_index_ids.contains(other->index_id)) {
        return unexpected(Err(CoreError::TxnConflict{}));
      }
    }
    // A pending index whose table another commit dropped meanwhile would be left without one.
    const TableMetadata* table = table_after(i.table);
    // The table was found by bare name, so its catalog and namespace are compared as well: a table
    // of the same name in another namespace is not the one this index belongs to.
    if (!table || table->catalog_name != i.catalog_name ||
        table->namespace_name != i.namespace_name) {
      return unexpected(Err(CoreError::TxnConflict{}));
    }
  }
  return {};
}

Void persist_catalog_changes(KvTransaction& txn, const SqlCatalog& catalog,
                             const CatalogOverlay& overlay) {
  // Runs before the first write, so a name conflict leaves `txn` as it was. Below, deletions
  // precede puts, so that clearing a dropped catalog or namespace cannot remove a record just
  // written.
  MORVEL_TRY_VOID(check_commit_names(catalog, overlay));
  auto decode_table = [](ByteView v) { return PersistedTableMeta::decode(v); };
  auto decode_index = [](ByteView v) { return PersistedIndexMeta::decode(v); };
  for (const std::string& c : overlay.dropped_catalogs) {
    MORVEL_TRY_VOID(kv(txn.delete_key(catalog_key(c))));
    Bytes ns_prefix = to_bytes(kNamespacesPrefix);
    append(ns_prefix, c);
    // The closing slash keeps catalog "a" from also matching the namespaces of catalog "ab".
    ns_prefix.push_back('/');
    auto pairs = MORVEL_TRY(scan_all(txn, ns_prefix));
    for (auto& [key, _] : pairs) MORVEL_TRY_VOID(kv(txn.delete_key(std::move(key))));
    // Table and index records are matched by the catalog name inside the decoded value. One
    // undecodable record under either prefix, even from another catalog, makes the whole call
    // fail.
    MORVEL_TRY_VOID(delete_records_where(txn, kTablesPrefix, decode_table,
                                         [&](const auto& r) { return r.catalog_name == c; }));
    MORVEL_TRY_VOID(delete_records_where(txn, kIndexesPrefix, decode_index,
                                         [&](const auto& r) { return r.catalog_name == c; }));
  }
  for (const auto& [c, n] : overlay.dropped_namespaces) {
    MORVEL_TRY_VOID(kv(txn.delete_key(namespace_key(c, n))));
    auto match = [&](const auto& r) { return r.catalog_name == c && r.namespace_name == n; };
    MORVEL_TRY_VOID(delete_records_where(txn, kTablesPrefix, decode_table, match));
    MORVEL_TRY_VOID(delete_records_where(txn, kIndexesPrefix, decode_index, match));
  }
  for (const QualifiedName& q : overlay.dropped_tables) {
    // The namespace pass above has already deleted these records.
    if (overlay.dropped_namespaces.contains(NamespaceName(q.catalog, q.ns))) continue;
    MORVEL_TRY_VOID(delete_table_index_metas(txn, q));
  }
  for (const QualifiedIndexName& q : overlay.dropped_indexes) {
    if (overlay.dropped_namespaces.contains(NamespaceName(q.catalog, q.ns))) continue;
    MORVEL_TRY_VOID(delete_index_meta(txn, q));
  }
  for (const auto& [c, meta] : overlay.pending_catalogs) {
    // A name that is both pending and dropped counts as dropped; putting it would bring back the
    // record deleted above.
    if (overlay.dropped_catalogs.contains(c)) continue;
    MORVEL_TRY_VOID(kv(txn.put(catalog_key(c), encode_catalog_record(meta))));
  }
  for (const auto& [cn, meta] : overlay.pending_namespaces) {
    if (overlay.dropped_catalogs.contains(cn.first) || overlay.dropped_namespaces.contains(cn)) {
      continue;
    }
    MORVEL_TRY_VOID(kv(txn.put(namespace_key(cn.first, cn.second), meta.encode())));
  }
  for (const auto& [q, t] : overlay.pending_tables) {
    if (overlay.dropped_namespaces.contains(NamespaceName(q.catalog, q.ns)) ||
        overlay.dropped_tables.contains(q)) {
      continue;
    }
    // The counters come from `catalog` and not from the overlay, so they must already cover the
    // ids given to pending objects. Each put repeats the same header value.
    MORVEL_TRY_VOID(persist_table_meta(txn, catalog.last_table_id, catalog.last_index_id, t));
  }
  for (const auto& [q, i] : overlay.pending_indexes) {
    if (overlay.dropped_namespaces.contains(NamespaceName(q.catalog, q.ns)) ||
        overlay.dropped_indexes.contains(q)) {
      continue;
    }
    MORVEL_TRY_VOID(persist_index_meta(txn, catalog.last_table_id, catalog.last_index_id, i));
  }
  // Drops write no record; the header still keeps their spent ids.
  if (!overlay.empty()) {
    MORVEL_TRY_VOID(write_catalog_meta(txn, catalog.last_table_id, catalog.last_index_id));
  }
  return {};
}

Void commit_catalog_changes(KvTransaction txn, SqlCatalog& catalog, CatalogOverlay overlay) {
  // The overlay is only borrowed here, because it is still needed whole for the in-memory update.
  // The rollback's own result is discarded so that the caller gets the error that stopped the
  // write.
  if (auto r = persist_catalog_changes(txn, catalog, overlay); !r) {
    (void)txn.rollback();
    return r;
  }
  // The store commits before memory changes: if this fails, the function returns with the overlay
  // unapplied, and `catalog` does not show tables or indexes that were never stored.
  MORVEL_TRY_VOID(kv(txn.commit()));
  apply_catalog_overlay(catalog, std::move(overlay));
  return {};
}

}  // namespace morvel::sql
