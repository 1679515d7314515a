// Arrow data types spelled as the engine's messages name them ("Int8", "LargeUtf8",
// "Timestamp(Millisecond, None)"), not in Arrow's lower-case ToString form, whose wording may
// change between versions. Free of Arrow headers, like arrow_runtime.h.
#pragma once

#include <optional>
#include <string>

namespace arrow {
class DataType;
}  // namespace arrow

namespace morvel {

// The name of a type without child types (numbers, text, binary, temporal, interval, decimal);
// none for nested and other types, whose spelling differs between the messages that name them.
std::optional<std::string> arrow_scalar_type_name(const arrow::DataType& type);

}  // namespace morvel
