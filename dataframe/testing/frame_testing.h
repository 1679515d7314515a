// Helpers of the DataFrame engine's tests: arrays and batches from JSON text, and a frame's
// rows back as JSON-like text for comparing whole results in one line.
#pragma once

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dataframe/arrow_bridge.h"
#include "dataframe/frame.h"

namespace morvel::dataframe::testing {

inline ArrayRef array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto r = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return r.ok() ? *r : nullptr;
}

// A batch of nullable fields named and typed as given, with the arrays' values.
inline BatchRef batch(std::vector<std::pair<std::string, ArrayRef>> columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  int64_t rows = columns.empty() ? 0 : columns[0].second->length();
  for (auto& [name, a] : columns) {
    fields.push_back(arrow::field(name, a->type(), true));
    arrays.push_back(a);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

inline DataFrame frame_of(Batches batches) {
  auto f = DataFrame::from_batches(std::move(batches));
  EXPECT_TRUE(f.has_value()) << f.error().to_string();
  return f ? *f : DataFrame{empty_schema(), {}};
}

// "[1, null, 3]" style text of an array (the library's own compact print, one line).
inline std::string values(const ArrayRef& a) {
  std::string out = "[";
  for (int64_t i = 0; i < a->length(); ++i) {
    if (i > 0) out += ", ";
    auto s = a->GetScalar(i);
    out += (*s)->is_valid ? (*s)->ToString() : "null";
  }
  return out + "]";
}

// The column `name` of all batches, concatenated, as values() text.
inline std::string column_values(const Batches& batches, const std::string& name) {
  auto merged = concat_frame_batches(batches);
  if (!merged) return "error: " + merged.error().to_string();
  auto c = (*merged)->GetColumnByName(name);
  return c ? values(c) : "no column " + name;
}

inline std::string field_names(const arrow::Schema& schema) {
  std::string out;
  for (const auto& f : schema.fields()) out += (out.empty() ? "" : ",") + f->name();
  return out;
}

template <class T>
std::string error_text(const DfResult<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

}  // namespace morvel::dataframe::testing
