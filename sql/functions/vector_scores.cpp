/*
 * Scores pairs of float vectors and reports a vector's length and norm as SQL values. Similarity
 * and distance both go through scored, which checks the arguments, parses the metric name, calls
 * vector_score and, for a distance, turns the score round so that smaller is nearer. Failures
 * start as a VectorFunctionError and are wrapped in an EvaluationError on the way out to SQL. The
 * functions keep no state.
 */
#include "sql/functions/vector_scores.h"

#include <cmath>

#include "common/unicode_tables.h"
#include "common/utf8.h"
#include "sql/functions/cast.h"

namespace morvel::sql {
namespace vector_scores_detail {

using VFE = VectorFunctionErrorKinds;

// Checks run in argument order, so the first bad argument decides the error. There is no NULL
// shortcut here as in fn_vector_dims: a NULL first argument is reported as not being a vector.
Result<SqlValue, ExecutorError> scored(std::span<const SqlValue> args, bool distance) {
  if (args.size() != 3)
    return unexpected(EvaluationError(VectorFunctionError(VFE::ArgumentCount{args.size()})));
  const auto* a = args[0].get_if<SqlValueKind::Vector>();
  if (!a) return unexpected(EvaluationError(VectorFunctionError(VFE::FirstArgumentNotVector{})));
  const auto* b = args[1].get_if<SqlValueKind::Vector>();
  if (!b) {
    return unexpected(EvaluationError(
        VectorFunctionError(VFE::InvalidVectorLiteral{"second argument must be vector literal"})));
  }
  // Only the second vector is tested for emptiness; an empty first one then fails in vector_score
  // as a dimension mismatch.
  if (b->empty()) {
    return unexpected(EvaluationError(
        VectorFunctionError(VFE::InvalidVectorLiteral{"empty vector literal not allowed"})));
  }
  const auto* metric_text = args[2].get_if<SqlValueKind::Text>();
  if (!metric_text) {
    return unexpected(EvaluationError(VectorFunctionError(
        VFE::InvalidMetric{std::string(args[2].type_name()), "third argument must be string"})));
  }
  auto metric = parse_vector_metric(*metric_text);
  if (!metric) return unexpected(EvaluationError(std::move(metric.error())));
  auto score = vector_score(*metric, *a, *b);
  if (!score) return unexpected(EvaluationError(std::move(score.error())));
  float result = *score;
  if (distance) {
    // L2 is already a distance and passes unchanged. A cosine similarity of 0.75 becomes 0.25, and
    // a dot product of 11 becomes -11.
    if (*metric == VectorMetric::Cosine) result = 1.0f - result;
    if (*metric == VectorMetric::Inner) result = -result;
  }
  return SqlValue::float64(double(result));
}

float sum_of_squares(std::span<const float> v) {
  // Negative zero is the true neutral start: -0.0 + x gives x even when x is -0.0, while +0.0
  // would lose that sign. An empty vector therefore sums to -0.0.
  float sum = -0.0f;
  for (float x : v) sum += x * x;
  return sum;
}

}  // namespace vector_scores_detail

Result<VectorMetric, VectorFunctionError> parse_vector_metric(std::string_view text) {
  using namespace vector_scores_detail;
  const std::string_view trimmed = trim_unicode_space(text);
  std::string lower;
  lower.reserve(trimmed.size());
  for (size_t pos = 0; pos < trimmed.size();) {
    const size_t at = pos;
    // Decoding moves `pos` on even when it fails, which keeps the loop going; the bytes it passed
    // over are copied unchanged, so they show up in the error text.
    const std::optional<char32_t> c = decode_utf8_char(trimmed, pos);
    if (!c) {
      lower.append(trimmed.substr(at, pos - at));
      continue;
    }
    for (char32_t l : unicode::full_lower(*c)) append_utf8(lower, l);
  }
  if (lower == "cosine") return VectorMetric::Cosine;
  if (lower == "l2") return VectorMetric::L2;
  if (lower == "inner") return VectorMetric::Inner;
  if (lower.empty()) {
    return unexpected(
        VectorFunctionError(VFE::InvalidMetric{std::string(text), "empty metric string"}));
  }
  // Carries the text as written and the normalised name: " Foo " is kept whole, while the message
  // says got 'foo'.
  return unexpected(VectorFunctionError(VFE::InvalidMetric{
      std::string(text), "expected 'cosine', 'l2', or 'inner', got '" + lower + "'"}));
}

Result<float, VectorFunctionError> vector_score(VectorMetric metric, std::span<const float> a,
                                                std::span<const float> b) {
  using namespace vector_scores_detail;
  // The loops below index `b` by the size of `a`, so unequal lengths must stop here.
  if (a.size() != b.size()) {
    return unexpected(VectorFunctionError(VFE::DimensionMismatch{a.size(), b.size()}));
  }
  switch (metric) {
    case VectorMetric::L2: {
      float sum = -0.0f;
      for (size_t i = 0; i < a.size(); ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
      }
      return std::sqrt(sum);
    }
    case VectorMetric::Inner: {
      float dot = -0.0f;
      for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
      return dot;
    }
    case VectorMetric::Cosine: {
      float dot = -0.0f;
      for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
      const float na = sum_of_squares(a);
      const float nb = sum_of_squares(b);
      // Must come before the division. Negative zero equals 0.0f, so two empty vectors end here
      // too.
      if (na == 0.0f || nb == 0.0f) return unexpected(VectorFunctionError(VFE::ZeroNormCosine{}));
      // Taking the roots first keeps the product in float range: with na = nb = 1e20, na * nb
      // would overflow to infinity, but 1e10 * 1e10 is 1e20.
      const float denominator = std::sqrt(na) * std::sqrt(nb);
      return dot / denominator;
    }
  }
  return 0.0f;
}

Result<SqlValue, ExecutorError> fn_vector_similarity(std::span<const SqlValue> args) {
  using namespace vector_scores_detail;
  return scored(args, false);
}

Result<SqlValue, ExecutorError> fn_vector_distance(std::span<const SqlValue> args) {
  using namespace vector_scores_detail;
  return scored(args, true);
}

Result<SqlValue, ExecutorError> fn_vector_dims(std::span<const SqlValue> args) {
  using namespace vector_scores_detail;
  // No argument or a NULL gives a default SqlValue(), not an error.
  if (args.empty() || args[0].is_null()) return SqlValue();
  const auto* v = args[0].get_if<SqlValueKind::Vector>();
  if (!v) return unexpected(EvaluationError(VectorFunctionError(VFE::FirstArgumentNotVector{})));
  return SqlValue::integer(int32_t(v->size()));
}

Result<SqlValue, ExecutorError> fn_vector_norm(std::span<const SqlValue> args) {
  using namespace vector_scores_detail;
  if (args.empty() || args[0].is_null()) return SqlValue();
  const auto* v = args[0].get_if<SqlValueKind::Vector>();
  if (!v) return unexpected(EvaluationError(VectorFunctionError(VFE::FirstArgumentNotVector{})));
  return SqlValue::float64(double(std::sqrt(sum_of_squares(*v))));
}

}  // namespace morvel::sql
