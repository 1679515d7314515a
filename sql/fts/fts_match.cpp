#include "sql/fts/fts_match.h"

#include <algorithm>
#include <iterator>

namespace morvel::sql {
namespace {

using Kind = TsQuery::Kind;

bool term_matches(const TsQuery& node, std::string_view term) {
  return node.prefix ? term.starts_with(node.text) : term == node.text;
}

std::vector<uint64_t> matches(std::span<const FtsToken> tokens, const TsQuery& q) {
  switch (q.kind) {
    case Kind::Term: {
      std::vector<uint64_t> out;
      for (const FtsToken& t : tokens) {
        if (term_matches(q, t.term)) out.push_back(t.position);
      }
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      return out;
    }
    case Kind::Not:
      if (matches(tokens, *q.left).empty()) return {0};
      return {};
    case Kind::And: {
      std::vector<uint64_t> left = matches(tokens, *q.left);
      if (left.empty() || matches(tokens, *q.right).empty()) return {};
      return left;
    }
    case Kind::Or: {
      std::vector<uint64_t> left = matches(tokens, *q.left);
      std::vector<uint64_t> right = matches(tokens, *q.right);
      std::vector<uint64_t> out;
      out.reserve(left.size() + right.size());
      std::set_union(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
      return out;
    }
    case Kind::Phrase: {
      std::vector<uint64_t> left = matches(tokens, *q.left);
      std::vector<uint64_t> right = matches(tokens, *q.right);
      std::vector<uint64_t> out;
      for (uint64_t p : right) {
        if (p >= 1 && std::binary_search(left.begin(), left.end(), p - 1)) out.push_back(p);
      }
      return out;
    }
  }
  return {};
}

}  // namespace

std::vector<uint64_t> tsquery_matches(std::span<const FtsToken> tokens, const TsQuery& query) {
  return matches(tokens, query);
}

double match_tsquery(std::span<const FtsToken> tokens, const TsQuery& query) {
  if (tokens.empty() || matches(tokens, query).empty()) return 0.0;
  size_t wanted = 0;
  for (const FtsToken& t : tokens) wanted += term_in_query(query, t.term);
  return double(wanted) / double(tokens.size());
}

bool term_in_query(const TsQuery& query, std::string_view term) {
  switch (query.kind) {
    case Kind::Term:
      return term_matches(query, term);
    case Kind::Not:
      return false;
    default:
      return term_in_query(*query.left, term) || term_in_query(*query.right, term);
  }
}

namespace {

// The document's own text HTML-escaped, so that only the markers are markup in a headline
// shown on a page.
void append_headline_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

Result<std::string, std::string> ts_headline(std::string_view config, std::string_view document,
                                             const TsQuery& query) {
  const std::vector<FtsToken> tokens = MORVEL_TRY(fts_tokenize(config, document));
  std::string out;
  out.reserve(document.size());
  size_t cursor = 0;
  for (const FtsToken& t : tokens) {
    append_headline_text(out, document.substr(cursor, t.start - cursor));
    const std::string_view word = document.substr(t.start, t.end - t.start);
    if (term_in_query(query, t.term)) {
      out += "<b>";
      append_headline_text(out, word);
      out += "</b>";
    } else {
      append_headline_text(out, word);
    }
    cursor = t.end;
    if (out.size() > kHeadlineMaxBytes) {
      return unexpected(std::string("headline exceeds 1048576 bytes"));
    }
  }
  append_headline_text(out, document.substr(cursor));
  if (out.size() > kHeadlineMaxBytes) {
    return unexpected(std::string("headline exceeds 1048576 bytes"));
  }
  return out;
}

}  // namespace morvel::sql
