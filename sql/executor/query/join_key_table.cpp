/*
 * Maps join key values to buckets and builds the build side's lookup table from them. BIGINT,
 * floating-point and decimal keys funnel through the helpers below, so an integral number gets the
 * same bucket whatever its variant; other values are keyed by bytes. Sharing a bucket is necessary
 * but not always sufficient for a match, so keys_equal settles the pairs it doesn't prove.
 */
#include "sql/executor/query/join_key_table.h"

#include <bit>
#include <cmath>
#include <cstdlib>

#include "common/calendar.h"
#include "sql/executor/query/group_key.h"
#include "sql/functions/comparison.h"

namespace morvel::sql {
namespace {

using VK = SqlValueKind;

bool double_bucket(double d, KeyBucket& out) {
  if (std::isnan(d)) return false;
  // The upper bound is strict because 2^63 doesn't fit int64_t and casting it would be undefined.
  // Infinities pass the trunc test but fail the range, so they are keyed by their bits.
  if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    out = {BucketClass::Integer, static_cast<uint64_t>(static_cast<int64_t>(d)), {}};  // -0.0 is 0
    return true;
  }
  out = {BucketClass::Double, std::bit_cast<uint64_t>(d), {}};
  return true;
}

void integer_bucket(int64_t i, KeyBucket& out) {
  if (exact_in_double(i)) {
    out = {BucketClass::Integer, static_cast<uint64_t>(i), {}};
    return;
  }
  // 2^53 + 1 rounds to 2^53 and shares its bucket; INT64_MAX rounds to 2^63 and lands in the
  // Double class, as the double 2^63 does.
  double_bucket(static_cast<double>(i), out);  // the conversion rounds to nearest
}

bool decimal_bucket(const DecimalValue& d, KeyScratch& scratch, KeyBucket& out) {
  // An integral decimal within 64 bits keys as that integer does; any other one as its text
  // read as a double, which is how `=` reads it against a float.
  __int128 c = d.coefficient;
  bool integral = true;
  // Strips the scale's zeros: 1200 at scale 2 becomes 12, while 1250 stops at the 5 and is not
  // integral.
  for (unsigned i = 0; i < d.scale && c != 0; ++i) {
    if (c % 10 != 0) {
      integral = false;
      break;
    }
    c /= 10;
  }
  if (integral && c >= INT64_MIN && c <= INT64_MAX) {
    integer_bucket(static_cast<int64_t>(c), out);
    return true;
  }
  scratch.text.clear();
  format_decimal(d.coefficient, d.scale, scratch.text);
  return double_bucket(std::strtod(scratch.text.c_str(), nullptr), out);
}

}  // namespace

// bucket_of for every kind but Integer.
bool other_bucket_of(const SqlValue& value, KeyScratch& scratch, KeyBucket& out) {
  switch (value.kind()) {
    case VK::Integer:
      out = {BucketClass::Integer, static_cast<uint64_t>(int64_t{value.get<VK::Integer>()}), {}};
      return true;
    case VK::BigInt:
      integer_bucket(value.get<VK::BigInt>(), out);
      return true;
    case VK::Float:
      return double_bucket(value.get<VK::Float>(), out);
    case VK::Double:
      return double_bucket(value.get<VK::Double>(), out);
    case VK::Decimal:
      return decimal_bucket(value.get<VK::Decimal>(), scratch, out);
    case VK::Vector:
    case VK::Array:
    case VK::Map:
    case VK::Struct:
      // `=` compares their elements with numeric promotion: one bucket per variant, checked.
      scratch.bytes.assign(1, static_cast<uint8_t>(value.kind()));
      break;
    default:
      scratch.bytes.clear();
      if (!encode_group_key(value, scratch.bytes)) return false;
      break;
  }
  // The key only views the scratch, so it must be used or copied before the next value is
  // bucketed.
  out = {BucketClass::Bytes, 0, scratch.bytes};
  return true;
}

Result<bool, ExecutorError> keys_equal(const SqlValue& a, const SqlValue& b) {
  // Both sides must be exact: BIGINTs 2^53 and 2^53 + 1 share a bucket yet differ.
  if (a.kind() == b.kind() && bucket_proves_equal(a.kind()) && bucket_is_exact(a) &&
      bucket_is_exact(b)) {
    return true;
  }
  auto v = evaluate_comparison(a, b, CompareOp::Eq);
  if (!v) return unexpected(std::move(v.error()));
  const bool* t = v->get_if<VK::Boolean>();
  // A NULL comparison result counts as no match.
  return t != nullptr && *t;
}

JoinKeys JoinKeys::build(std::span<const SqlValue* const> keys, std::vector<uint64_t>& sealed) {
  JoinKeys out;
  out.ints = IntKeyTable::build(keys, sealed);
  if (out.ints) return out;
  out.table.emplace(keys.size());
  KeyScratch scratch;
  KeyBucket bucket;
  for (size_t p = 0; p < keys.size(); ++p) {
    const SqlValue* v = keys[p];
    // Skipped rows stay in no bucket, so seal places them last.
    if (v == nullptr || v->is_null() || !bucket_of(*v, scratch, bucket)) continue;
    out.table->add(bucket, p, v->kind(), bucket_is_exact(*v));
  }
  sealed = out.table->seal();
  return out;
}

}  // namespace morvel::sql
