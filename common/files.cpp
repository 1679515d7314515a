/*
 * Wraps POSIX file calls and hands their failures back as IoError values. A FileHandle owns its
 * descriptor, while the read and write helpers borrow a raw one and loop until the transfer is
 * done, the file ends or an error stops them. Replacing a file chains these pieces: write a
 * temporary, sync it, rename it, sync the directory, and that order is what makes the result
 * survive a crash. FileLock keeps its handle open for as long as it holds the lock, whereas
 * MappedFile needs its handle only while mapping.
 */
#include "common/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/random.h"

namespace morvel {

IoError IoError::from_errno(int err) {
  return {err, fmt::format("{} (os error {})", std::strerror(err), err)};
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<FileHandle> FileHandle::open(const std::filesystem::path& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  return FileHandle(fd);
}

IoResult<void> FileHandle::sync() const {
  if (::fsync(fd_) != 0) return unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> FileHandle::sync_data() const {
  if (::fdatasync(fd_) != 0) return unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<uint64_t> FileHandle::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return unexpected(IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

IoResult<void> write_all(int fd, ByteView data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    // After a short write of 4 out of 10 bytes, the next call starts at byte 4 with 6 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// On failure, the bytes before `done` may already be in the file.
IoResult<void> write_all_at(int fd, uint64_t offset, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<size_t> read_up_to_at(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    // Zero means end of file; without the break the loop would never finish.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

IoResult<void> read_exact_at(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t got = MORVEL_TRY(read_up_to_at(fd, offset, out));
  // Reaching the end of the file sets no errno, so this error has code 0. `out` may already be
  // partly filled.
  if (got < out.size()) return unexpected(IoError::other("failed to fill whole buffer"));
  return {};
}

IoResult<size_t> read_scattered_at(int fd, uint64_t offset,
                                   std::span<const std::span<uint8_t>> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::span<uint8_t> p : parts) {
    // Empty parts are dropped so that `at` reaches the end with the last byte and a trailing empty
    // part costs no extra call.
    if (!p.empty()) iov.push_back(iovec{p.data(), p.size()});
  }
  size_t done = 0, at = 0;
  while (at < iov.size()) {
    ssize_t n = ::preadv(fd, iov.data() + at, static_cast<int>(iov.size() - at),
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    // A short read: go on from the first part not yet full.
    for (size_t left = static_cast<size_t>(n); left > 0 && at < iov.size();) {
      // With parts of 4 and 8 bytes and n = 6, the first step fills part 0 and the second takes 2
      // bytes of part 1, leaving 6 to read at offset + 6.
      const size_t step = std::min(left, iov[at].iov_len);
      iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + step;
      iov[at].iov_len -= step;
      left -= step;
      if (iov[at].iov_len == 0) ++at;
    }
  }
  return done;
}

IoResult<Bytes> read_file(const std::filesystem::path& path) {
  FileHandle f = MORVEL_TRY(FileHandle::open(path, O_RDONLY));
  uint64_t size = MORVEL_TRY(f.size());
  // The length is fixed here: bytes appended later are left out, and a file that shrinks before
  // the read makes it fail.
  Bytes out(size);
  MORVEL_TRY_VOID(read_exact_at(f.fd(), 0, out));
  return out;
}

IoResult<void> sync_directory(const std::filesystem::path& dir) {
  // parent_path() of a bare file name is empty, and open(2) rejects an empty path, so it stands
  // for the current directory.
  FileHandle d = MORVEL_TRY(FileHandle::open(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY));
  return d.sync();
}

// Does not sync the contents of `from`; the caller does that first if they must survive too. An
// error from the directory sync comes after the rename has taken effect.
IoResult<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(IoError::from_errno(errno));
  return sync_directory(to.parent_path());
}

IoResult<void> write_file_atomic(const std::filesystem::path& path, ByteView data) {
  std::filesystem::path tmp = path;
  // Appending to the full path keeps the temporary in the same directory, as rename(2) cannot
  // cross file systems. The process id and random number keep concurrent writers apart.
  tmp += fmt::format(".tmp-{}-{:016x}", process_id(), random_u64());
  {
    FileHandle f = MORVEL_TRY(FileHandle::open(tmp, O_WRONLY | O_CREAT | O_TRUNC));
    auto written = write_all(f.fd(), data);
    // Must precede the rename, or a crash could leave `path` naming a file whose bytes never
    // reached the disk.
    if (written) written = f.sync();
    if (!written) {
      ::unlink(tmp.c_str());
      return written;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Captured before unlink, which may overwrite errno.
    IoError e = IoError::from_errno(errno);
    ::unlink(tmp.c_str());
    return unexpected(e);
  }
  return sync_directory(path.parent_path());
}

namespace {

IoResult<void> lock_exclusive_now(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

IoResult<FileLock> FileLock::acquire_existing(const std::filesystem::path& path) {
  // flock(2) on a local file needs no write access, even for an exclusive lock.
  FileHandle h = MORVEL_TRY(FileHandle::open(path, O_RDONLY));
  MORVEL_TRY_VOID(lock_exclusive_now(h.fd()));
  return FileLock(std::move(h));
}

IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  FileHandle h = MORVEL_TRY(FileHandle::open(path, O_RDWR | O_CREAT));
  MORVEL_TRY_VOID(lock_exclusive_now(h.fd()));
  return FileLock(std::move(h));
}

FileLock::~FileLock() {
  // Unlocks explicitly because close alone leaves the lock in place while a duplicate descriptor,
  // such as one inherited through fork, is open. A moved-from lock has no valid handle and skips
  // this.
  if (handle_.valid()) ::flock(handle_.fd(), LOCK_UN);
}

IoResult<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  FileHandle f = MORVEL_TRY(FileHandle::open(path, O_RDONLY));
  uint64_t size = MORVEL_TRY(f.size());
  // mmap rejects a length of zero, so an empty file is held as a null address, which the
  // destructor does not unmap.
  if (size == 0) return MappedFile(nullptr, 0);
  // The mapping outlives `f`, which closes on return. The file must not be truncated while mapped:
  // touching a page beyond the new end raises SIGBUS.
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd(), 0);
  if (addr == MAP_FAILED) return unexpected(IoError::from_errno(errno));
  return MappedFile(addr, static_cast<size_t>(size));
}

// Emptying the source leaves exactly one owner to unmap the range.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (addr_ != nullptr) ::munmap(addr_, size_);
    addr_ = std::exchange(o.addr_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (addr_ != nullptr) ::munmap(addr_, size_);
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

std::string host_name() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even if the name is cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

IoResult<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(IoError::from_errno(ec.value()));
  return p;
}

}  // namespace morvel
