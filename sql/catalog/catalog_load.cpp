/*
 * Turns the stored catalog records into an in-memory catalog when a database opens, first
 * rewriting an older key layout where needed. load_catalog calls load_persisted_catalog, which
 * asks recognise for the layout: a Current one goes to load_current, the other two go through
 * migrate_in and are then read again in a fresh transaction. In load_current tables come before
 * indexes, because an index is attached to a table that is already loaded. Errors travel up as
 * Result values, and MORVEL_TRY leaves a function at the first failure. The id counters end as the
 * larger of the header's values and the highest stored ids.
 */
#include "sql/catalog/catalog_load.h"

#include <fmt/format.h>

#include <algorithm>

#include "sql/catalog/catalog_keys.h"

namespace morvel::sql {
namespace {

using Err = CatalogStoreError;

// Collects the whole range into a vector before returning, so migrate_in can put and delete keys
// under the same prefix without a scan still running over them.
Result<std::vector<KvPair>, Err> scan_all(KvTransaction& txn, std::string_view prefix) {
  auto it = txn.scan_prefix(as_bytes(prefix));
  if (!it) return unexpected(Err(std::move(it).error()));
  std::vector<KvPair> out;
  while (auto pair = it->next()) out.push_back(std::move(*pair));
  return out;
}

// A missing key is a success holding an empty optional, not an error; recognise and migrate_in
// branch on that difference.
Result<std::optional<Bytes>, Err> get(KvTransaction& txn, std::string_view key) {
  auto r = txn.get(as_bytes(key));
  if (!r) return unexpected(Err(std::move(r).error()));
  return std::move(*r);
}

Err record_error(std::string text) { return Err(BinaryError{std::move(text), false}); }

// Legacy and NeedsHeader lead to the same migration in load_persisted_catalog. They differ in what
// was found: old keys or an old header version in the first case, current keys that merely lack a
// header in the second.
enum class Layout { Current, Legacy, NeedsHeader };

struct Recognised {
  Layout layout = Layout::Current;
  // Empty when the store has no header; load_current then relies on the stored ids alone for its
  // counters.
  std::optional<PersistedCatalogHeader> header;
};

// Returns true at the first key whose remainder after the prefix has no '/', such as "users".
// False has two meanings, no legacy key found or a key that could not be stripped, so the caller
// must look at `failure` before trusting it.
bool holds_legacy_key(const std::vector<KvPair>& pairs, std::string_view prefix,
                      Result<void, Err>& failure) {
  for (const auto& [key, _] : pairs) {
    auto rest = strip_catalog_key_prefix(as_bytes(prefix), key);
    if (!rest) {
      failure = unexpected(std::move(rest).error());
      return false;
    }
    if (rest->find('/') == std::string::npos) return true;
  }
  return false;
}

// A stored header settles the layout by its version without scanning anything. Without one, the
// shape of the table and index keys decides. A store with no header, tables or indexes counts as
// Current and loads with both counters at 0.
Result<Recognised, Err> recognise(KvTransaction& txn) {
  Recognised out;
  auto header = MORVEL_TRY(get(txn, kCatalogHeaderKey));
  if (header) {
    out.header = MORVEL_TRY(decode_catalog_header(*header));
    // With a layout version of 2, a header of 3 is refused here, 1 is sent to migration and 2
    // loads directly. Refusing the newer one keeps this code from misreading or rewriting records
    // whose format it does not know.
    if (out.header->version > kCatalogLayoutVersion) {
      return unexpected(
          Err::InvalidKey{fmt::format("unsupported catalog version: {}", out.header->version)});
    }
    if (out.header->version < kCatalogLayoutVersion) out.layout = Layout::Legacy;
    return out;
  }
  auto tables = MORVEL_TRY(scan_all(txn, kTablesPrefix));
  // Starts as success and is changed by holds_legacy_key only when a key cannot be stripped.
  Result<void, Err> failure;
  if (holds_legacy_key(tables, kTablesPrefix, failure)) {
    out.layout = Layout::Legacy;
    return out;
  }
  // The scan above answered false, which may also mean that it stopped at a bad key; that error
  // has to surface before the indexes are looked at.
  MORVEL_TRY_VOID(failure);
  auto indexes = MORVEL_TRY(scan_all(txn, kIndexesPrefix));
  if (holds_legacy_key(indexes, kIndexesPrefix, failure)) {
    out.layout = Layout::Legacy;
    return out;
  }
  MORVEL_TRY_VOID(failure);
  // Stored objects without a header: the counters may lag behind ids already spent, so the
  // store gets its header (at least every stored id) before it is used.
  if (!tables.empty() || !indexes.empty()) out.layout = Layout::NeedsHeader;
  return out;
}

// Builds the catalog from keys in the current layout. The names in a key win over those inside the
// value: after decoding, the key's parts are written over the record's fields. `header` may be
// empty and affects nothing but the two counters at the end.
Result<LoadedCatalog, Err> load_current(KvTransaction& txn,
                                        const std::optional<PersistedCatalogHeader>& header,
                                        const CatalogTextChecks& checks) {
  LoadedCatalog out;
  auto pairs1 = MORVEL_TRY(scan_all(txn, kCatalogsPrefix));
  for (auto& [key, value] : pairs1) {
    std::string name = MORVEL_TRY(strip_catalog_key_prefix(as_bytes(kCatalogsPrefix), key));
    PersistedCatalogMeta meta = MORVEL_TRY(decode_catalog_record(value));
    // Copied here because the next line moves `name` into the map as its key.
    meta.name = name;
    out.catalogs.insert_or_assign(std::move(name), std::move(meta));
  }
  auto pairs2 = MORVEL_TRY(scan_all(txn, kNamespacesPrefix));
  for (auto& [key, value] : pairs2) {
    std::string rest = MORVEL_TRY(strip_catalog_key_prefix(as_bytes(kNamespacesPrefix), key));
    auto parts = MORVEL_TRY(parse_namespace_key(rest));
    PersistedNamespaceMeta meta = MORVEL_TRY(PersistedNamespaceMeta::decode(value));
    meta.catalog_name = parts[0];
    meta.name = parts[1];
    out.namespaces.insert_or_assign(NamespaceName(parts[0], parts[1]), std::move(meta));
  }
  uint32_t max_table_id = 0;
  auto pairs3 = MORVEL_TRY(scan_all(txn, kTablesPrefix));
  for (auto& [key, value] : pairs3) {
    std::string rest = MORVEL_TRY(strip_catalog_key_prefix(as_bytes(kTablesPrefix), key));
    QualifiedName q = MORVEL_TRY(parse_table_meta_key(rest));
    PersistedTableMeta record = MORVEL_TRY(PersistedTableMeta::decode(value));
    record.catalog_name = std::move(q.catalog);
    record.namespace_name = std::move(q.ns);
    record.name = std::move(q.name);
    // The id is counted before the temporary-table test below. Moved after it, the counter could
    // fall behind an id that is still in the store.
    max_table_id = std::max(max_table_id, record.table_id);
    if (record.table_type == TableType::Temporary) continue;
    TableMetadata table = MORVEL_TRY(constraints_from_json(std::move(record), checks));
    // Kept as a copy, since `table` has been moved from by the time the error text needs its name.
    const std::string name = table.name;
    // Two stored tables of one name in different namespaces cannot both be held.
    if (!out.catalog.insert_table(std::move(table))) {
      return unexpected(Err::InvalidKey{
          fmt::format("table name '{}' is stored in more than one namespace", name)});
    }
  }
  uint32_t max_index_id = 0;
  auto pairs4 = MORVEL_TRY(scan_all(txn, kIndexesPrefix));
  for (auto& [key, value] : pairs4) {
    std::string rest = MORVEL_TRY(strip_catalog_key_prefix(as_bytes(kIndexesPrefix), key));
    QualifiedIndexName q = MORVEL_TRY(parse_index_meta_key(rest));
    PersistedIndexMeta record = MORVEL_TRY(PersistedIndexMeta::decode(value));
    record.catalog_name = std::move(q.catalog);
    record.namespace_name = std::move(q.ns);
    record.table = std::move(q.table);
    record.name = std::move(q.name);
    // Counted before the checks that can skip this index, for the same reason as the table ids.
    max_index_id = std::max(max_index_id, record.index_id);
    // A bare name is enough for the lookup, because insert_table above refuses a second table of
    // the same name.
    const TableMetadata* table = out.catalog.find_table(record.table);
    if (!table) continue;
    record.catalog_name = table->catalog_name;
    record.namespace_name = table->namespace_name;
    // The two lists run in parallel, one position for each column name, so different lengths mean
    // that the record cannot be interpreted.
    if (record.columns.size() != record.column_indices.size()) {
      return unexpected(record_error(fmt::format(
          "index '{}' of table '{}' has {} columns but {} column positions", record.name,
          record.table, record.columns.size(), record.column_indices.size())));
    }
    // Positions are zero-based into the table's columns: with 3 columns, 0 to 2 pass and 3 fails
    // the load. This keeps later users of the index from reading past the end of a row.
    for (uint64_t pos : record.column_indices) {
      if (pos >= table->columns.size()) {
        return unexpected(record_error(
            fmt::format("index '{}' of table '{}': column position {} is out of range ({} columns)",
                        record.name, record.table, pos, table->columns.size())));
      }
    }
    out.catalog.insert_index(std::move(record).to_index());
  }
  out.catalog.last_table_id = max_table_id;
  out.catalog.last_index_id = max_index_id;
  // The header can be ahead of the records when the newest objects were dropped. With a highest
  // stored table id of 7 and a header value of 12, the counter becomes 12; with 12 stored and 7 in
  // the header, it is 12 as well.
  if (header) {
    out.catalog.last_table_id = std::max(max_table_id, header->last_table_id);
    out.catalog.last_index_id = std::max(max_index_id, header->last_index_id);
  }
  return out;
}

// Brings the key-value layer's error type into this file's, so puts, deletes, commits and
// rollbacks can be used with MORVEL_TRY_VOID.
Result<void, Err> from_kv(CoreResult<void> r) {
  if (!r) return unexpected(Err(std::move(r).error()));
  return {};
}

// Does the rewriting inside the caller's transaction and leaves commit or rollback to it. Running
// it on a store that is already in the current layout moves no keys and just writes the header
// again, which is what the NeedsHeader case needs.
Result<void, Err> migrate_in(KvTransaction& txn) {
  const Bytes default_catalog = catalog_key("default");
  // An existing record is left alone, so whatever it already holds survives the migration.
  if (!MORVEL_TRY(get(txn, as_string_view(default_catalog)))) {
    MORVEL_TRY_VOID(from_kv(
        txn.put(default_catalog, encode_catalog_record(PersistedCatalogMeta{"default", {}, {}}))));
  }
  const Bytes default_namespace = namespace_key("default", "default");
  if (!MORVEL_TRY(get(txn, as_string_view(default_namespace)))) {
    MORVEL_TRY_VOID(from_kv(
        txn.put(default_namespace, PersistedNamespaceMeta{"default", "default", {}, {}}.encode())));
  }
  uint32_t max_table_id = 0;
  std::vector<std::pair<Bytes, Bytes>> puts;
  std::vector<Bytes> old_keys;
  auto pairs5 = MORVEL_TRY(scan_all(txn, kTablesPrefix));
  for (auto& [key, value] : pairs5) {
    std::string rest = MORVEL_TRY(strip_catalog_key_prefix(as_bytes(kTablesPrefix), key));
    PersistedTableMeta record = MORVEL_TRY(PersistedTableMeta::decode(value));
    // Records already under a current key still raise the maximum, although the next line leaves
    // them where they are.
    max_table_id = std::max(max_table_id, record.table_id);
    if (rest.find('/') != std::string::npos) continue;
    // A name the record does carry is kept; just the empty parts fall back to "default". A record
    // "users" with both parts empty is stored again as table "users" in default/default.
    if (record.catalog_name.empty()) record.catalog_name = "default";
    if (record.namespace_name.empty()) record.namespace_name = "default";
    // Views, temporary and external tables keep their kind and format.
    puts.emplace_back(table_meta_key(record.catalog_name, record.namespace_name, record.name),
                      record.encode());
    old_keys.push_back(std::move(key));
  }
  // The writes wait until the scan's loop is over, and the old keys go after the new ones are in
  // place.
  for (auto& [k, v] : puts) MORVEL_TRY_VOID(from_kv(txn.put(std::move(k), std::move(v))));
  for (auto& k : old_keys) MORVEL_TRY_VOID(from_kv(txn.delete_key(std::move(k))));
  // Both lists are reused for the indexes; without clearing them, the table entries would be
  // written and deleted a second time.
  puts.clear();
  old_keys.clear();
  uint32_t max_index_id = 0;
  auto pairs6 = MORVEL_TRY(scan_all(txn, kIndexesPrefix));
  for (auto& [key, value] : pairs6) {
    std::string rest = MORVEL_TRY(strip_catalog_key_prefix(as_bytes(kIndexesPrefix), key));
    PersistedIndexMeta record = MORVEL_TRY(PersistedIndexMeta::decode(value));
    max_index_id = std::max(max_index_id, record.index_id);
    if (rest.find('/') != std::string::npos) continue;
    if (record.catalog_name.empty()) record.catalog_name = "default";
    if (record.namespace_name.empty()) record.namespace_name = "default";
    puts.emplace_back(
        index_meta_key(record.catalog_name, record.namespace_name, record.table, record.name),
        record.encode());
    old_keys.push_back(std::move(key));
  }
  for (auto& [k, v] : puts) MORVEL_TRY_VOID(from_kv(txn.put(std::move(k), std::move(v))));
  for (auto& k : old_keys) MORVEL_TRY_VOID(from_kv(txn.delete_key(std::move(k))));
  // An existing header may know of ids whose objects are gone. Taking the maximum means that the
  // rewritten header never lowers a counter: stored ids up to 5 and a header at 9 give 9.
  if (auto header = MORVEL_TRY(get(txn, kCatalogHeaderKey))) {
    PersistedCatalogHeader h = MORVEL_TRY(decode_catalog_header(*header));
    max_table_id = std::max(max_table_id, h.last_table_id);
    max_index_id = std::max(max_index_id, h.last_index_id);
  }
  // Written even when no key was moved, since this header is what makes recognise answer Current
  // on the next pass.
  return from_kv(txn.put(to_bytes(kCatalogHeaderKey),
                         encode_catalog_header(kCatalogLayoutVersion, max_table_id, max_index_id)));
}

}  // namespace

Result<void, CatalogStoreError> migrate_legacy_catalog(const KvStore& store) {
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  if (auto r = migrate_in(txn); !r) {
    (void)txn.rollback();
    return r;
  }
  return from_kv(txn.commit());
}

Result<LoadedCatalog, CatalogStoreError> load_persisted_catalog(const KvStore& store,
                                                                const CatalogTextChecks& checks) {
  // A migration ends with a version-2 header, so the second pass takes the regular path.
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass opens a new transaction, so that the second one reads what the migration
    // committed.
    KvTransaction txn = store.begin(TxnMode::ReadOnly);
    auto seen = recognise(txn);
    if (!seen) {
      (void)txn.rollback();
      return unexpected(std::move(seen).error());
    }
    if (seen->layout == Layout::Current) {
      auto loaded = load_current(txn, seen->header, checks);
      // The transaction is ended before either result is looked at. If both the load and the
      // rollback failed, the load's error is the one returned; a failed rollback after a good load
      // still fails the call.
      auto end = from_kv(txn.rollback());
      if (!loaded) return loaded;
      MORVEL_TRY_VOID(end);
      return loaded;
    }
    // The read transaction is closed before migrate_legacy_catalog begins its read-write one on
    // the same store.
    MORVEL_TRY_VOID(from_kv(txn.rollback()));
    MORVEL_TRY_VOID(migrate_legacy_catalog(store));
  }
  // Reached when the second pass still did not see a current layout; the limit of two passes
  // prevents an endless cycle of migrating and loading.
  return unexpected(Err::InvalidKey{"catalog layout still legacy after migration"});
}

Result<LoadedCatalog, CatalogStoreError> load_catalog(const KvStore& store,
                                                      const CatalogTextChecks& checks) {
  auto loaded = load_persisted_catalog(store, checks);
  if (loaded) return loaded;
  // Just a missing-key error from the key-value layer may turn into an empty catalog; a decoding
  // error, an invalid key or another storage error is returned as it is.
  const auto* kv = loaded.error().get_if<CatalogStoreError::Kv>();
  if (!kv || kv->error.kind() != CoreError::Kind::KeyNotFound) return loaded;
  KvTransaction txn = store.begin(TxnMode::ReadOnly);
  auto it = txn.scan_prefix(as_bytes(kCatalogKeySpace));
  if (!it) return unexpected(Err(std::move(it).error()));
  // One entry anywhere in the catalog's key space is enough to keep the original error, so a
  // damaged catalog is not taken for a new one.
  if (it->next()) return loaded;
  return LoadedCatalog{};
}

}  // namespace morvel::sql
