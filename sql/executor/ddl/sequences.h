// Sequences: named 64-bit counters kept wholly in the key-value store, one entry per sequence
// under "__sequence__/" + name, read and rewritten inside the statement's transaction (so
// draws commit and roll back with it). CREATE, ALTER and DROP SEQUENCE, nextval and currval.
//
// Stored value (SequenceState::encode), little-endian, no padding:
//   0    8  start_value    i64
//   8    8  next_value     i64   the value the next nextval hands out
//   16   1  last_value tag 0 absent / 1 present
//   17   8  last_value     i64   only when the tag is 1
//   p    8  increment      i64   (p = 17, or 25 with last_value)
//   p+8  8  min_value      i64
//   p+16 8  max_value      i64
//   p+24 8  cache          u64
//   p+32 1  cycle          0 / 1
//   p+33 1  owned_by tag   0 absent / 1 present
//   p+34 8  owned_by size  u64   only when the tag is 1, then that many UTF-8 bytes
// 51 bytes without last_value and owned_by, 59 with last_value (every state after a draw). A state
// without CYCLE whose next_value equals its last_value is exhausted: every in-range value has been
// handed out (a live one never has them equal, since the increment is not 0). Legacy values (read,
// never written), 33 bytes or more: start_value, increment, min_value, max_value (i64 each) and
// cycle (1 byte) at offset 32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "core/kv/kv_store.h"
#include "sql/ast/ddl.h"
#include "sql/errors/executor_error.h"

namespace morvel::sql {

struct SequenceState {
  int64_t start_value = 1;
  int64_t next_value = 1;
  std::optional<int64_t> last_value;
  int64_t increment = 1;
  int64_t min_value = 1;
  int64_t max_value = INT64_MAX;
  uint64_t cache = 1;
  bool cycle = false;
  std::optional<std::string> owned_by;

  friend bool operator==(const SequenceState&, const SequenceState&) = default;

  // True when nextval has nothing left to hand out. (A cycling sequence whose increment
  // spans its range hands out one value again and again, so equal values mean nothing there.)
  bool exhausted() const { return !cycle && last_value && *last_value == next_value; }

  Bytes encode() const;
  // The stored layout, else the legacy one; InvalidOperation("sequence", why) when neither
  // reads. Bytes after the last field are ignored.
  static Result<SequenceState, ExecutorError> decode(ByteView bytes);
};

// "__sequence__/" followed by the name's bytes unchanged.
Bytes sequence_state_key(std::string_view name);

// The state CREATE SEQUENCE makes of its options, or its InvalidOperation("CREATE SEQUENCE").
Result<SequenceState, ExecutorError> validate_sequence_options(const ast::SequenceOptions& options);

// The handlers. Each fails with Hnsw(TxnReadOnly) when `writable` is false, passes key-value
// failures through as Hnsw(the CoreError), and writes nothing when it fails.
Result<void, ExecutorError> create_sequence(KvTransaction& txn, bool writable,
                                            const ast::CreateSequence& statement);
Result<void, ExecutorError> alter_sequence(KvTransaction& txn, bool writable,
                                           const ast::AlterSequence& statement);
Result<void, ExecutorError> drop_sequence(KvTransaction& txn, bool writable,
                                          const ast::DropSequence& statement);

// nextval: hands out next_value and stores its successor. Every value within the bounds is
// handed out once; past the last one the sequence wraps to the other bound with CYCLE and
// otherwise fails with InvalidOperation("nextval", "sequence exhausted") from then on.
Result<int64_t, ExecutorError> next_sequence_value(KvTransaction& txn, bool writable,
                                                   std::string_view name);
// currval: the value the last nextval handed out; reads only. Failures name "currval".
Result<int64_t, ExecutorError> current_sequence_value(KvTransaction& txn, std::string_view name);

}  // namespace morvel::sql
