// The LSM engine's side of the plain transaction. The LSM engine (core/lsm) supplies these
// bodies; until it does, no LSM store can be constructed, so none of them can be reached.
#include <stdexcept>

#include "core/kv/kv_store.h"

namespace morvel {
namespace {
[[noreturn]] void no_lsm_engine() {
  throw std::logic_error("LSM transaction used without an LSM engine");
}
}  // namespace

LsmTransaction LsmTransaction::begin(KvStore, TxnMode) { no_lsm_engine(); }
CoreResult<std::optional<Bytes>> LsmTransaction::get(ByteView) { no_lsm_engine(); }
CoreResult<KvScanIterator> LsmTransaction::scan_prefix(ByteView) { no_lsm_engine(); }
CoreResult<KvScanIterator> LsmTransaction::scan_range(ByteView, ByteView) { no_lsm_engine(); }
CoreResult<void> LsmTransaction::commit() { no_lsm_engine(); }
CoreResult<std::unique_ptr<OwnedTransaction>> begin_owned_lsm_transaction(KvStore, TxnMode) {
  no_lsm_engine();
}

}  // namespace morvel
