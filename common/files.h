// File-system services: durable whole-file replacement, directory sync, exclusive file locks
// tied to an open handle, read-only memory maps, and facts about the running process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/bytes.h"
#include "common/io_error.h"
#include "common/result.h"

namespace morvel {

IoResult<Bytes> read_file(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, syncs it, renames it over `path` and syncs
// the directory: afterwards `path` holds either the old or the new bytes, never a mix.
IoResult<void> write_file_atomic(const std::filesystem::path& path, ByteView data);

// Makes a directory's entries (creations, renames) durable.
IoResult<void> sync_directory(const std::filesystem::path& dir);

// Writes all of `data` at the descriptor's position, retrying short writes and EINTR.
IoResult<void> write_all(int fd, ByteView data);
// Writes all of `data` at `offset` (pwrite), retrying short writes and EINTR.
IoResult<void> write_all_at(int fd, uint64_t offset, ByteView data);
// Reads up to `out.size()` bytes at `offset`; returns how many were read (fewer only at the
// end of the file).
IoResult<size_t> read_up_to_at(int fd, uint64_t offset, std::span<uint8_t> out);
// Reads exactly `out.size()` bytes at `offset`; a short read fails with
// "failed to fill whole buffer".
IoResult<void> read_exact_at(int fd, uint64_t offset, std::span<uint8_t> out);
// Reads the file from `offset` on into `parts` one after another, in as few calls as the
// system allows (preadv); returns the bytes read (fewer only at the end of the file).
// At most IOV_MAX parts.
IoResult<size_t> read_scattered_at(int fd, uint64_t offset,
                                   std::span<const std::span<uint8_t>> parts);

// rename(2) of `from` onto `to`, then a sync of the directory of `to`, so the rename itself
// survives a crash.
IoResult<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  ~FileHandle();

  // open(2) with O_CLOEXEC added.
  static IoResult<FileHandle> open(const std::filesystem::path& path, int flags, int mode = 0644);

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  IoResult<void> sync() const;
  // fdatasync(2): the data and what reading it back needs (allocation, length), not the
  // times. Enough for a file whose length is fixed once it was synced whole.
  IoResult<void> sync_data() const;
  IoResult<uint64_t> size() const;

 private:
  int fd_ = -1;
};

// An exclusive, non-blocking lock on a file, held by the open handle (flock): a second lock
// of the same file fails even from the same process, and closing any other descriptor of the
// file does not release it. Released when the object is destroyed.
class FileLock {
 public:
  // Opens (creating if needed) and locks `path`. Fails with EWOULDBLOCK's error when another
  // handle holds the lock.
  static IoResult<FileLock> acquire(const std::filesystem::path& path);
  // Locks an existing file, opened read-only (ENOENT when it is missing).
  static IoResult<FileLock> acquire_existing(const std::filesystem::path& path);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock();

  int fd() const { return handle_.fd(); }
  bool held() const { return handle_.valid(); }

 private:
  explicit FileLock(FileHandle h) : handle_(std::move(h)) {}
  FileHandle handle_;
};

// A read-only memory map of a whole file. An empty file maps to an empty view.
class MappedFile {
 public:
  static IoResult<MappedFile> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  ByteView data() const { return {static_cast<const uint8_t*>(addr_), size_}; }

 private:
  MappedFile(void* addr, size_t size) : addr_(addr), size_(size) {}
  void* addr_ = nullptr;
  size_t size_ = 0;
};

uint32_t process_id();
std::string host_name();
IoResult<std::filesystem::path> executable_path();

}  // namespace morvel
