// ValueCopy: a stored value copied out of KvTransaction::read_value while the transaction's
// locks are held, onto the stack when it is short, so that a one-row read takes no allocation
// and its value is decoded once the locks are given back.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "core/kv/kv_store.h"

namespace morvel {

// One read's copy; value() views the object itself, so it is neither copied nor moved.
class ValueCopy {
 public:
  ValueCopy() = default;
  ValueCopy(const ValueCopy&) = delete;
  ValueCopy& operator=(const ValueCopy&) = delete;

  // Reads `key` as KvTransaction::read_value does (its reads and errors) and keeps the value.
  CoreResult<void> read(KvTransaction& txn, ByteView key) {
    value_.reset();
    return txn.read_value(key, [&](std::optional<ByteView> bytes) {
      if (!bytes) return;
      if (bytes->size() <= short_.size()) {
        std::copy(bytes->begin(), bytes->end(), short_.begin());
        value_ = ByteView(short_.data(), bytes->size());
      } else {
        long_.assign(bytes->begin(), bytes->end());
        value_ = ByteView(long_);
      }
    });
  }
  // The value last read (none: absent), until the next read or the copy goes.
  const std::optional<ByteView>& value() const { return value_; }

 private:
  std::array<uint8_t, 256> short_;
  Bytes long_;
  std::optional<ByteView> value_;
};

}  // namespace morvel
