/*
 * Loops positioned reads and writes over partial transfers, and makes a rename last by syncing the
 * target's directory. Every transfer names its own offset, so the descriptor's file position is
 * neither used nor moved.
 */
#include "core/lsm/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace morvel::lsm {

IoResult<size_t> read_up_to_at(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Buffer, remaining length and offset all advance by done: with 100 bytes wanted and 60 read,
    // the next call asks for 40 at offset + 60.
    ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

IoResult<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(IoError::from_errno(errno));
  // A failure here is returned with the rename already in effect, so an error does not mean that
  // the old name still exists.
  return sync_directory(to.parent_path());
}

}  // namespace morvel::lsm

namespace morvel::lsm {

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

IoResult<void> read_exact(int fd, uint64_t offset, std::span<uint8_t> out) {
  return read_exact_at(fd, offset, out);
}

}  // namespace morvel::lsm
