/*
 * Turns the error values of the embedded layer into the text a caller sees. Each message method
 * visits the variant its error holds and picks the lambda for the alternative stored there, which
 * formats that alternative's own fields. Errors wrapped from other layers are asked for their own
 * text, and two small name functions supply the words for session states and isolation levels.
 * Nothing here changes an error or keeps state.
 */
#include "embedded/embedded_error.h"

#include <fmt/format.h>

#include "common/overload.h"

namespace morvel::embedded {

std::string_view sql_session_state_name(SqlSessionState state) {
  switch (state) {
    case SqlSessionState::Idle:
      return "Idle";
    case SqlSessionState::Active:
      return "Active";
    case SqlSessionState::Failed:
      return "Failed";
  }
  // Reached only by a value outside the enumerators; the function then still returns a valid name.
  return "Idle";
}

std::string_view isolation_level_name(sql::ast::IsolationLevel level) {
  switch (level) {
    case sql::ast::IsolationLevel::ReadUncommitted:
      return "ReadUncommitted";
    case sql::ast::IsolationLevel::ReadCommitted:
      return "ReadCommitted";
    case sql::ast::IsolationLevel::RepeatableRead:
      return "RepeatableRead";
    case sql::ast::IsolationLevel::Serializable:
      return "Serializable";
  }
  // As above, a value outside the enumerators gets a name too, here RepeatableRead.
  return "RepeatableRead";
}

std::string ReadPointError::message() const {
  // One lambda stands for each alternative and none is generic, so an alternative added to the
  // variant without a lambda here does not compile.
  return std::visit(
      Overload{
          [](const Expired& e) {
            // A request for 5 when reading starts at 9 gives "read point expired: requested=5,
            // readable_from=9": the request lies below the lower bound. Unavailable is the
            // opposite case and reports the upper bound.
            return fmt::format("read point expired: requested={}, readable_from={}", e.requested,
                               e.readable_from);
          },
          [](const Unavailable& e) {
            return fmt::format("read point unavailable: requested={}, readable_through={}",
                               e.requested, e.readable_through);
          },
          [](const AtEpoch& e) {
            return fmt::format("read point unavailable at epoch {}: {}", e.epoch, e.reason);
          },
      },
      variant());
}

std::string EmbeddedError::message() const {
  using K = EmbeddedErrorKinds;
  // std::visit needs the same return type from every lambda, which is why plain literals are
  // wrapped in std::string: a bare literal would make its lambda return const char* and break the
  // build. Of the wrapped errors only Core gets a prefix; ReadPoint, Sql and DataFrame texts pass
  // through unchanged.
  return std::visit(
      Overload{
          [](const K::Core& e) { return "core error: " + e.error.message(); },
          [](const K::ReadPoint& e) { return e.error.message(); },
          [](const K::Sql& e) { return e.error.to_string(); },
          [](const K::DataFrame& e) { return e.error.message; },
          [](const K::TransactionCompleted&) { return std::string("transaction is completed"); },
          [](const K::TransactionFailed&) {
            return std::string("transaction is failed and must be rolled back");
          },
          [](const K::InvalidSqlTransition& e) {
            // Names both the refused statement and the state the session was in; a COMMIT refused
            // in Idle reads "invalid SQL transaction transition: COMMIT while Idle".
            return fmt::format("invalid SQL transaction transition: {} while {}", e.statement,
                               sql_session_state_name(e.state));
          },
          [](const K::SessionRequiresOneStatement&) {
            return std::string("SQL session execution requires exactly one statement");
          },
          [](const K::PostCommitReadNotQuery&) {
            return std::string("post-commit read step requires a query statement");
          },
          [](const K::PreparedRequiresOneStatement&) {
            return std::string("prepared statement requires exactly one SQL statement");
          },
          [](const K::PreparedFinalized&) {
            return std::string("prepared statement is finalized");
          },
          [](const K::PreparedIndexOutOfRange& e) {
            // Parameters count from 1 and the upper bound is inclusive: index 4 of a statement
            // with 3 parameters gives "prepared parameter index 4 is outside 1..=3". With a count
            // of 0 the range reads 1..=0, which no index satisfies.
            return fmt::format("prepared parameter index {} is outside 1..={}", e.index, e.count);
          },
          [](const K::PreparedParameterUnbound& e) {
            return fmt::format("prepared parameter ?{} is unbound", e.index);
          },
          [](const K::UnsupportedPreparedValue&) {
            return std::string("unsupported prepared parameter value type");
          },
          [](const K::UnsupportedIsolationLevel& e) {
            // The level is an enum, so it goes through isolation_level_name to appear as a word.
            return fmt::format("unsupported SQL transaction isolation level: {}",
                               isolation_level_name(e.level));
          },
          [](const K::CharacteristicsLocked&) {
            return std::string("SQL transaction characteristics are already locked");
          },
          [](const K::SavepointNotFound& e) { return "savepoint not found: " + e.name; },
          [](const K::CatalogNotFound& e) { return "カタログが見つかりません: " + e.catalog; },
          [](const K::CatalogAlreadyExists& e) { return "カタログは既に存在します: " + e.catalog; },
          [](const K::CatalogNotEmpty& e) { return "カタログが空ではありません: " + e.catalog; },
          [](const K::NamespaceNotFound& e) {
            // Namespace errors carry the catalog as well and print both, joined by a dot, since
            // the same namespace name can occur under two catalogs.
            return fmt::format("ネームスペースが見つかりません: {}.{}", e.catalog, e.ns);
          },
          [](const K::NamespaceAlreadyExists& e) {
            return fmt::format("ネームスペースは既に存在します: {}.{}", e.catalog, e.ns);
          },
          [](const K::NamespaceNotEmpty& e) {
            return fmt::format("ネームスペースが空ではありません: {}.{}", e.catalog, e.ns);
          },
          [](const K::TableNotFound& e) { return "table not found: " + e.table; },
          [](const K::TableAlreadyExists& e) { return "テーブルは既に存在します: " + e.table; },
          [](const K::IndexNotFound& e) { return "インデックスが見つかりません: " + e.index; },
          [](const K::DefaultNotDeletable& e) {
            return "default オブジェクトは削除できません: " + e.object;
          },
          [](const K::ManagedTableRequiresSchema&) {
            return std::string("managed テーブルにはスキーマが必要です");
          },
          [](const K::ExternalTableRequiresStorageRoot&) {
            return std::string("external テーブルには storage_root が必要です");
          },
          [](const K::TransactionReadOnly&) {
            return std::string("トランザクションは読み取り専用です");
          },
          [](const K::InvalidTransactionId& e) { return "invalid transaction id: " + e.id; },
          [](const K::NotInMemoryColumnarMode&) {
            return std::string("not in in-memory columnar mode");
          },
          [](const K::UnsupportedDataSourceFormat& e) {
            return "unsupported data source format: " + e.format;
          },
          [](const K::CatalogLockPoisoned&) { return std::string("catalog lock poisoned"); },
          [](const K::ClusterStateLockPoisoned&) {
            return std::string("cluster state lock poisoned");
          },
      },
      variant());
}

}  // namespace morvel::embedded

// These explicit instantiations emit the members of both variants in this translation unit. They
// stand outside morvel::embedded because an explicit instantiation must appear in a namespace that
// encloses the template, and a program may contain only one such definition for each set of
// arguments.
template class morvel::ErrorVariant<morvel::embedded::ReadPointErrorKinds>;
template class morvel::ErrorVariant<morvel::embedded::EmbeddedErrorKinds>;
