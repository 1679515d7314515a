// Our printer of data types (kept apart from the library's own ToString, whose wording may
// change between versions) and the mapping of library statuses to error kinds.
#include "dataframe/arrow_bridge.h"

#include <arrow/type.h>
#include <fmt/format.h>

#include "common/arrow/arrow_runtime.h"
#include "common/arrow/arrow_type_names.h"
#include "common/debug_writer.h"

namespace morvel::dataframe {

// Recurses through child types, so every level goes through the same naming. Child nullability and
// metadata are left out of the text.
std::string type_text(const arrow::DataType& type) {
  using T = arrow::Type;
  // Scalars are settled first; the switch sees only types for which this lookup has no name.
  if (std::optional<std::string> name = arrow_scalar_type_name(type)) return *std::move(name);
  switch (type.id()) {
    case T::LIST:
      return fmt::format("List({})",
                         type_text(*static_cast<const arrow::ListType&>(type).value_type()));
    case T::LARGE_LIST:
      return fmt::format("LargeList({})",
                         type_text(*static_cast<const arrow::LargeListType&>(type).value_type()));
    case T::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListType&>(type);
      // A list of three Int64 per row gives "FixedSizeList(Int64, 3)".
      return fmt::format("FixedSizeList({}, {})", type_text(*l.value_type()), l.list_size());
    }
    // Fields keep their declared order, and a struct without fields gives "Struct()".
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
      // Here the wording is the library's own, so it can change with the library.
      return type.ToString();
  }
}

DfResult<void> ensure_arrow_started() {
  auto started = start_arrow();
  if (!started) return unexpected(arrow_error(ArrowError::Kind::External, started.error().message));
  return {};
}

// Meant for failed statuses only: an OK status matches no case and would come back as an External
// error.
DataFrameError from_arrow_status(const arrow::Status& status) {
  using K = ArrowError::Kind;
  // Stays in force for every code without a case below.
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
  // message() carries no code name; ArrowError::to_string adds the prefix. An Invalid status with
  // message "bad" is shown as "Invalid argument error: bad".
  return arrow_error(kind, status.message());
}

}  // namespace morvel::dataframe
