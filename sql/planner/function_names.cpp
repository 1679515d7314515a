#include "sql/planner/function_names.h"

#include <algorithm>
#include <array>

namespace morvel::sql {
namespace {

constexpr std::array<std::string_view, 48> kAggregates = {"sum",
                                                          "avg",
                                                          "min",
                                                          "max",
                                                          "corr",
                                                          "mode",
                                                          "last",
                                                          "count",
                                                          "total",
                                                          "first",
                                                          "stddev",
                                                          "median",
                                                          "min_by",
                                                          "max_by",
                                                          "bit_or",
                                                          "var_pop",
                                                          "regr_r2",
                                                          "arg_min",
                                                          "arg_max",
                                                          "bit_and",
                                                          "bit_xor",
                                                          "bool_or",
                                                          "variance",
                                                          "var_samp",
                                                          "regr_sxx",
                                                          "regr_syy",
                                                          "regr_sxy",
                                                          "bool_and",
                                                          "array_agg",
                                                          "jsonb_agg",
                                                          "covar_pop",
                                                          "regr_avgx",
                                                          "regr_avgy",
                                                          "any_value",
                                                          "string_agg",
                                                          "stddev_pop",
                                                          "covar_samp",
                                                          "regr_count",
                                                          "regr_slope",
                                                          "stddev_samp",
                                                          "group_concat",
                                                          "quantile_cont",
                                                          "regr_intercept",
                                                          "percentile_disc",
                                                          "percentile_cont",
                                                          "json_group_array",
                                                          "jsonb_object_agg",
                                                          "json_group_object"};

constexpr std::array<std::string_view, 33> kExtended = {
    "corr",        "mode",          "last",          "first",      "stddev",     "median",
    "min_by",      "max_by",        "bit_or",        "var_pop",    "regr_r2",    "arg_min",
    "arg_max",     "bit_and",       "bit_xor",       "bool_or",    "variance",   "var_samp",
    "regr_sxx",    "regr_syy",      "regr_sxy",      "bool_and",   "covar_pop",  "regr_avgx",
    "regr_avgy",   "any_value",     "stddev_pop",    "covar_samp", "regr_count", "regr_slope",
    "stddev_samp", "quantile_cont", "regr_intercept"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_aggregate_name_for_type_check(std::string_view name) {
  if (name.size() > 17) return false;  // longer than every aggregate name
  return contains(kAggregates, ascii_lower(name));
}

bool is_extended_aggregate_name(std::string_view lower_name) {
  return contains(kExtended, lower_name);
}

}  // namespace morvel::sql
