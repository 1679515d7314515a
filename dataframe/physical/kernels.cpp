// Binary operator kernels: exact type rules first (no operand is ever converted), then one
// whole-array compute call. Integer arithmetic is the checked variant; when it fails, the first
// valid offending row is found to name its values. Float16 has no arithmetic kernels in the
// library, so it is computed in Float32 (exact for every Float16) and rounded back.
#include "dataframe/physical/kernels.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fmt/format.h>

#include "dataframe/arrow_bridge.h"
#include "dataframe/physical/operators.h"

namespace morvel::dataframe {
namespace {

namespace cp = arrow::compute;
using AK = ArrowError::Kind;

// Gives the symbol used in error messages. And and Or fall to the empty string; they are evaluated
// by kleene, which does not ask for a sign.
std::string_view sign_of(FrameBinaryOperator op) {
  switch (op) {
    case FrameBinaryOperator::Add:
      return "+";
    case FrameBinaryOperator::Sub:
      return "-";
    case FrameBinaryOperator::Mul:
      return "*";
    case FrameBinaryOperator::Div:
      return "/";
    case FrameBinaryOperator::Eq:
      return "==";
    case FrameBinaryOperator::Neq:
      return "!=";
    case FrameBinaryOperator::Gt:
      return ">";
    case FrameBinaryOperator::Lt:
      return "<";
    case FrameBinaryOperator::Ge:
      return ">=";
    case FrameBinaryOperator::Le:
      return "<=";
    default:
      return "";
  }
}

bool is_float(arrow::Type::type t) {
  return t == arrow::Type::HALF_FLOAT || t == arrow::Type::FLOAT || t == arrow::Type::DOUBLE;
}
// Arrow's is_temporal covers dates, times and timestamps but not durations or intervals, so those
// are tested separately.
bool is_temporal_or_decimal(arrow::Type::type t) {
  return arrow::is_temporal(t) || arrow::is_decimal(t) || arrow::is_interval(t) ||
         t == arrow::Type::DURATION;
}

// Looks up the kernel by name at run time. An unknown name or an unsupported type combination
// therefore comes back as an error value and not as a compile error.
DfResult<arrow::Datum> call(const std::string& fn, const std::vector<arrow::Datum>& args,
                            const cp::FunctionOptions* options = nullptr) {
  return from_arrow(cp::CallFunction(fn, args, options));
}

// Per-row check of a failed checked kernel: the first row where both operands are valid and the
// operation overflows or divides by zero.
template <class T>
std::optional<DataFrameError> find_int_fault(FrameBinaryOperator op, const arrow::Array& l,
                                             const arrow::Array& r) {
  using C = typename arrow::TypeTraits<T>::CType;
  // Both arrays must hold type T and have the same length, since the casts are unchecked and the
  // loop follows the left length. The caller tests for equal types and expands scalars beforehand.
  const auto& la = static_cast<const arrow::NumericArray<T>&>(l);
  const auto& ra = static_cast<const arrow::NumericArray<T>&>(r);
  for (int64_t i = 0; i < l.length(); ++i) {
    // The value stored under a null is meaningless, so it must not be blamed for the failure.
    if (l.IsNull(i) || r.IsNull(i)) continue;
    const C a = la.Value(i), b = ra.Value(i);
    C out{};
    bool overflow = false;
    switch (op) {
      case FrameBinaryOperator::Add:
        // The builtin computes the exact result and reports whether it fits the type of out. For
        // Int8, 100 + 50 is 150, which exceeds 127, so overflow is true although the sum would fit
        // in an int.
        overflow = __builtin_add_overflow(a, b, &out);
        break;
      case FrameBinaryOperator::Sub:
        overflow = __builtin_sub_overflow(a, b, &out);
        break;
      case FrameBinaryOperator::Mul:
        overflow = __builtin_mul_overflow(a, b, &out);
        break;
      case FrameBinaryOperator::Div:
        // Zero is tested first, so a zero divisor is reported as a division by zero and the
        // overflow test is not reached.
        if (b == 0) return arrow_error(AK::DivideByZero, "");
        if constexpr (std::is_signed_v<C>) {
          // The one signed quotient that does not fit: for Int8, -128 / -1 is 128, above the
          // maximum of 127. Unsigned division cannot overflow, so the test is compiled for signed
          // types alone.
          overflow = a == std::numeric_limits<C>::min() && b == static_cast<C>(-1);
        }
        break;
      default:
        break;
    }
    if (overflow) {
      // The unary plus promotes 8-bit and 16-bit values to int before formatting. An Int8 fault
      // reads: Overflow happened on: 100 + 50.
      return arrow_error(AK::ArithmeticOverflow,
                         fmt::format("Overflow happened on: {} {} {}", +a, sign_of(op), +b));
    }
  }
  // No row explains the failure, so the caller falls back to the kernel's own error.
  return std::nullopt;
}

// Chooses the typed scan from the left operand's type alone, which is enough because arithmetic
// gets here just when both types are equal.
std::optional<DataFrameError> int_fault(FrameBinaryOperator op, const arrow::Array& l,
                                        const arrow::Array& r) {
  switch (l.type_id()) {
    case arrow::Type::INT8:
      return find_int_fault<arrow::Int8Type>(op, l, r);
    case arrow::Type::INT16:
      return find_int_fault<arrow::Int16Type>(op, l, r);
    case arrow::Type::INT32:
      return find_int_fault<arrow::Int32Type>(op, l, r);
    case arrow::Type::INT64:
      return find_int_fault<arrow::Int64Type>(op, l, r);
    case arrow::Type::UINT8:
      return find_int_fault<arrow::UInt8Type>(op, l, r);
    case arrow::Type::UINT16:
      return find_int_fault<arrow::UInt16Type>(op, l, r);
    case arrow::Type::UINT32:
      return find_int_fault<arrow::UInt32Type>(op, l, r);
    case arrow::Type::UINT64:
      return find_int_fault<arrow::UInt64Type>(op, l, r);
    default:
      return std::nullopt;
  }
}

// The default case stands for Div, so callers may pass the four arithmetic operators and nothing
// else. Checked kernels report overflow and zero divisors as errors; the unchecked ones leave
// floats to IEEE rules.
const char* arithmetic_fn(FrameBinaryOperator op, bool checked) {
  switch (op) {
    case FrameBinaryOperator::Add:
      return checked ? "add_checked" : "add";
    case FrameBinaryOperator::Sub:
      return checked ? "subtract_checked" : "subtract";
    case FrameBinaryOperator::Mul:
      return checked ? "multiply_checked" : "multiply";
    default:
      return checked ? "divide_checked" : "divide";
  }
}

// The default case stands for Le, so an operator that is not a comparison would silently be
// treated as one.
const char* compare_fn(FrameBinaryOperator op) {
  switch (op) {
    case FrameBinaryOperator::Eq:
      return "equal";
    case FrameBinaryOperator::Neq:
      return "not_equal";
    case FrameBinaryOperator::Gt:
      return "greater";
    case FrameBinaryOperator::Lt:
      return "less";
    case FrameBinaryOperator::Ge:
      return "greater_equal";
    default:
      return "less_equal";
  }
}

// The unsafe options turn off the cast's checks for lost values. It serves the Float16 paths,
// which widen to Float32 and, for arithmetic, round back.
DfResult<arrow::Datum> cast_to(const arrow::Datum& d, const std::shared_ptr<arrow::DataType>& t) {
  return from_arrow(cp::Cast(d, cp::CastOptions::Unsafe(t)));
}

// Tries the type rules in order: equal integers, equal Float16, other equal floats, then pairs of
// temporal or decimal types. Any other pair, such as Int32 with Int64, ends in the error at the
// bottom, which names both types and the operator.
DfResult<ArrayRef> arithmetic(FrameBinaryOperator op, const arrow::Datum& l, const arrow::Datum& r,
                              int64_t length) {
  const arrow::DataType& lt = *l.type();
  const arrow::DataType& rt = *r.type();
  const bool same = lt.Equals(rt);
  if (same && arrow::is_integer(lt.id())) {
    // The kernel runs first and the row scan follows only on failure, so successful calls do not
    // pay for it.
    auto out = call(arithmetic_fn(op, true), {l, r});
    if (out) return datum_to_array(*out, length);
    // Either operand may be a scalar, and the scan needs two arrays of equal length. For the Int8
    // column [1, 100] plus the scalar 50, the scalar becomes [50, 50] and the fault is found in
    // the second row.
    ArrayRef la = MORVEL_TRY(datum_to_array(l, length));
    ArrayRef ra = MORVEL_TRY(datum_to_array(r, length));
    if (auto fault = int_fault(op, *la, *ra)) return unexpected(std::move(*fault));
    return unexpected(std::move(out).error());
  }
  if (same && lt.id() == arrow::Type::HALF_FLOAT) {
    // Float32 also has the wider range, so an overflow shows when rounding back: 65504 + 65504 is
    // 131008 in Float32, which is beyond Float16 and becomes infinity.
    arrow::Datum l32 = MORVEL_TRY(cast_to(l, arrow::float32()));
    arrow::Datum r32 = MORVEL_TRY(cast_to(r, arrow::float32()));
    arrow::Datum out = MORVEL_TRY(call(arithmetic_fn(op, false), {l32, r32}));
    arrow::Datum back = MORVEL_TRY(cast_to(out, arrow::float16()));
    return datum_to_array(back, length);
  }
  if (same && is_float(lt.id())) {
    // The unchecked kernel is needed here: 1.0 / 0.0 gives infinity, where divide_checked would
    // return an error.
    arrow::Datum out = MORVEL_TRY(call(arithmetic_fn(op, false), {l, r}));
    return datum_to_array(out, length);
  }
  // These types need not be equal, because pairs such as a timestamp and a duration are
  // meaningful. Which combinations exist is left to the library, so an unsupported pair fails
  // inside call with the library's error.
  if (is_temporal_or_decimal(lt.id()) && is_temporal_or_decimal(rt.id())) {
    arrow::Datum out = MORVEL_TRY(call(arithmetic_fn(op, true), {l, r}));
    return datum_to_array(out, length);
  }
  return unexpected(
      arrow_error(AK::InvalidArgument, fmt::format("Invalid arithmetic operation: {} {} {}",
                                                   type_text(lt), sign_of(op), type_text(rt))));
}

DfResult<ArrayRef> comparison(FrameBinaryOperator op, const arrow::Datum& l, const arrow::Datum& r,
                              int64_t length) {
  const arrow::DataType& lt = *l.type();
  const arrow::DataType& rt = *r.type();
  // Tested before type equality, so a nested operand gets this message even when the two types
  // differ.
  if (arrow::is_nested(lt.id()) || arrow::is_nested(rt.id())) {
    return unexpected(arrow_error(
        AK::InvalidArgument,
        fmt::format("Nested comparison: {} {} {}", type_text(lt), sign_of(op), type_text(rt))));
  }
  // Equality includes type parameters, so timestamps in seconds and in milliseconds do not compare
  // without an explicit cast.
  if (!lt.Equals(rt)) {
    return unexpected(
        arrow_error(AK::InvalidArgument, fmt::format("Invalid comparison operation: {} {} {}",
                                                     type_text(lt), sign_of(op), type_text(rt))));
  }
  // Comparing null with null gives null, so the result is a Boolean array of the given length with
  // nulls throughout.
  if (lt.id() == arrow::Type::NA)
    return from_arrow(arrow::MakeArrayOfNull(arrow::boolean(), length));
  if (lt.id() == arrow::Type::HALF_FLOAT) {
    // Widening keeps the order of the values, so the answer is the same as in Float16. The result
    // is Boolean and needs no cast back.
    arrow::Datum l32 = MORVEL_TRY(cast_to(l, arrow::float32()));
    arrow::Datum r32 = MORVEL_TRY(cast_to(r, arrow::float32()));
    arrow::Datum out = MORVEL_TRY(call(compare_fn(op), {l32, r32}));
    return datum_to_array(out, length);
  }
  arrow::Datum out = MORVEL_TRY(call(compare_fn(op), {l, r}));
  return datum_to_array(out, length);
}

// Uses three-valued logic: false and null is false, true or null is true, while true and null
// stays null. Both operands must be Boolean, and the left one is checked first.
DfResult<ArrayRef> kleene(FrameBinaryOperator op, const arrow::Datum& l, const arrow::Datum& r,
                          int64_t length) {
  if (l.type()->id() != arrow::Type::BOOL)
    return unexpected(type_mismatch("Boolean", type_text(*l.type())));
  if (r.type()->id() != arrow::Type::BOOL)
    return unexpected(type_mismatch("Boolean", type_text(*r.type())));
  // Lengths are compared just for two arrays, since a scalar applies to each row of the other
  // side.
  if (l.is_array() && r.is_array() && l.length() != r.length())
    return unexpected(
        arrow_error(AK::Compute, "Cannot perform bitwise operation on arrays of different length"));
  arrow::Datum out =
      MORVEL_TRY(call(op == FrameBinaryOperator::And ? "and_kleene" : "or_kleene", {l, r}));
  return datum_to_array(out, length);
}

}  // namespace

// Brings a kernel result into the form of one array. length matters just for a scalar, which is
// repeated that many times: the scalar 5 with length 3 gives [5, 5, 5]. A single chunk is returned
// as it is, and several are joined.
DfResult<ArrayRef> datum_to_array(const arrow::Datum& d, int64_t length) {
  if (d.is_array()) return d.make_array();
  if (d.is_scalar()) return from_arrow(arrow::MakeArrayFromScalar(*d.scalar(), length));
  if (d.is_chunked_array()) {
    const auto& chunks = d.chunked_array()->chunks();
    if (chunks.size() == 1) return chunks[0];
    return from_arrow(arrow::Concatenate(chunks));
  }
  return unexpected(arrow_error(AK::InvalidArgument, "kernel returned no array"));
}

// Routes each operator to its family and accepts arrays or scalars on either side. length is the
// row count of the result, which two scalar operands could not supply. Operators outside the six
// listed cases are treated as comparisons.
DfResult<ArrayRef> binary_op_datums(FrameBinaryOperator op, const arrow::Datum& left,
                                    const arrow::Datum& right, int64_t length) {
  switch (op) {
    case FrameBinaryOperator::Add:
    case FrameBinaryOperator::Sub:
    case FrameBinaryOperator::Mul:
    case FrameBinaryOperator::Div:
      return arithmetic(op, left, right, length);
    case FrameBinaryOperator::And:
    case FrameBinaryOperator::Or:
      return kleene(op, left, right, length);
    default:
      return comparison(op, left, right, length);
  }
}

// Entry point for two arrays: it starts the library before the first kernel lookup and takes the
// row count from the left array.
DfResult<ArrayRef> evaluate_frame_binary_op(FrameBinaryOperator op, const ArrayRef& left,
                                            const ArrayRef& right) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  return binary_op_datums(op, arrow::Datum(left), arrow::Datum(right), left->length());
}

}  // namespace morvel::dataframe
