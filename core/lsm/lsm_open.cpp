// Opening, recovery and close of LsmKv. Opening takes the lock file, unpacks a container when
// the working directory has no log, registers the table files it finds, replays the log above
// the checkpoint into a fresh memtable (writing it to a table whenever it reaches its limit,
// so replay holds one memtable), and starts the sequence above everything it restored
// (checkpoint, log and tables). Close writes a final checkpoint in container mode and
// removes the working directory's engine files.
#include "core/lsm/lsm_open.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "common/clock.h"
#include "common/files.h"
#include "common/utf8.h"
#include "core/lsm/checkpoint_meta.h"
#include "core/lsm/container_load.h"
#include "core/lsm/lsm_error_helpers.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/memtable.h"
#include "core/lsm/sstable_writer.h"
#include "core/lsm/wal.h"

namespace morvel::lsm {
namespace {

namespace fs = std::filesystem;

// The text after the last '.' that is not the first character, or none.
std::optional<std::string> extension_of(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<fs::path> auto_container(const fs::path& path) {
  fs::path p = path;
  if (!p.empty() && !p.has_filename()) p = p.parent_path();  // "x/db.morvel.d/"
  std::string last = p.filename().string();
  if (last.empty() || last == "..") return std::nullopt;
  auto ext = extension_of(last);
  if (!ext || *ext != "d" || !is_valid_utf8(as_bytes(*ext))) return std::nullopt;
  std::string shortened = last.substr(0, last.size() - 2);
  auto ext2 = extension_of(shortened);
  if (!ext2 || *ext2 != "morvel") return std::nullopt;
  return p.parent_path() / shortened;
}

// Host name for the lock line: HOSTNAME, then COMPUTERNAME, when set and valid UTF-8.
std::string lock_host() {
  for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && is_valid_utf8(as_bytes(std::string_view(v)))) return v;
  }
  return "unknown";
}

std::string describe_holder(const fs::path& lock_path) {
  auto bytes = read_file(lock_path);
  if (!bytes || !is_valid_utf8(*bytes)) return "unknown";
  std::string text(bytes->begin(), bytes->end());
  const char* ws = " \t\n\r\f\v";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return "unknown";
  size_t e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

CoreResult<FileLock> take_lock(const fs::path& data_dir, const fs::path& lock_path) {
  if (lock_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) return unexpected(io_from(ec));
  }
  auto lock = FileLock::acquire(lock_path);
  if (!lock) {
    if (lock.error().code == EWOULDBLOCK || lock.error().code == EAGAIN) {
      return unexpected(CoreError::DatabaseLocked{data_dir, describe_holder(lock_path), lock_path});
    }
    return unexpected(std::move(lock).error());
  }
  // The holder's line; failures here leave the lock held and the open going on.
  const std::string line = lock_file_line();
  if (::ftruncate(lock->fd(), 0) == 0) {
    (void)write_all_at(lock->fd(), 0, as_bytes(line));
  }
  return std::move(*lock);
}

// The path as the file system resolves it: absolute, with "." and ".." gone and every symbolic
// link of its existing part followed.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path real = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : real;
}

// Where a store really lives. Every name of one database (through symbolic links, "." and
// "..") gives the same lock file and container, so a second name is refused as the first is.
struct StoreIdentity {
  fs::path data_dir;  // the path given, or the working directory beside a linked container
  std::optional<fs::path> container;
  fs::path lock_path;
};

StoreIdentity resolve_identity(const fs::path& path, const ContainerPathSetting& setting) {
  StoreIdentity id{path, std::nullopt, {}};
  const fs::path real = resolved(path);
  std::optional<fs::path> real_container;
  const auto* explicit_path = std::get_if<ContainerPathSetting::Explicit>(&setting.choice);
  const std::optional<fs::path> named = explicit_path ? explicit_path->path : auto_container(real);
  if (named) real_container = resolved(*named);
  if (real_container) {
    id.lock_path = *real_container;
    id.lock_path += ".lock";
  } else {
    id.lock_path = real / ".morvel.lock";
  }
  if (std::holds_alternative<ContainerPathSetting::Disabled>(setting.choice)) return id;
  id.container = real_container;
  // A container reached through a link keeps its working directory beside the real file, and
  // checkpoints write the real file: the link stays a link.
  if (!explicit_path && named && *named != *real_container) {
    id.data_dir = *real_container;
    id.data_dir += ".d";
  }
  return id;
}

// A second hold on the container file itself: a hard link gives it another name that no path
// rule can see. Absent when there is no container file yet.
CoreResult<std::optional<FileLock>> lock_container(const fs::path& data_dir,
                                                   const fs::path& container) {
  std::error_code ec;
  if (!fs::is_regular_file(container, ec)) return std::optional<FileLock>{};
  auto lock = FileLock::acquire_existing(container);
  if (lock) return std::optional<FileLock>(std::move(*lock));
  if (lock.error().code == EWOULDBLOCK || lock.error().code == EAGAIN) {
    return unexpected(CoreError::DatabaseLocked{
        data_dir, "another name of the same container file holds it", container});
  }
  if (lock.error().code == ENOENT) return std::optional<FileLock>{};
  return unexpected(std::move(lock).error());
}

struct LoadedLevels {
  std::vector<std::vector<TableMeta>> levels;
  uint64_t max_sequence = 0;  // the largest sequence any registered table holds
};

// Registers every table file of `table_dir` in the first level. A table that cannot be read
// fails the open (table_file_error), its file untouched, unless the log still holds every
// commit (`log_holds_everything`): then replay restores its data and it is passed over.
CoreResult<LoadedLevels> load_levels(const fs::path& table_dir, uint64_t level_count,
                                     bool log_holds_everything) {
  LoadedLevels out;
  out.levels.resize(level_count);
  std::error_code ec;
  if (!fs::is_directory(table_dir, ec)) return out;
  fs::directory_iterator it(table_dir, ec);
  if (ec) return unexpected(io_from(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(io_from(ec));
    const std::string name = it->path().filename().string();
    auto id = parse_table_file_name(name);
    if (!id || !is_canonical_table_file_name(name)) continue;
    auto reader = SstableReader::open(it->path());
    if (!reader) {
      if (log_holds_everything) continue;  // left on disk, not registered
      return unexpected(table_file_error(it->path(), std::move(reader).error()));
    }
    const auto& index = reader->index();
    if (index.empty()) continue;
    uint64_t length = fs::file_size(it->path(), ec);
    if (ec) return unexpected(io_from(ec));
    if (out.levels.empty()) {
      return unexpected(CoreError::InvalidParameter{
          "level_count", "a store with table files needs at least one level"});
    }
    out.max_sequence = std::max(out.max_sequence, reader->footer().max_seq);
    out.levels[0].push_back(TableMeta{index.front().first_key, index.back().last_key, *id, 0,
                                      length, reader->footer().max_seq, reader->layout()});
  }
  return out;
}

}  // namespace

std::optional<fs::path> classify_store_path(const fs::path& path,
                                            const ContainerPathSetting& setting) {
  if (std::holds_alternative<ContainerPathSetting::Disabled>(setting.choice)) return std::nullopt;
  if (auto* e = std::get_if<ContainerPathSetting::Explicit>(&setting.choice)) return e->path;
  return auto_container(path);
}

fs::path lock_file_path(const fs::path& path, const ContainerPathSetting& setting) {
  fs::path base;
  if (auto* e = std::get_if<ContainerPathSetting::Explicit>(&setting.choice)) {
    base = e->path;
  } else if (auto c = auto_container(path)) {
    base = *c;
  } else {
    return path / ".morvel.lock";
  }
  base += ".lock";
  return base;
}

std::optional<uint64_t> parse_table_file_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "sst") {
    return std::nullopt;
  }
  std::string_view digits = name.substr(0, dot);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_canonical_table_file_name(std::string_view name) {
  auto id = parse_table_file_name(name);
  return id && name == fmt::format("{}.sst", *id);
}

CoreResult<uint64_t> scan_next_table_id(const fs::path& table_dir) {
  std::error_code ec;
  fs::file_status st = fs::status(table_dir, ec);
  if (ec || !fs::exists(st)) return uint64_t{1};
  fs::directory_iterator it(table_dir, ec);
  if (ec) return unexpected(io_from(ec));
  std::optional<uint64_t> largest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(io_from(ec));
    if (auto id = parse_table_file_name(it->path().filename().string())) {
      largest = std::max(largest.value_or(0), *id);
    }
  }
  if (!largest) return uint64_t{1};
  return *largest == UINT64_MAX ? UINT64_MAX : *largest + 1;
}

std::vector<WalEntry> retain_entries_after(std::vector<WalEntry> entries, uint64_t last_sequence) {
  std::vector<WalEntry> kept;
  for (auto& e : entries) {
    if (e.lsn > last_sequence) kept.push_back(std::move(e));
  }
  return kept;
}

void apply_wal_entry(Memtable& memtable, WalEntry& e) {
  if (auto* p = std::get_if<WalPut>(&e.payload)) {
    memtable.insert(p->key, std::move(p->value), e.lsn, 0);
  } else if (auto* d = std::get_if<WalDelete>(&e.payload)) {
    memtable.insert(d->key, std::nullopt, e.lsn, 0);
  } else {
    uint64_t ord = 0;
    for (auto& op : std::get<WalBatch>(e.payload).ops) {
      std::optional<Bytes> value;
      if (op.op_type == 0) value = op.value ? std::move(*op.value) : Bytes{};
      memtable.insert(op.key, std::move(value), e.lsn, ord++);
    }
  }
}

uint64_t replay_into_memtable(Memtable& memtable, std::vector<WalEntry> entries) {
  uint64_t top = 0;
  for (auto& e : entries) {
    top = std::max(top, e.lsn);
    apply_wal_entry(memtable, e);
  }
  return top;
}

CoreResult<uint16_t> read_wal_format_version(const fs::path& wal_path, const WalConfig& config) {
  static constexpr std::array<uint16_t, 3> kAny{0, 1, 2};
  FileHandle f = MORVEL_TRY(FileHandle::open(wal_path, O_RDONLY));
  WalGeometry g = MORVEL_TRY(WalGeometry::from_config(config.segment_size, config.max_segments));
  WalSegmentHeader h = MORVEL_TRY(read_wal_segment_header(f.fd(), g.segment_size, 0, kAny));
  return h.version;
}

CoreResult<Wal> create_log(const fs::path& wal_path, const WalConfig& config, uint64_t initial) {
  // Built beside its final name and renamed into place: a crash midway must not leave a log
  // that every later open refuses.
  fs::path temp = wal_path;
  temp += ".new";
  Wal wal = MORVEL_TRY(Wal::create(temp, config, initial));
  MORVEL_TRY_VOID(rename_durably(temp, wal_path));
  return wal;
}

std::string lock_file_line() {
  std::string exe = "unknown";
  if (auto p = executable_path()) exe = p->string();
  const int64_t ms = wall_now_millis();
  return fmt::format("pid={} host={} exe={} started_ms={}\n", process_id(), lock_host(), exe,
                     ms < 0 ? 0 : ms);
}

CoreResult<std::shared_ptr<LsmKv>> LsmKv::open(const fs::path& given, LsmOptions options) {
  const StoreIdentity identity = resolve_identity(given, options.container_path);
  const fs::path& path = identity.data_dir;
  auto store = std::make_shared<LsmKv>(path, std::move(options));
  const LsmOptions& o = store->options_;
  store->container_file_ = identity.container;
  store->lock_file_ = MORVEL_TRY(take_lock(given, identity.lock_path));
  if (store->container_file_) {
    store->container_lock_ = MORVEL_TRY(lock_container(given, *store->container_file_));
    MORVEL_TRY_VOID(prepare_working_dir(path, *store->container_file_, o));
  }

  std::error_code ec;
  const bool had_dir = fs::is_directory(path, ec);
  fs::create_directories(store->table_dir_, ec);
  if (ec) return unexpected(io_from(ec));
  if (!had_dir && path.has_parent_path()) MORVEL_TRY_VOID(sync_directory(path.parent_path()));
  const WalConfig config = WalConfig::from_options(o);
  const fs::path meta_path = path / "checkpoint.meta";
  uint64_t next;
  std::optional<Wal> wal;
  std::error_code sec;
  (void)fs::status(store->wal_path_, sec);
  if (!fs::exists(store->wal_path_, sec)) {
    auto meta = MORVEL_TRY(CheckpointMeta::read(meta_path));
    uint64_t initial = 1;
    if (meta) initial = meta->last_sequence == UINT64_MAX ? UINT64_MAX : meta->last_sequence + 1;
    wal = MORVEL_TRY(create_log(store->wal_path_, config, initial));
    next = initial;
  } else {
    uint16_t version = MORVEL_TRY(read_wal_format_version(store->wal_path_, config));
    if (version < 2) MORVEL_TRY_VOID(migrate_legacy_wal(store->wal_path_, meta_path, config));
    auto meta = MORVEL_TRY(CheckpointMeta::read(meta_path));
    // The levels come first so that memtables written during replay join them.
    MORVEL_TRY_VOID(store->load_tables(meta_path));
    ReplayedLog replayed = MORVEL_TRY(store->replay_log(config, meta));
    uint64_t last = meta ? std::max(meta->last_sequence, replayed.top) : replayed.top;
    next = last == UINT64_MAX ? UINT64_MAX : last + 1;
    wal = MORVEL_TRY(Wal::open(store->wal_path_, config));
    if (replayed.stop) MORVEL_TRY_VOID(wal->set_end_offset(replayed.stop->offset));
    // The records written to tables during replay are no longer needed in the log.
    if (replayed.written_through) {
      const uint64_t bytes =
          (*replayed.written_through + wal->ring_len() - wal->start_offset()) % wal->ring_len();
      if (bytes > 0 && bytes <= wal->used()) {
        MORVEL_TRY_VOID(wal->advance_start(*replayed.written_through));
      }
    }
  }
  if (!store->tables_loaded_) MORVEL_TRY_VOID(store->load_tables(meta_path));
  if (store->tables_max_sequence_ != 0) {
    const uint64_t m = store->tables_max_sequence_;
    next = std::max(next, m == UINT64_MAX ? UINT64_MAX : m + 1);
  }
  store->next_sequence_ = next;
  {
    auto w = store->wal_.write_or_throw();
    w->appended = wal->used();
    w->released = 0;
    w->wal = std::move(wal);
  }
  store->opened_ = true;
  store->memtable_bytes();
  return store;
}

CoreResult<void> LsmKv::load_tables(const fs::path& meta_path) {
  next_table_id_ = MORVEL_TRY(scan_next_table_id(table_dir_));
  // Every release of the log first writes checkpoint metadata, so without that file (damaged
  // or not) nothing was ever released and replay restores whatever a damaged table held.
  std::error_code mec;
  const bool log_holds_everything = !fs::exists(meta_path, mec) && !mec;
  LoadedLevels loaded =
      MORVEL_TRY(load_levels(table_dir_, options_.level_count, log_holds_everything));
  // Tables can hold sequences the log and checkpoint no longer mention (a lost or damaged
  // checkpoint file after the log was released); new commits must rise above them.
  tables_max_sequence_ = loaded.max_sequence;
  *levels_.write_or_throw() = std::move(loaded.levels);
  tables_loaded_ = true;
  return {};
}

CoreResult<LsmKv::ReplayedLog> LsmKv::replay_log(const WalConfig& config,
                                                 const std::optional<CheckpointMeta>& meta) {
  ReplayedLog out;
  WalReader reader = MORVEL_TRY(WalReader::open(wal_path_, config));
  bool flushing = true;
  // Entries are applied as they are read, and the memtable is written to a table whenever it
  // reaches its limit, as commits do: replay holds one memtable, not the whole log.
  auto apply = [&](WalEntry&& e, uint64_t end_offset) -> CoreResult<void> {
    ++out.accepted;
    if (meta && e.lsn <= meta->last_sequence) return {};  // already in table files
    out.top = std::max(out.top, e.lsn);
    uint64_t bytes;
    {
      auto active = active_memtable_.read_or_throw();
      apply_wal_entry(**active, e);
      bytes = (*active)->approximate_bytes();
    }
    if (!flushing || bytes < options_.memtable_flush_bytes) return {};
    auto frozen = freeze_active_memtable();
    if (auto w = SstableWriter::write_memtable(*this, *frozen); !w) {
      // As after a commit: the versions stay queued in memory, the log keeps them, and the
      // next flush retries and reports. The open itself does not fail.
      commit_lock_.lock_or_throw()->deferred_flush_error = std::move(w).error();
      flushing = false;
      return {};
    }
    immutable_memtables_.write_or_throw()->clear();
    // Recorded before the log start moves, so that a crash in between skips these records.
    CheckpointMeta written;
    written.last_sequence = meta ? std::max(meta->last_sequence, out.top) : out.top;
    written.written_at_ms = checkpoint_now_ms();
    MORVEL_TRY_VOID(write_checkpoint_meta(data_dir_ / "checkpoint.meta", written));
    out.written_through = end_offset;
    return {};
  };
  out.stop = MORVEL_TRY(Wal::replay_each(reader, apply));
  if (out.stop) {
    // Damage with intact records after it is not what a crash leaves: cutting there would
    // drop acknowledged commits, so the open fails and the log stays as it is.
    const uint64_t floor = meta ? std::max(meta->last_sequence, out.top) : out.top;
    auto intact = MORVEL_TRY(Wal::find_intact_record_after(reader, *out.stop, floor));
    if (intact) {
      const WalGeometry& g = reader.geometry();
      return unexpected(CoreError::RecoveryIncomplete{
          out.accepted, out.stop->offset,
          fmt::format("damaged record in {} at file offset {} ({}) is followed by intact "
                      "records from file offset {}; the log is left as it is",
                      wal_path_.string(), g.file_offset(out.stop->offset), out.stop->reason,
                      g.file_offset(*intact))});
    }
  }
  return out;
}

bool LsmKv::any_lock_poisoned() const {
  return active_memtable_.is_poisoned() || immutable_memtables_.is_poisoned() ||
         levels_.is_poisoned() || wal_.is_poisoned() || commit_lock_.is_poisoned() ||
         sequence_.is_poisoned();
}

namespace {

// Removes `p` when it exists; false when that fails.
bool remove_if_present(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return true;
  return fs::remove(p, ec) && !ec;
}

}  // namespace

void LsmKv::close() {
  if (!opened_ || !container_file_ || std::uncaught_exceptions() > 0 || any_lock_poisoned()) {
    return;
  }
  if (!checkpoint()) return;
  if (!options_.remove_work_dir_on_close || !commit_lock_.lock_or_throw()->checkpointed) return;
  std::error_code ec;
  if (!fs::is_directory(data_dir_, ec)) return;
  // Only what the engine itself creates goes; anything else keeps the directories in place.
  {
    auto w = wal_.write_or_throw();
    w->wal.reset();
  }
  for (const char* name :
       {"lsm.wal", "checkpoint.meta", "checkpoint.tmp", "lsm.wal.bak", "lsm.wal.migrate"}) {
    if (!remove_if_present(data_dir_ / name)) return;
  }
  if (fs::is_directory(table_dir_, ec)) {
    std::vector<fs::path> ours;
    for (fs::directory_iterator it(table_dir_, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string stem = name;
      if (stem.ends_with(".sst.tmp")) stem.resize(stem.size() - 4);
      if (is_canonical_table_file_name(stem)) ours.push_back(it->path());
    }
    if (ec) return;
    for (const auto& p : ours) {
      if (!remove_if_present(p)) return;
    }
    fs::remove(table_dir_, ec);  // only when empty
    if (ec) return;
  }
  fs::remove(data_dir_, ec);  // only when empty
  if (!ec && data_dir_.has_parent_path()) (void)sync_directory(data_dir_.parent_path());
}

LsmKv::~LsmKv() {
  try {
    close();
  } catch (...) {
    // Close never fails; a fatal failure inside it leaves the files as they are.
  }
}

}  // namespace morvel::lsm
