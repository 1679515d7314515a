// Database.query_stream over the LocalScan sources that are not tables: CSV and Parquet files
// and lazy plans through the engine's bounded streams, a columnar segment through the segment
// scan over the database's store. Each stream is entered in the database's DataFrame stream
// registry (so close ends it) with the call's timeout.
#include <variant>

#include "common/overload.h"
#include "dataframe/v08_scan/v08_segment_scan.h"
#include "python/binding/errors.h"
#include "python/embedded/stream/open_stream.h"
#include "python/error/engine_errors.h"
#include "python/types/dataframe_stream.h"

namespace morvel::py {
namespace {

constexpr uint64_t kDefaultStreamBytes = 64ull << 20;

// A failed segment scan through the engine error mapping: identifier faults as the store's
// errors, the rest as the DataFrame engine's.
PyObject* segment_scan_error_to_py(const dataframe::SegmentScanError& e) {
  if (const auto* core = std::get_if<CoreError>(&e)) return core_error_to_py(*core);
  const auto& df = std::get<dataframe::DataFrameError>(e);
  return engine_error_to_py(embedded::EmbeddedError(
      embedded::DataFrameFailure{df.to_string(), std::string(df.stream_classification().first)}));
}

std::optional<dataframe::DataFrameStream> open_engine_stream(DatabaseObject& db,
                                                             const LocalScanObject& scan,
                                                             const StreamOpenArgs& args) {
  using Opened = std::optional<dataframe::DataFrameStream>;
  const dataframe::StreamLimits limits{1, 8192,
                                       args.resource_limit_bytes.value_or(kDefaultStreamBytes)};
  auto lazy = [&](dataframe::LazyPlan plan) -> Opened {
    auto stream = dataframe::LazyFrame::open_stream(dataframe::LazyFrame{std::move(plan)}, limits);
    if (!stream) {
      dataframe_stream_error_to_py(stream.error());
      return std::nullopt;
    }
    return std::move(*stream);
  };
  return std::visit(
      Overload{
          [&](const LocalScanObject::Csv& c) { return lazy(dataframe::scan_csv(c.path)); },
          [&](const LocalScanObject::Parquet& p) { return lazy(dataframe::scan_parquet(p.path)); },
          [&](const LocalScanObject::LazyFrame& l) { return lazy(l.plan); },
          [&](const LocalScanObject::ColumnarSegment& s) -> Opened {
            auto opened = dataframe::open_columnar_segment_scan(
                db.engine->kv_store(), db.engine->is_in_memory(), s.segment_id, limits);
            if (!opened) {
              segment_scan_error_to_py(opened.error());
              return std::nullopt;
            }
            return std::move(*opened);
          },
          [&](const LocalScanObject::Table&) -> Opened {
            internal_error("a table scan is an SQL stream");
            return std::nullopt;
          },
      },
      scan.scan);
}

}  // namespace

std::optional<DataFrameStreamHandle> open_local_dataframe_handle(DatabaseObject& db,
                                                                 const LocalScanObject& scan,
                                                                 const StreamOpenArgs& args) {
  if (!db.engine) {
    internal_error("database is closed");
    return std::nullopt;
  }
  auto engine = open_engine_stream(db, scan, args);
  if (!engine) return std::nullopt;
  auto handle = start_dataframe_stream(std::move(*engine), db.control, db.dataframe_streams.get(),
                                       args.timeout);
  if (!handle) {
    raise_stream_failure(handle.error());
    return std::nullopt;
  }
  return std::move(*handle);
}

PyObject* open_local_dataframe_stream(DatabaseObject& db, const LocalScanObject& scan,
                                      const StreamOpenArgs& args) {
  auto handle = open_local_dataframe_handle(db, scan, args);
  if (!handle) return nullptr;
  return new_dataframe_stream_object(std::move(*handle));
}

}  // namespace morvel::py
