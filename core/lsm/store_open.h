// Opening a KvStore from its open options: in memory, or on disk through LsmKv. This lives
// beside the LSM engine (which knows both engines) so that core/kv needs nothing of it.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "core/kv/kv_store.h"
#include "core/lsm/lsm_options.h"

namespace morvel {

struct StoreOpenOptions {
  struct Memory {
    std::optional<uint64_t> memory_limit;
  };
  struct Disk {
    std::filesystem::path path;
    std::optional<lsm::LsmOptions> options;  // absent: the defaults
  };
  std::variant<Memory, Disk> choice;
};

// The store of `options`: Memory never fails; Disk gives LsmKv::open's errors unchanged
// (DatabaseLocked, Io, log, container and manifest errors).
CoreResult<KvStore> open_kv_store(const StoreOpenOptions& options);

}  // namespace morvel
