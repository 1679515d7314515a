/*
 * Rebuilds a working directory from a container file, with the log as the mark of completion.
 * prepare_working_dir leaves a directory that has "lsm.wal" alone; otherwise it clears what an
 * unfinished load left and runs load_container, which picks a readable manifest, writes out the
 * tables it lists and ends in init_working_dir. That creates the log last, so a load cut short at
 * an earlier step is started over at the next open. Section bytes reach a table file only through
 * read_section, which checks bounds, checksum and length.
 */
#include "core/lsm/container_load.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "common/clock.h"
#include "common/crc32.h"
#include "common/files.h"
#include "core/lsm/checkpoint_meta.h"
#include "core/lsm/lsm_error_helpers.h"
#include "core/lsm/lsm_manifest.h"
#include "core/lsm/lsm_open.h"
#include "core/lsm/wal.h"

namespace morvel::lsm {
namespace {

namespace fs = std::filesystem;

FormatError incomplete() { return FormatError::IncompleteWrite{}; }

// The entry of section `id` and its stored bytes, bounds checked.
Result<std::pair<const storage::SectionEntry*, ByteView>, FormatError> locate(
    const storage::ParsedContainer& c, ByteView file, uint32_t id) {
  // The first entry with the id decides; a later duplicate is never looked at. The returned
  // pointer refers into `c.sections`, so `c` must outlive it.
  for (const auto& e : c.sections) {
    if (e.section_id != id) continue;
    // The first test keeps the sum from wrapping: offset UINT64_MAX - 3 with length 8 would add up
    // to 4 and pass the size test.
    if (e.offset > UINT64_MAX - e.stored_length || e.offset + e.stored_length > file.size()) {
      return unexpected(incomplete());
    }
    return std::pair{&e, file.subspan(e.offset, e.stored_length)};
  }
  return unexpected(incomplete());
}

Result<void, FormatError> check_crc(const storage::SectionEntry& e, ByteView stored) {
  const uint32_t found = crc32(stored);
  if (found != e.checksum) return unexpected(FormatError::ChecksumMismatch{e.checksum, found});
  return {};
}

// Removes the engine's own files of an abandoned working directory (a load that did not get
// as far as the log); anything else in it stays.
void clear_engine_files(const fs::path& dir) {
  std::error_code ec;
  // Errors are ignored here, as either file may be absent.
  for (const char* name : {"checkpoint.meta", "checkpoint.tmp"}) fs::remove(dir / name, ec);
  const fs::path tables = dir / "sst";
  // Names are collected first and removed after the loop, because whether a directory iterator
  // notices entries removed during the walk is unspecified.
  std::vector<fs::path> ours;
  for (fs::directory_iterator it(tables, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Drops only ".tmp", so "7.sst.tmp" is tested as "7.sst" and a half-written table is
    // recognised by the same rule as a finished one.
    if (name.ends_with(".sst.tmp")) name.resize(name.size() - 4);
    if (is_canonical_table_file_name(name)) ours.push_back(it->path());
  }
  for (const auto& p : ours) fs::remove(p, ec);
}

// Goes through "7.sst.tmp" for "7.sst", the suffix clear_engine_files looks for, so a temporary
// left by a failed write is removed by the next load.
CoreResult<void> write_table_file(const fs::path& final_path, ByteView bytes) {
  fs::path temp = final_path;
  temp.replace_extension("sst.tmp");
  {
    FileHandle f = MORVEL_TRY(FileHandle::open(temp, O_WRONLY | O_CREAT | O_TRUNC));
    MORVEL_TRY_VOID(write_all(f.fd(), bytes));
    MORVEL_TRY_VOID(f.sync());
  }
  MORVEL_TRY_VOID(rename_durably(temp, final_path));
  return {};
}

CoreResult<void> load_container(const fs::path& work_dir, const fs::path& container,
                                const LsmOptions& options) {
  MappedFile mapped = MORVEL_TRY(MappedFile::open(container));
  const ByteView file = mapped.data();
  storage::ParsedContainer parsed = MORVEL_TRY(storage::check_container(file));
  uint64_t table_sections = 0;
  std::vector<uint32_t> manifests;
  for (const auto& e : parsed.sections) {
    if (e.kind == 1) ++table_sections;
    if (e.kind == 0) manifests.push_back(e.section_id);
  }
  const fs::path tables = work_dir / "sst";
  std::error_code ec;
  // Without a manifest the container is accepted only if it has no table sections either; it then
  // becomes an empty store that continues from the footer's sequence number.
  if (manifests.empty()) {
    if (table_sections > 0) {
      return unexpected(CoreError::invalid_format(fmt::format(
          "container {} holds {} SSTable section(s) but no LSM manifest; refusing to open it "
          "as an empty database",
          container.string(), table_sections)));
    }
    fs::create_directories(tables, ec);
    if (ec) return unexpected(io_from(ec));
    return init_working_dir(work_dir, options, parsed.footer.last_sequence);
  }
  std::optional<LsmManifest> manifest;
  std::optional<CoreError> last_error;
  // Manifests are tried in section order and the first that reads and decodes wins; a damaged one
  // is passed over.
  for (uint32_t id : manifests) {
    auto bytes = read_section(parsed, file, id);
    if (!bytes) {
      last_error = CoreError(std::move(bytes).error());
      continue;
    }
    auto decoded = LsmManifest::decode(*bytes);
    if (!decoded) {
      last_error = std::move(decoded).error();
      continue;
    }
    manifest = std::move(*decoded);
    break;
  }
  // `last_error` is set here: the list was not empty, and each pass that yields no manifest stores
  // its error.
  if (!manifest) return unexpected(std::move(*last_error));
  fs::create_directories(tables, ec);
  if (ec) return unexpected(io_from(ec));
  for (const auto& t : manifest->tables) {
    Bytes bytes = MORVEL_TRY(read_section(parsed, file, t.section_id));
    // The CRC vouches only for the section itself; this ties it to the manifest, catching an entry
    // that points at a different section.
    if (bytes.size() != t.file_length) {
      return unexpected(CoreError::invalid_format(
          fmt::format("container section {} length {} does not match manifest size {}",
                      t.section_id, bytes.size(), t.file_length)));
    }
    MORVEL_TRY_VOID(write_table_file(tables / fmt::format("{}.sst", t.table_id), bytes));
  }
  // Makes the new "sst" entry durable before the log exists, since once the log is there the
  // tables are not written again.
  MORVEL_TRY_VOID(sync_directory(work_dir));
  return init_working_dir(work_dir, options, manifest->last_sequence);
}

}  // namespace

// Checks the stored bytes only: nothing is decompressed, so a section can pass here and still fail
// in read_section.
Result<void, FormatError> validate_section(const storage::ParsedContainer& c, ByteView file,
                                           uint32_t id) {
  auto [entry, stored] = MORVEL_TRY(locate(c, file, id));
  if (c.header.checksum_algorithm == 1) return unexpected(FormatError::UnsupportedChecksum{1});
  return check_crc(*entry, stored);
}

Result<Bytes, FormatError> read_section(const storage::ParsedContainer& c, ByteView file,
                                        uint32_t id) {
  auto [entry, stored] = MORVEL_TRY(locate(c, file, id));
  if (c.header.checksum_algorithm != 0) return unexpected(FormatError::UnsupportedChecksum{1});
  // The checksum is over the stored, still compressed bytes, so damage is found before the
  // decompressor sees them.
  MORVEL_TRY_VOID(check_crc(*entry, stored));
  Bytes out = MORVEL_TRY(
      storage::decompress_section(stored, entry->compression, entry->uncompressed_length));
  if (out.size() != entry->uncompressed_length) return unexpected(incomplete());
  return out;
}

CoreResult<void> init_working_dir(const fs::path& work_dir, const LsmOptions& options,
                                  uint64_t last_sequence) {
  CheckpointMeta meta;
  meta.last_sequence = last_sequence;
  meta.written_at_ms = checkpoint_now_ms();
  MORVEL_TRY_VOID(write_checkpoint_meta(work_dir / "checkpoint.meta", meta));
  // Held at the maximum instead of wrapping to 0: 41 gives 42, UINT64_MAX stays UINT64_MAX.
  const uint64_t initial = last_sequence == UINT64_MAX ? UINT64_MAX : last_sequence + 1;
  // Must stay the last step: prepare_working_dir takes the log's presence to mean that tables and
  // checkpoint are complete.
  MORVEL_TRY(create_log(work_dir / "lsm.wal", WalConfig::from_options(options), initial));
  return {};
}

CoreResult<void> prepare_working_dir(const fs::path& work_dir, const fs::path& container,
                                     const LsmOptions& options) {
  std::error_code ec;
  if (fs::exists(work_dir / "lsm.wal", ec)) return {};
  ec.clear();
  const auto size = fs::file_size(container, ec);
  // With no container size to be had, the open goes on without a load, and the working directory
  // is neither cleared nor created.
  if (ec) return {};
  // Containers are written whole through a temporary file, so one too short for a header and a
  // footer (an empty one included) was cut or emptied from outside: refused, so that the close's
  // checkpoint never writes over what is left, nor opens it as an empty store.
  if (size < 128) return unexpected(CoreError::Format{FormatError::IncompleteWrite{}});
  // Reached only when no log was found and the container has passed the size test, so table files
  // are not deleted for a container refused as too short.
  if (fs::exists(work_dir, ec)) clear_engine_files(work_dir);
  fs::create_directories(work_dir, ec);
  if (ec) return unexpected(io_from(ec));
  return load_container(work_dir, container, options);
}

}  // namespace morvel::lsm
