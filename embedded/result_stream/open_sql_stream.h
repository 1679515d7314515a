// Opening SQL row streams: over a read session of their own (database streams) or over a lease
// of a transaction's session (transaction streams). Each opener validates the stream options,
// opens the session and the row cursor, registers the stream and builds its handle; every
// failure releases what the earlier steps opened and leaves nothing registered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "embedded/database.h"
#include "embedded/result_stream/sql_stream_handle.h"

namespace morvel::embedded {

using StreamOpenFailure = std::variant<CodedFailure, EmbeddedError>;
using StreamOpenResult = Result<std::shared_ptr<SqlStreamHandle>, StreamOpenFailure>;

// Options and a new read-only owned transaction in a read session of its own (marked in use),
// the row cursor in it (a failure closes the session as failed), registration, the handle.
// Core errors as EmbeddedError, option and registry failures as CodedFailure. Consumes the
// plan in every case.
StreamOpenResult open_read_session_stream(EmbeddedDatabase& engine,
                                          std::shared_ptr<DatabaseControl> control,
                                          StreamRegistry& registry,
                                          std::unique_ptr<SqlStreamPlan> plan,
                                          std::optional<uint64_t> resource_limit_bytes,
                                          std::optional<double> timeout);

// Options, then one operation begun on `session` (refused: the core error "transaction is
// closed", session unchanged), the row cursor in its transaction (a failure ends the operation
// as failed), registration with the lease, the handle.
StreamOpenResult open_transaction_stream(std::shared_ptr<DatabaseControl> control,
                                         StreamRegistry& registry,
                                         std::shared_ptr<OwnedTransactionSession> session,
                                         std::unique_ptr<SqlStreamPlan> plan,
                                         std::optional<uint64_t> resource_limit_bytes,
                                         std::optional<double> timeout);

}  // namespace morvel::embedded
