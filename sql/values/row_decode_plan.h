// A reader of the rows of one table in one set of column modes (decode_row_columns_into's),
// planned once per scan: a row of the usual shape (one value per column, none NULL, each of its
// column's kind among INTEGER, BIGINT, DOUBLE and TEXT) is read by a fixed list of steps, without
// the per-column dispatch on the mode, the NULL bit and the tag; any other row, damaged ones
// included, goes through decode_row_columns_into, so values and errors are always its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/endian.h"
#include "common/utf8.h"
#include "sql/errors/storage_error.h"
#include "sql/values/row_codec.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

class RowDecodePlan {
 public:
  RowDecodePlan() = default;
  // `modes` as decode_row_columns_into takes them (empty: decode every column); `kinds` the
  // kind each column's values hold. A column of another kind than the four leaves every row
  // to the general reader.
  RowDecodePlan(std::span<const uint8_t> modes, std::span<const SqlValueKind> kinds)
      : modes_(modes.begin(), modes.end()) {
    if (kinds.empty() || kinds.size() > 64 || modes.size() > kinds.size()) return;
    for (size_t i = 0; i < kinds.size(); ++i) {
      const uint8_t mode = i < modes.size() ? modes[i] : kColumnDecode;
      Step s;
      s.tag = static_cast<uint8_t>(kinds[i]);
      switch (kinds[i]) {
        case SqlValueKind::Integer:
          s.op = mode == kColumnDecode ? Op::Int32 : Op::Fixed4;
          break;
        case SqlValueKind::BigInt:
          s.op = mode == kColumnDecode ? Op::Int64 : Op::Fixed8;
          break;
        case SqlValueKind::Double:
          s.op = mode == kColumnDecode ? Op::Float64 : Op::Fixed8;
          break;
        case SqlValueKind::Text:
          s.op = mode == kColumnDecode  ? Op::Text
                 : mode == kColumnCheck ? Op::TextCheck
                                        : Op::TextWalk;
          break;
        default:
          steps_.clear();
          return;
      }
      s.null_it = mode == kColumnSkip;
      steps_.push_back(s);
    }
    header_ = 2 + (steps_.size() + 7) / 8;
  }

  // decode_row_columns_into(data, modes, values).
  [[gnu::always_inline]] StorageResult<void> decode_into(ByteView data,
                                                         std::vector<SqlValue>& values) const {
    if (read_usual(data, values)) [[likely]]
      return {};
    return decode_row_columns_into(data, modes_, values);
  }

 private:
  enum class Op : uint8_t { Fixed4, Fixed8, Int32, Int64, Float64, Text, TextCheck, TextWalk };
  struct Step {
    uint8_t tag = 0;
    Op op = Op::Fixed4;
    bool null_it = false;  // a skipped column: its value is made NULL
  };

  // Whether `data` is a row of the usual shape, read into `values` exactly as the general
  // reader would; when false `values` is left for it to overwrite (kept columns untouched).
  [[gnu::always_inline]] bool read_usual(ByteView data, std::vector<SqlValue>& values) const {
    const size_t n = steps_.size();
    if (n == 0 || data.size() < header_) return false;
    const uint8_t* p = data.data();
    const uint8_t* const end = p + data.size();
    if (load_le<uint16_t>(p) != n) return false;
    for (size_t b = 2; b < header_; ++b) {
      if (p[b] != 0) return false;
    }
    p += header_;
    if (values.size() != n) values.resize(n);
    SqlValue* const out = values.data();
    for (size_t i = 0; i < n; ++i) {
      const Step s = steps_[i];
      if (p == end || *p != s.tag) return false;
      ++p;
      const auto left = static_cast<size_t>(end - p);
      switch (s.op) {
        case Op::Fixed4:
          if (left < 4) return false;
          p += 4;
          break;
        case Op::Fixed8:
          if (left < 8) return false;
          p += 8;
          break;
        case Op::Int32:
          if (left < 4) return false;
          set<SqlValueKind::Integer>(out[i], load_le<int32_t>(p));
          p += 4;
          break;
        case Op::Int64:
          if (left < 8) return false;
          set<SqlValueKind::BigInt>(out[i], load_le<int64_t>(p));
          p += 8;
          break;
        case Op::Float64: {
          if (left < 8) return false;
          const uint64_t bits = load_le<uint64_t>(p);
          double d;
          static_assert(sizeof d == sizeof bits);
          __builtin_memcpy(&d, &bits, sizeof d);
          set<SqlValueKind::Double>(out[i], d);
          p += 8;
          break;
        }
        default: {
          if (left < 4) return false;
          const uint32_t len = load_le<uint32_t>(p);
          if (left - 4 < len) return false;
          const ByteView text(p + 4, len);
          if (s.op != Op::TextWalk) {
            if (len > kRowMaxBytesLength || !is_valid_utf8(text)) return false;
            if (s.op == Op::Text) {
              if (auto* t = out[i].get_if<SqlValueKind::Text>()) {
                t->assign(as_string_view(text));
              } else {
                out[i].emplace<SqlValueKind::Text>(as_string_view(text));
              }
            }
          }
          p += 4 + size_t{len};
          break;
        }
      }
      if (s.null_it && !out[i].is_null()) out[i] = SqlValue::null();
    }
    return p == end;
  }

  template <SqlValueKind K, class T>
  [[gnu::always_inline]] static void set(SqlValue& out, T v) {
    if (auto* p = out.get_if<K>()) {
      *p = v;
    } else {
      out.emplace<K>(v);
    }
  }

  std::vector<uint8_t> modes_;
  std::vector<Step> steps_;  // one per column; empty: every row goes to the general reader
  size_t header_ = 0;        // the count and the NULL bitmap
};

}  // namespace morvel::sql
