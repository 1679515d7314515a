// A reader of the rows of one table in one set of column modes (decode_row_columns_into's),
// planned once per scan: a row of the usual shape (one value per column, none NULL, each of its
// column's kind among INTEGER, BIGINT, DOUBLE and TEXT) is read by a fixed list of steps, without
// the per-column dispatch on the mode, the NULL bit and the tag; any other row, damaged ones
// included, goes through decode_row_columns_into, so values and errors are always its own.
#pragma once

#include <algorithm>
#include <cstddef>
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
    // The fewest bytes each column's tag and payload take (a text's length word), so that one
    // size check per row and one per text cover every read.
    size_t rest = 0;
    for (size_t i = steps_.size(); i-- > 0;) {
      steps_[i].rest = static_cast<uint32_t>(rest);
      const Op op = steps_[i].op;
      const bool wide = op == Op::Fixed8 || op == Op::Int64 || op == Op::Float64;
      rest += wide ? 9 : 5;  // the tag and 8 bytes; the tag and 4 bytes or a text's length
    }
    min_size_ = header_ + rest;
    plan_fixed();
  }

  // decode_row_columns_into(data, modes, values).
  [[gnu::always_inline]] StorageResult<void> decode_into(ByteView data,
                                                         std::vector<SqlValue>& values) const {
    if (read_usual(data, values)) [[likely]]
      return {};
    return decode_row_columns_into(data, modes_, values);
  }

  // Whether every column is of fixed width, so that a usual row is read without a step per
  // column and decoding one more of its columns costs next to nothing.
  bool fixed() const { return fixed_size_ != 0; }

  // decode_into's two halves, for a caller's own loop: read_usual (below) true when the row was
  // read, else decode_slow, the general reader, gives the values or the error.
  StorageResult<void> decode_slow(ByteView data, std::vector<SqlValue>& values) const {
    return decode_row_columns_into(data, modes_, values);
  }

  enum class Op : uint8_t { Fixed4, Fixed8, Int32, Int64, Float64, Text, TextCheck, TextWalk };
  struct Step {
    uint8_t tag = 0;
    Op op = Op::Fixed4;
    bool null_it = false;  // a skipped column: its value is made NULL
    uint32_t rest = 0;     // the fewest bytes the later columns take
  };

 public:
  // Whether `data` is a row of the usual shape, read into `values` exactly as the general
  // reader would; when false `values` is left for it to overwrite (kept columns untouched).
  [[gnu::always_inline]] bool read_usual(ByteView data, std::vector<SqlValue>& values) const {
    const size_t n = steps_.size();
    if (fixed_size_ != 0) return read_fixed(data, values);
    // Below the fewest bytes a row of the shape takes (and for a plan without steps, whose
    // size is past any row's).
    if (data.size() < min_size_) return false;
    const uint8_t* p = data.data();
    const uint8_t* const end = p + data.size();
    if (load_le<uint16_t>(p) != n) return false;
    for (size_t b = 2; b < header_; ++b) {
      if (p[b] != 0) return false;
    }
    p += header_;
    if (values.size() != n) values.resize(n);
    SqlValue* const out = values.data();
    // At each column at least its own fewest bytes and the later columns' remain, so only a
    // text's length needs checking.
    for (size_t i = 0; i < n; ++i) {
      const Step& s = steps_[i];
      if (*p != s.tag) return false;
      ++p;
      switch (s.op) {
        case Op::Fixed4:
          p += 4;
          break;
        case Op::Fixed8:
          p += 8;
          break;
        case Op::Int32:
          set<SqlValueKind::Integer>(out[i], load_le<int32_t>(p));
          p += 4;
          break;
        case Op::Int64:
          set<SqlValueKind::BigInt>(out[i], load_le<int64_t>(p));
          p += 8;
          break;
        case Op::Float64: {
          const uint64_t bits = load_le<uint64_t>(p);
          double d;
          static_assert(sizeof d == sizeof bits);
          __builtin_memcpy(&d, &bits, sizeof d);
          set<SqlValueKind::Double>(out[i], d);
          p += 8;
          break;
        }
        default: {
          ByteView text;
          if (!step_text(s, s.rest, p, end, text)) return false;
          if (s.op == Op::Text) {
            if (auto* t = out[i].get_if<SqlValueKind::Text>()) {
              t->assign(as_string_view(text));
            } else {
              out[i].emplace<SqlValueKind::Text>(as_string_view(text));
            }
          }
          break;
        }
      }
      if (s.null_it && !out[i].is_null()) out[i] = SqlValue::null();
    }
    return p == end;
  }

  // Whether `data` is a row of the usual shape, told exactly as read_usual tells it, with each
  // column's payload offset (a text's: its length word) put in at[0 .. column count); nothing is
  // decoded. For a fixed shape the offsets are fixed_offsets' and `at` is left as it is.
  [[gnu::always_inline]] bool locate_usual(ByteView data, uint32_t* at) const {
    if (fixed_size_ != 0) return fixed_shape(data);
    const size_t n = steps_.size();
    if (data.size() < min_size_) return false;
    const uint8_t* const begin = data.data();
    const uint8_t* p = begin;
    const uint8_t* const end = p + data.size();
    if (load_le<uint16_t>(p) != n) return false;
    for (size_t b = 2; b < header_; ++b) {
      if (p[b] != 0) return false;
    }
    p += header_;
    for (size_t i = 0; i < n; ++i) {
      const Step& s = steps_[i];
      if (*p != s.tag) return false;
      ++p;
      at[i] = static_cast<uint32_t>(p - begin);
      switch (s.op) {
        case Op::Fixed4:
        case Op::Int32:
          p += 4;
          break;
        case Op::Fixed8:
        case Op::Int64:
        case Op::Float64:
          p += 8;
          break;
        default: {
          ByteView text;
          if (!step_text(s, s.rest, p, end, text)) return false;
          break;
        }
      }
    }
    return p == end;
  }
  // locate_usual for a row that may hold NULLs: true when every non-NULL column holds a value
  // of its column's kind (a text checked as read_usual checks it) and the row ends after the
  // last, as the general reader would read it; a NULL column's offset is 0. Nothing is decoded.
  bool locate_with_nulls(ByteView data, uint32_t* at) const {
    const size_t n = steps_.size();
    if (n == 0 || data.size() < header_) return false;
    const uint8_t* const begin = data.data();
    const uint8_t* const end = begin + data.size();
    if (load_le<uint16_t>(begin) != n) return false;
    const uint8_t* const bits = begin + 2;
    const uint8_t* p = begin + header_;
    for (size_t i = 0; i < n; ++i) {
      if ((bits[i / 8] & (1u << (i % 8))) != 0) {
        at[i] = 0;
        continue;
      }
      const Step& s = steps_[i];
      if (p == end || *p != s.tag) return false;
      ++p;
      at[i] = static_cast<uint32_t>(p - begin);
      size_t width = 4;
      if (s.op == Op::Fixed8 || s.op == Op::Int64 || s.op == Op::Float64) width = 8;
      if (static_cast<size_t>(end - p) < width) return false;
      if (s.op >= Op::Text) {
        ByteView text;
        if (!step_text(s, 0, p, end, text)) return false;
      } else {
        p += width;
      }
    }
    return p == end;
  }
  // Whether every column is read at a fixed offset (the shape has no text): then a usual row
  // is one of fixed_shape, its columns at fixed_offsets.
  bool fixed_shape(ByteView data) const {
    if (data.size() != fixed_size_) return false;
    for (const FixedWord& w : fixed_words_) {
      if (((load_le<uint64_t>(data.data() + w.at) ^ w.expect) & w.mask) != 0) return false;
    }
    return true;
  }
  // fixed_shape of each of rows[0 .. n): ok[i] 1 when it holds, else 0. One loop over the rows
  // with no branch per word, comparing 16 bytes at a time where the row has them, for a scan
  // that tells a batch of rows at once.
  void fixed_shapes(const ByteView* rows, size_t n, uint8_t* ok) const {
    if (fixed_lanes_.empty()) {
      shapes_by(rows, n, fixed_words_, ok);
    } else {
      shapes_by(rows, n, fixed_lanes_, ok);
    }
  }
  std::span<const uint32_t> fixed_offsets() const { return fixed_at_; }
  // Whether the plan reads any row without the general reader (false: every row goes to it).
  bool has_steps() const { return !steps_.empty(); }

 private:
  // Steps `p` over a text's length word and bytes, checked as a usual row's text is: its bytes
  // within the row with `rest` more to spare for the later columns, and unless only walked, its
  // length and UTF-8. False when the row is not of the shape; else `text` views the bytes.
  [[gnu::always_inline]] static bool step_text(const Step& s, size_t rest, const uint8_t*& p,
                                               const uint8_t* end, ByteView& text) {
    const uint32_t len = load_le<uint32_t>(p);
    p += 4;
    if (static_cast<size_t>(end - p) - rest < len) return false;
    text = ByteView(p, len);
    if (s.op != Op::TextWalk && (len > kRowMaxBytesLength || !is_valid_utf8(text))) return false;
    p += len;
    return true;
  }

  // read_usual for a shape of fixed-width columns only, whose rows all take fixed_size_ bytes:
  // the count, the NULL bitmap and every tag are compared a word at a time with those of the
  // shape, and only the decoded columns are read, each at its fixed offset.
  [[gnu::always_inline]] bool read_fixed(ByteView data, std::vector<SqlValue>& values) const {
    if (!fixed_shape(data)) return false;
    const uint8_t* const p = data.data();
    if (values.size() != steps_.size()) values.resize(steps_.size());
    SqlValue* const out = values.data();
    for (const FixedRead& r : fixed_reads_) {
      const uint8_t* const at = p + r.at;
      switch (r.op) {
        case Op::Int32:
          set<SqlValueKind::Integer>(out[r.column], load_le<int32_t>(at));
          break;
        case Op::Int64:
          set<SqlValueKind::BigInt>(out[r.column], load_le<int64_t>(at));
          break;
        default: {
          const uint64_t bits = load_le<uint64_t>(at);
          double d;
          __builtin_memcpy(&d, &bits, sizeof d);
          set<SqlValueKind::Double>(out[r.column], d);
          break;
        }
      }
    }
    for (const uint32_t c : fixed_nulls_) {
      if (!out[c].is_null()) out[c] = SqlValue::null();
    }
    return true;
  }

  // The fixed shape's words and reads, when no step is a text (fixed_size_ stays 0 otherwise).
  void plan_fixed() {
    size_t size = header_;
    for (const Step& s : steps_) {
      if (s.op >= Op::Text) return;
      size += s.op == Op::Fixed4 || s.op == Op::Int32 ? 5 : 9;
    }
    if (steps_.empty()) return;
    // The bytes every row of the shape holds, and which of them are its payloads (mask 0).
    std::vector<uint8_t> expect(size, 0), mask(size, 0);
    expect[0] = static_cast<uint8_t>(steps_.size());
    expect[1] = static_cast<uint8_t>(steps_.size() >> 8);
    for (size_t b = 0; b < header_; ++b) mask[b] = 0xff;
    size_t at = header_;
    for (size_t i = 0; i < steps_.size(); ++i) {
      const Step& s = steps_[i];
      expect[at] = s.tag;
      mask[at] = 0xff;
      if (s.op == Op::Int32 || s.op == Op::Int64 || s.op == Op::Float64) {
        fixed_reads_.push_back({static_cast<uint32_t>(at + 1), static_cast<uint32_t>(i), s.op});
      }
      if (s.null_it) fixed_nulls_.push_back(static_cast<uint32_t>(i));
      fixed_at_.push_back(static_cast<uint32_t>(at + 1));
      at += s.op == Op::Fixed4 || s.op == Op::Int32 ? 5 : 9;
    }
    // Words at every multiple of 8, the last one ending at the row's end (overlapping the one
    // before it); a row of the shape takes at least 8 bytes (a 3-byte header and one column).
    for (size_t w = 0; w < size; w += 8) {
      const size_t from = std::min(w, size - 8);
      FixedWord word{static_cast<uint32_t>(from), load_le<uint64_t>(mask.data() + from),
                     load_le<uint64_t>(expect.data() + from)};
      if (word.mask != 0) fixed_words_.push_back(word);
    }
    fixed_size_ = size;
    // 16-byte lanes over the checked bytes alone, each starting at the first byte the ones
    // before it leave unchecked (moved back to end at the row's end), when rows have 16 bytes.
    if (size < 16) return;
    for (size_t b = 0; b < size;) {
      if (mask[b] == 0) {
        ++b;
        continue;
      }
      const size_t from = std::min(b, size - 16);
      FixedLane lane;
      lane.at = static_cast<uint32_t>(from);
      __builtin_memcpy(&lane.mask, mask.data() + from, sizeof lane.mask);
      __builtin_memcpy(&lane.expect, expect.data() + from, sizeof lane.expect);
      fixed_lanes_.push_back(lane);
      b = from + 16;
    }
  }

  // fixed_shapes over the parts (words or lanes) that hold the checked bytes.
  template <class Part>
  [[gnu::always_inline]] void shapes_by(const ByteView* rows, size_t n,
                                        const std::vector<Part>& parts, uint8_t* ok) const {
    const Part* const part = parts.data();
    const size_t count = parts.size();
    for (size_t i = 0; i < n; ++i) {
      if (rows[i].size() != fixed_size_) {
        ok[i] = 0;
        continue;
      }
      const uint8_t* const p = rows[i].data();
      decltype(Part::mask) differ{};
      for (size_t w = 0; w < count; ++w) {
        differ |= (Part::load(p + part[w].at) ^ part[w].expect) & part[w].mask;
      }
      ok[i] = Part::none(differ);
    }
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
  std::vector<Step> steps_;     // one per column; empty: every row goes to the general reader
  size_t header_ = 0;           // the count and the NULL bitmap
  size_t min_size_ = SIZE_MAX;  // the fewest bytes of a row of the shape; SIZE_MAX: no steps
  struct FixedWord {
    uint32_t at;
    uint64_t mask;
    uint64_t expect;
    static uint64_t load(const uint8_t* p) { return load_le<uint64_t>(p); }
    static bool none(uint64_t w) { return w == 0; }
  };
  struct FixedRead {
    uint32_t at;  // the payload's offset
    uint32_t column;
    Op op;
  };
  using Lane = uint8_t __attribute__((vector_size(16)));
  struct FixedLane {
    Lane mask;
    Lane expect;
    uint32_t at;
    static Lane load(const uint8_t* p) {
      Lane bytes;
      __builtin_memcpy(&bytes, p, sizeof bytes);
      return bytes;
    }
    static bool none(Lane l) {
      uint64_t half[2];
      __builtin_memcpy(half, &l, sizeof half);
      return (half[0] | half[1]) == 0;
    }
  };
  size_t fixed_size_ = 0;  // every row's size when no column is a text; 0 otherwise
  std::vector<FixedWord> fixed_words_;
  std::vector<FixedLane> fixed_lanes_;  // fixed_words_ in 16-byte lanes (rows of 16 bytes on)
  std::vector<FixedRead> fixed_reads_;
  std::vector<uint32_t> fixed_nulls_;  // skipped columns, made NULL
  std::vector<uint32_t> fixed_at_;     // every column's payload offset
};

}  // namespace morvel::sql
