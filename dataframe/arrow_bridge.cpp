// Our printer of data types (kept apart from the library's own ToString, whose wording may
// change between versions) and the mapping of library statuses to error kinds.
#include "dataframe/arrow_bridge.h"

#include <arrow/type.h>
#include <fmt/format.h>

#include "common/arrow/arrow_runtime.h"
#include "common/debug_writer.h"

namespace morvel::dataframe {
namespace {

std::string_view unit_text(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND:
      return "Second";
    case arrow::TimeUnit::MILLI:
      return "Millisecond";
    case arrow::TimeUnit::MICRO:
      return "Microsecond";
    case arrow::TimeUnit::NANO:
      return "Nanosecond";
  }
  return "Second";
}

}  // namespace

std::string type_text(const arrow::DataType& type) {
  using T = arrow::Type;
  switch (type.id()) {
    case T::NA:
      return "Null";
    case T::BOOL:
      return "Boolean";
    case T::INT8:
      return "Int8";
    case T::INT16:
      return "Int16";
    case T::INT32:
      return "Int32";
    case T::INT64:
      return "Int64";
    case T::UINT8:
      return "UInt8";
    case T::UINT16:
      return "UInt16";
    case T::UINT32:
      return "UInt32";
    case T::UINT64:
      return "UInt64";
    case T::HALF_FLOAT:
      return "Float16";
    case T::FLOAT:
      return "Float32";
    case T::DOUBLE:
      return "Float64";
    case T::STRING:
      return "Utf8";
    case T::LARGE_STRING:
      return "LargeUtf8";
    case T::STRING_VIEW:
      return "Utf8View";
    case T::BINARY:
      return "Binary";
    case T::LARGE_BINARY:
      return "LargeBinary";
    case T::BINARY_VIEW:
      return "BinaryView";
    case T::FIXED_SIZE_BINARY:
      return fmt::format("FixedSizeBinary({})",
                         static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width());
    case T::DATE32:
      return "Date32";
    case T::DATE64:
      return "Date64";
    case T::TIME32:
      return fmt::format("Time32({})",
                         unit_text(static_cast<const arrow::Time32Type&>(type).unit()));
    case T::TIME64:
      return fmt::format("Time64({})",
                         unit_text(static_cast<const arrow::Time64Type&>(type).unit()));
    case T::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      if (ts.timezone().empty()) return fmt::format("Timestamp({}, None)", unit_text(ts.unit()));
      std::string zone;
      append_debug_quoted(zone, ts.timezone());
      return fmt::format("Timestamp({}, Some({}))", unit_text(ts.unit()), zone);
    }
    case T::DURATION:
      return fmt::format("Duration({})",
                         unit_text(static_cast<const arrow::DurationType&>(type).unit()));
    case T::INTERVAL_MONTHS:
      return "Interval(YearMonth)";
    case T::INTERVAL_DAY_TIME:
      return "Interval(DayTime)";
    case T::INTERVAL_MONTH_DAY_NANO:
      return "Interval(MonthDayNano)";
    case T::DECIMAL32:
    case T::DECIMAL64:
    case T::DECIMAL128:
    case T::DECIMAL256: {
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      return fmt::format("Decimal{}({}, {})", d.bit_width(), d.precision(), d.scale());
    }
    case T::LIST:
      return fmt::format("List({})",
                         type_text(*static_cast<const arrow::ListType&>(type).value_type()));
    case T::LARGE_LIST:
      return fmt::format("LargeList({})",
                         type_text(*static_cast<const arrow::LargeListType&>(type).value_type()));
    case T::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListType&>(type);
      return fmt::format("FixedSizeList({}, {})", type_text(*l.value_type()), l.list_size());
    }
    case T::STRUCT: {
      std::string out = "Struct(";
      for (int i = 0; i < type.num_fields(); ++i) {
        if (i > 0) out += ", ";
        append_debug_quoted(out, type.field(i)->name());
        out += ": ";
        out += type_text(*type.field(i)->type());
      }
      return out + ")";
    }
    case T::MAP: {
      const auto& m = static_cast<const arrow::MapType&>(type);
      return fmt::format("Map({}, {})", type_text(*m.key_type()), type_text(*m.item_type()));
    }
    case T::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(type);
      return fmt::format("Dictionary({}, {})", type_text(*d.index_type()),
                         type_text(*d.value_type()));
    }
    default:
      return type.ToString();
  }
}

DfResult<void> ensure_arrow_started() {
  auto started = start_arrow();
  if (!started) return unexpected(arrow_error(ArrowError::Kind::External, started.error().message));
  return {};
}

DataFrameError from_arrow_status(const arrow::Status& status) {
  using K = ArrowError::Kind;
  K kind = K::External;
  switch (status.code()) {
    case arrow::StatusCode::Invalid:
      kind = K::InvalidArgument;
      break;
    case arrow::StatusCode::TypeError:
      kind = K::Cast;
      break;
    case arrow::StatusCode::IOError:
      kind = K::Io;
      break;
    case arrow::StatusCode::OutOfMemory:
      kind = K::Memory;
      break;
    case arrow::StatusCode::NotImplemented:
      kind = K::NotYetImplemented;
      break;
    case arrow::StatusCode::CapacityError:
    case arrow::StatusCode::IndexError:
    case arrow::StatusCode::KeyError:
      kind = K::Compute;
      break;
    default:
      break;
  }
  return arrow_error(kind, status.message());
}

}  // namespace morvel::dataframe
