/*
 * Turns an Arrow data type into a display name by switching on its type id. Types without
 * parameters map to fixed text, while units, widths, time zones and decimal sizes are read from
 * the concrete type class and formatted in. Each static_cast relies on the case label having
 * already fixed that class, so a new case must cast to the class that belongs to its id.
 */
#include "common/arrow/arrow_type_names.h"

#include <arrow/type.h>
#include <fmt/format.h>

#include "common/debug_writer.h"

namespace morvel {
namespace {

std::string_view time_unit_name(arrow::TimeUnit::type unit) {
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
  // Reached only by a value outside the four enumerators.
  return "Second";
}

}  // namespace

std::optional<std::string> arrow_scalar_type_name(const arrow::DataType& type) {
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
      // The width is in bytes: 16 gives "FixedSizeBinary(16)".
      return fmt::format("FixedSizeBinary({})",
                         static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width());
    case T::DATE32:
      return "Date32";
    case T::DATE64:
      return "Date64";
    case T::TIME32:
      return fmt::format("Time32({})",
                         time_unit_name(static_cast<const arrow::Time32Type&>(type).unit()));
    case T::TIME64:
      return fmt::format("Time64({})",
                         time_unit_name(static_cast<const arrow::Time64Type&>(type).unit()));
    case T::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      // Arrow marks a timestamp without a zone by an empty string, shown as None; a microsecond
      // one gives "Timestamp(Microsecond, None)".
      if (ts.timezone().empty())
        return fmt::format("Timestamp({}, None)", time_unit_name(ts.unit()));
      std::string zone;
      // The zone is free text, so it is quoted before it goes inside Some(...).
      append_debug_quoted(zone, ts.timezone());
      return fmt::format("Timestamp({}, Some({}))", time_unit_name(ts.unit()), zone);
    }
    case T::DURATION:
      return fmt::format("Duration({})",
                         time_unit_name(static_cast<const arrow::DurationType&>(type).unit()));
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
      // The four widths share one base class, and bit_width() supplies the number in the name: 128
      // bits with precision 10 and scale 2 gives "Decimal128(10, 2)".
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      return fmt::format("Decimal{}({}, {})", d.bit_width(), d.precision(), d.scale());
    }
    default:
      // Every id not listed above, such as lists and structs, has no name here, so callers must
      // handle nullopt.
      return std::nullopt;
  }
}

}  // namespace morvel
