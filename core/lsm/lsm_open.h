// Opening a disk store: where its container and lock file are, which files in its table
// directory are tables, and the steps of recovery that tests reach one by one. LsmKv::open
// (lsm_open.cpp) runs them in order; the container step is container_load.h's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/core_error.h"
#include "core/lsm/lsm_options.h"
#include "core/lsm/wal.h"
#include "core/lsm/wal_entry.h"

namespace morvel::lsm {

class Memtable;

// The container file of the store at `path`: Disabled → none; Explicit → its path; Auto →
// x/db.morvel for x/db.morvel.d (extensions exactly "d" then "morvel", case-sensitive), else
// none.
std::optional<std::filesystem::path> classify_store_path(const std::filesystem::path& path,
                                                         const ContainerPathSetting& setting);

// The lock file: the explicit container path + ".lock", else the Auto container path +
// ".lock" (even when the setting is Disabled), else path/".morvel.lock".
std::filesystem::path lock_file_path(const std::filesystem::path& path,
                                     const ContainerPathSetting& setting);

// The id of a table file name: "{u64}.sst", digits with one optional leading '+'.
std::optional<uint64_t> parse_table_file_name(std::string_view name);
// True when `name` is the name the store itself gives table `id` ("17.sst"). Only such files
// are registered: "012.sst" beside "12.sst" would otherwise be a second table 12.
bool is_canonical_table_file_name(std::string_view name);

// One more than the largest id named in `table_dir` (non-canonical names count too), or 1;
// u64 max stays u64 max. Io when the directory exists but cannot be listed.
CoreResult<uint64_t> scan_next_table_id(const std::filesystem::path& table_dir);

// The log records above `last_sequence`, in order.
std::vector<WalEntry> retain_entries_after(std::vector<WalEntry> entries, uint64_t last_sequence);
// Inserts every operation into `memtable` (seq = LSN; ord 0 for single puts and deletes, 0, 1,
// 2 … within a batch). Returns the largest LSN, 0 for none.
uint64_t replay_into_memtable(Memtable& memtable, std::vector<WalEntry> entries);

// The format version in segment 0's header (0, 1 or 2 accepted).
CoreResult<uint16_t> read_wal_format_version(const std::filesystem::path& wal_path,
                                             const WalConfig& config);

// Creates an empty log at `wal_path` whose first record will carry `initial`, through a
// temporary file renamed into place (the directory synced).
CoreResult<Wal> create_log(const std::filesystem::path& wal_path, const WalConfig& config,
                           uint64_t initial);

// The "pid=… host=… exe=… started_ms=…\n" line the lock holder writes.
std::string lock_file_line();

}  // namespace morvel::lsm
