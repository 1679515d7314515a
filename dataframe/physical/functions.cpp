// evaluate_function: the String and List families of FrameFunction (the Datetime family is in
// datetime.cpp). Each branch checks the input type before it looks at the member, so a wrong
// type fails every member, also over zero rows. Where a library kernel has exactly the
// member's meaning it is used (split by a separator, trim of a character set, lengths, list
// join); case mapping, White_Space trimming and list membership are ours.
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <string>
#include <string_view>

#include "common/overload.h"
#include "common/unicode_tables.h"
#include "common/utf8.h"
#include "dataframe/arrow_bridge.h"
#include "dataframe/physical/datetime.h"
#include "dataframe/physical/operators.h"
#include "dataframe/physical/regex_kernels.h"

namespace morvel::dataframe {
namespace {

namespace cp = arrow::compute;

// Capital sigma has two lowercase forms, and the choice depends on the letters around it. A
// mapping that looks at one character cannot decide this, so map_case handles it apart from the
// others.
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// Turns a CoreError from the regex kernels into this module's invalid_operation error with the
// same message. A successful array passes through.
DfResult<ArrayRef> core_failure(Result<ArrayRef, CoreError> r) {
  if (!r) return unexpected(invalid_operation(r.error().message()));
  return std::move(*r);
}

// Used to widen the length kernels' signed 32-bit counts to UInt64. Nulls stay null through the
// cast.
DfResult<ArrayRef> cast_result(const arrow::Datum& d,
                               const std::shared_ptr<arrow::DataType>& type) {
  arrow::Datum out = MORVEL_TRY(from_arrow(cp::Cast(d, type)));
  return out.make_array();
}

// The code point before byte `end` (which starts a character), walking back over
// continuation bytes.
char32_t code_point_before(std::string_view s, size_t& end) {
  // end must be greater than 0, since end - 1 would wrap otherwise; the callers' loop conditions
  // ensure this. A byte of the form 10xxxxxx is a continuation byte. For the bytes 61 C3 A9 and
  // end 3, start moves from 2 to 1, the pair C3 A9 is decoded and end becomes 1.
  size_t start = end - 1;
  while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  size_t pos = start;
  const auto cp = decode_utf8_char(s, pos);
  end = start;
  // Bytes that do not decode count as U+FFFD. end has already moved back by at least one byte, so
  // loops over this function still finish.
  return cp.value_or(0xFFFD);
}

// Final_Sigma: a cased letter before (case-ignorable ones skipped) and none after.
bool is_final_sigma(std::string_view s, size_t at, size_t len) {
  // Looks at the nearest character before the sigma that is not case-ignorable. Skipping with
  // continue makes progress because code_point_before has already moved end.
  bool before = false;
  for (size_t end = at; end > 0;) {
    const char32_t c = code_point_before(s, end);
    if (unicode::is_case_ignorable(c)) continue;
    before = unicode::is_cased(c);
    break;
  }
  // A sigma with no cased letter before it, such as one standing alone, is not final and takes the
  // ordinary small form.
  if (!before) return false;
  for (size_t pos = at + len; pos < s.size();) {
    const auto c = decode_utf8_char(s, pos);
    // Bytes that do not decode end the word just as an uncased character does, so the sigma counts
    // as final.
    if (!c) return true;
    if (unicode::is_case_ignorable(*c)) continue;
    // The first character that is not ignorable decides. In ΟΔΟΣ nothing follows the sigma, so it
    // is final, while in ΟΣΟ the cased letter after it makes it an ordinary one.
    return !unicode::is_cased(*c);
  }
  return true;
}

void map_case(std::string_view s, bool upper, std::string& out) {
  // The caller hands in the same buffer for each row, so the previous row's text must be cleared.
  // The reserved size is just a starting point, because a mapping can produce more bytes than it
  // read.
  out.clear();
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const auto b = static_cast<uint8_t>(s[pos]);
    // ASCII letters skip the decoder and the tables: the two cases lie 32 apart, so 'a' (97)
    // becomes 'A' (65). Other ASCII bytes are copied unchanged.
    if (b < 0x80) {
      char c = static_cast<char>(b);
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      out += c;
      ++pos;
      continue;
    }
    const size_t at = pos;
    const auto c = decode_utf8_char(s, pos);
    // Keeps the byte that does not decode instead of failing the row. This branch does not touch
    // pos, so the loop relies on decode_utf8_char having moved it.
    if (!c) {
      out += s[at];
      continue;
    }
    // Must come before the table lookup, which sees one character without its neighbours. pos has
    // passed the sigma by now, so pos - at is its length in bytes.
    if (!upper && *c == kCapitalSigma) {
      append_utf8(out, is_final_sigma(s, at, pos - at) ? kFinalSigma : kSmallSigma);
      continue;
    }
    // A full mapping can give several code points for one, as ß does with SS in upper case, so the
    // result is appended in a loop.
    const unicode::CaseMapping m = upper ? unicode::full_upper(*c) : unicode::full_lower(*c);
    for (char32_t x : m) append_utf8(out, x);
  }
}

// Moves pos past the character whether or not it is white space, so a caller that wants to stop in
// front of it must pass a copy. Bytes that do not decode are not white space.
bool is_white_space_at(std::string_view s, size_t& pos) {
  const auto c = decode_utf8_char(s, pos);
  return c && unicode::is_white_space(*c);
}

// Returns a view into s and copies nothing. If s is white space throughout, begin reaches the end,
// the second loop does not run and the result is empty.
std::string_view strip_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space_at(s, next)) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Works on a copy of end, so the last character that is not white space stays inside the
    // result when the loop breaks.
    size_t start = end;
    const char32_t c = code_point_before(s, start);
    if (!unicode::is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Applies fn to each valid row and builds a new array; null rows stay null and do not reach fn. fn
// may return a view into its row or into buffer. Append copies the bytes before the next call can
// overwrite the buffer, so the shared buffer saves an allocation per row.
template <class Fn>
DfResult<ArrayRef> map_strings(const arrow::StringArray& in, Fn&& fn) {
  arrow::StringBuilder out;
  // This reservation covers one slot per row, which UnsafeAppendNull depends on because it does no
  // capacity check. The data reservation is an estimate, and Append grows the builder when results
  // are longer.
  if (auto st = out.Reserve(in.length()); !st.ok()) return unexpected(from_arrow_status(st));
  if (auto st = out.ReserveData(in.total_values_length()); !st.ok())
    return unexpected(from_arrow_status(st));
  std::string buffer;
  for (int64_t i = 0; i < in.length(); ++i) {
    if (in.IsNull(i)) {
      out.UnsafeAppendNull();
      continue;
    }
    std::string_view v = fn(in.GetView(i), buffer);
    if (auto st = out.Append(v); !st.ok()) return unexpected(from_arrow_status(st));
  }
  std::shared_ptr<arrow::Array> result;
  if (auto st = out.Finish(&result); !st.ok()) return unexpected(from_arrow_status(st));
  return result;
}

// Split with an empty separator: a piece at every character boundary, so abc gives
// "", a, b, c, "".
DfResult<ArrayRef> split_characters(const arrow::StringArray& in) {
  auto values = std::make_shared<arrow::StringBuilder>();
  // The list builder shares the values builder, so strings appended to values belong to the list
  // opened last. The element field is spelled out so that its name and nullability match what the
  // separator kernel returns.
  arrow::ListBuilder out(arrow::default_memory_pool(), values,
                         arrow::list(arrow::field("item", arrow::utf8(), true)));
  (void)values->Reserve(1024);
  (void)values->ReserveData(1024);
  for (int64_t i = 0; i < in.length(); ++i) {
    if (in.IsNull(i)) {
      if (auto st = out.AppendNull(); !st.ok()) return unexpected(from_arrow_status(st));
      continue;
    }
    // Opens this row's list and has to come before its pieces are appended.
    if (auto st = out.Append(); !st.ok()) return unexpected(from_arrow_status(st));
    const std::string_view s = in.GetView(i);
    (void)values->Append(std::string_view());
    for (size_t pos = 0; pos < s.size();) {
      const size_t at = pos;
      (void)decode_utf8_char(s, pos);
      if (auto st = values->Append(s.substr(at, pos - at)); !st.ok())
        return unexpected(from_arrow_status(st));
    }
    // The closing empty piece is for rows with text. An empty row has just the leading piece, so
    // it gives a list with one empty string.
    if (!s.empty()) (void)values->Append(std::string_view());
  }
  std::shared_ptr<arrow::Array> result;
  if (auto st = out.Finish(&result); !st.ok()) return unexpected(from_arrow_status(st));
  return result;
}

DfResult<ArrayRef> evaluate_string(const ArrayRef& input, const FrameStringFunction& f) {
  // The type check has to come before the static_cast below, which does no check of its own.
  if (input->type_id() != arrow::Type::STRING)
    return unexpected(type_mismatch("Utf8", type_text(*input->type())));
  const auto& in = static_cast<const arrow::StringArray&>(*input);
  using S = FrameStringFunction;
  return std::visit(
      Overload{
          [&](const S::ToLowercase&) -> DfResult<ArrayRef> {
            return map_strings(in, [](std::string_view v, std::string& buf) {
              map_case(v, false, buf);
              return std::string_view(buf);
            });
          },
          [&](const S::ToUppercase&) -> DfResult<ArrayRef> {
            return map_strings(in, [](std::string_view v, std::string& buf) {
              map_case(v, true, buf);
              return std::string_view(buf);
            });
          },
          [&](const S::Contains& c) -> DfResult<ArrayRef> {
            return core_failure(regex_contains(in, c.pattern));
          },
          [&](const S::Replace& r) -> DfResult<ArrayRef> {
            return core_failure(regex_replace(in, r.pattern, r.replacement));
          },
          [&](const S::Extract& e) -> DfResult<ArrayRef> {
            return core_failure(regex_extract(in, e.pattern, e.capture_group));
          },
          [&](const S::StripChars& s) -> DfResult<ArrayRef> {
            // No character set means trimming Unicode white space, while an empty set trims
            // nothing and returns the input array itself.
            if (!s.chars) {
              return map_strings(
                  in, [](std::string_view v, std::string&) { return strip_white_space(v); });
            }
            if (s.chars->empty()) return input;
            // The text is a set of characters, not a prefix or suffix: trimming with xy turns
            // yxaxy into a.
            cp::TrimOptions options(*s.chars);
            arrow::Datum out =
                MORVEL_TRY(from_arrow(cp::CallFunction("utf8_trim", {input}, &options)));
            return out.make_array();
          },
          [&](const S::Split& s) -> DfResult<ArrayRef> {
            if (s.separator.empty()) return split_characters(in);
            cp::SplitPatternOptions options(s.separator);
            arrow::Datum out =
                MORVEL_TRY(from_arrow(cp::CallFunction("split_pattern", {input}, &options)));
            // The library names the element field "item" and makes it nullable, as required.
            return out.make_array();
          },
          [&](const S::LenChars&) -> DfResult<ArrayRef> {
            // Counts code points, not bytes, so é stored as C3 A9 has length 1.
            arrow::Datum n = MORVEL_TRY(from_arrow(cp::CallFunction("utf8_length", {input})));
            return cast_result(n, arrow::uint64());
          },
      },
      f.fn);
}

// A null list gives null, an empty list gives false, and null elements do not match. items must be
// the complete child array, because value_offset(i) already includes the slice offset of lists and
// indexes straight into it.
DfResult<ArrayRef> list_contains(const arrow::ListArray& lists, const arrow::StringArray& items,
                                 std::string_view value) {
  arrow::BooleanBuilder out;
  if (auto st = out.Reserve(lists.length()); !st.ok()) return unexpected(from_arrow_status(st));
  for (int64_t i = 0; i < lists.length(); ++i) {
    if (lists.IsNull(i)) {
      out.UnsafeAppendNull();
      continue;
    }
    bool found = false;
    for (int64_t k = lists.value_offset(i); k < lists.value_offset(i + 1) && !found; ++k)
      found = items.IsValid(k) && items.GetView(k) == value;
    out.UnsafeAppend(found);
  }
  std::shared_ptr<arrow::Array> result;
  if (auto st = out.Finish(&result); !st.ok()) return unexpected(from_arrow_status(st));
  return result;
}

DfResult<ArrayRef> evaluate_list(const ArrayRef& input, const FrameListFunction& f) {
  // The list test comes first because the cast to ListType on its right is valid just for a list.
  if (input->type_id() != arrow::Type::LIST ||
      static_cast<const arrow::ListType&>(*input->type()).value_type()->id() != arrow::Type::STRING)
    return unexpected(type_mismatch("List<Utf8>", type_text(*input->type())));
  const auto& lists = static_cast<const arrow::ListArray&>(*input);
  const ArrayRef values = lists.values();
  if (values->type_id() != arrow::Type::STRING)
    return unexpected(type_mismatch("StringArray", type_text(*values->type())));
  const auto& items = static_cast<const arrow::StringArray&>(*values);
  using L = FrameListFunction;
  return std::visit(
      Overload{
          [&](const L::Len&) -> DfResult<ArrayRef> {
            arrow::Datum n = MORVEL_TRY(from_arrow(cp::CallFunction("list_value_length", {input})));
            return cast_result(n, arrow::uint64());
          },
          [&](const L::Contains& c) -> DfResult<ArrayRef> {
            return list_contains(lists, items, c.value);
          },
          [&](const L::Join& j) -> DfResult<ArrayRef> {
            ArrayRef source = input;
            // binary_join gives null for a list that holds a null element, so the replacement has
            // to happen before the join. With separator "," and replacement "-", the list [a,
            // null, b] becomes a,-,b; without a replacement the row is null.
            if (j.null_value && items.null_count() > 0) {
              // Null elements become the replacement text; the lists keep their offsets.
              arrow::Datum filled = MORVEL_TRY(from_arrow(cp::CallFunction(
                  "coalesce",
                  {values, arrow::Datum(std::make_shared<arrow::StringScalar>(*j.null_value))})));
              // Reuses the offsets and validity buffers with the filled child, which works because
              // coalesce keeps the number and order of the elements. Those buffers are not cut to
              // a slice, so the array's own offset must be passed as well.
              source = std::make_shared<arrow::ListArray>(
                  lists.type(), lists.length(), lists.value_offsets(), filled.make_array(),
                  lists.null_bitmap(), lists.null_count(), lists.offset());
            }
            arrow::Datum out = MORVEL_TRY(from_arrow(cp::CallFunction(
                "binary_join",
                {source, arrow::Datum(std::make_shared<arrow::StringScalar>(j.separator))})));
            return out.make_array();
          },
      },
      f.fn);
}

}  // namespace

// Picks the family by the variant's type and lets that family check the input type. The library is
// started first because the branches look up compute functions by name.
DfResult<ArrayRef> evaluate_function(const ArrayRef& input, const FrameFunction& function) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  return std::visit(
      Overload{
          [&](const FrameStringFunction& f) { return evaluate_string(input, f); },
          [&](const FrameDatetimeFunction& f) { return evaluate_datetime_function(input, f); },
          [&](const FrameListFunction& f) { return evaluate_list(input, f); },
      },
      function);
}

}  // namespace morvel::dataframe
