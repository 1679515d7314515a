/*
 * Evaluates a TsQuery tree over a document's tokens and builds the highlighted text. The recursive
 * matches returns a set of positions for each node, and an empty set means no match. match_tsquery
 * uses that only as a gate and then counts words through term_in_query, which ts_headline also
 * uses to choose the words to mark. Marking therefore looks at single terms and ignores whether a
 * phrase or the whole query matched.
 */
#include "sql/fts/fts_match.h"

#include <algorithm>
#include <iterator>

namespace morvel::sql {
namespace {

using Kind = TsQuery::Kind;

bool term_matches(const TsQuery& node, std::string_view term) {
  return node.prefix ? term.starts_with(node.text) : term == node.text;
}

// Each case returns an ascending list without repeats, which the merge under Or and the binary
// search under Phrase depend on.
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
      // Position 0 lies below the tokenizer's first position, 1, yet makes the set non-empty, so a
      // parent And or Or sees a match.
      if (matches(tokens, *q.left).empty()) return {0};
      return {};
    case Kind::And: {
      std::vector<uint64_t> left = matches(tokens, *q.left);
      // Only the left positions survive: left {2, 5} with right {9} gives {2, 5}. The right side
      // is not evaluated when the left is empty.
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
        // The position kept is that of the right operand, so a left-deep chain can go on from it:
        // with a, b, c at 3, 4, 5, the inner phrase gives {4} and the outer {5}. The test p >= 1
        // stops p - 1 from wrapping when the right side is a satisfied Not.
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
  // The empty test also prevents a division by zero, because a Not can match a document without
  // tokens.
  if (tokens.empty() || matches(tokens, query).empty()) return 0.0;
  size_t wanted = 0;
  // Each wanted token adds 1, repeats included, so 2 wanted tokens out of 8 score 0.25.
  for (const FtsToken& t : tokens) wanted += term_in_query(query, t.term);
  return double(wanted) / double(tokens.size());
}

bool term_in_query(const TsQuery& query, std::string_view term) {
  switch (query.kind) {
    case Kind::Term:
      return term_matches(query, term);
    case Kind::Not:
      // Negated words are neither scored nor marked, so a query made only of negations scores 0.0
      // even when it matches.
      return false;
    default:
      return term_in_query(*query.left, term) || term_in_query(*query.right, term);
  }
}

namespace {

// The bytes HTML escaping adds for each byte: & < > " become entities.
struct EscapeGrowth {
  uint8_t extra[256] = {};
  // Each entry is the entity's length less the byte it replaces, which document.size() already
  // counts. The table and write_escaped must change together, or the computed size no longer fits
  // the text.
  constexpr EscapeGrowth() {
    extra[uint8_t('&')] = 4;  // &amp;
    extra[uint8_t('<')] = 3;  // &lt;
    extra[uint8_t('>')] = 3;  // &gt;
    extra[uint8_t('"')] = 5;  // &quot;
  }
  uint8_t operator[](uint8_t c) const { return extra[c]; }
};
constexpr EscapeGrowth kEscapeGrowth;

// Writes `text` HTML-escaped at `at` (room for it counted with kEscapeGrowth), so that only the
// markers are markup in a headline shown on a page; returns its end.
char* write_escaped(char* at, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        at = std::copy_n("&amp;", 5, at);
        break;
      case '<':
        at = std::copy_n("&lt;", 4, at);
        break;
      case '>':
        at = std::copy_n("&gt;", 4, at);
        break;
      case '"':
        at = std::copy_n("&quot;", 6, at);
        break;
      default:
        *at++ = c;
    }
  }
  return at;
}

}  // namespace

Result<std::string, std::string> headline_from_marks(std::string_view document,
                                                     const FtsTermSpans& spans,
                                                     std::span<const uint8_t> marked) {
  const size_t n = spans.size();
  size_t size = document.size();
  // `marked` needs an entry for each word of `spans`. For the document a<b with b marked, the size
  // is 3 + 7 + 3 = 13 bytes.
  for (size_t i = 0; i < n; ++i) size += marked[i] != 0 ? 7 : 0;  // "<b>" and "</b>"
  for (char c : document) size += kEscapeGrowth[uint8_t(c)];
  if (size > kHeadlineMaxBytes) return unexpected(std::string("headline exceeds 1048576 bytes"));
  // The buffer gets its final size here, since write_escaped writes through a bare pointer without
  // checking for room.
  std::string out(size, '\0');
  char* at = out.data();
  size_t cursor = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t start = spans.starts[i], end = spans.ends[i];
    // Copies the separators before the word. The spans must ascend without overlap, or start -
    // cursor would wrap.
    at = write_escaped(at, document.substr(cursor, start - cursor));
    if (marked[i] != 0) {
      at = std::copy_n("<b>", 3, at);
      at = write_escaped(at, document.substr(start, end - start));
      at = std::copy_n("</b>", 4, at);
    } else {
      at = write_escaped(at, document.substr(start, end - start));
    }
    cursor = end;
  }
  // Writes what follows the last word, or the whole document when it has no words.
  write_escaped(at, document.substr(cursor));
  return out;
}

Result<std::string, std::string> ts_headline(std::string_view config, std::string_view document,
                                             const TsQuery& query) {
  FtsTermSpans spans;
  MORVEL_TRY_VOID(fts_tokenize_spans(config, document, spans));
  std::vector<uint8_t> marked(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) marked[i] = term_in_query(query, spans.terms.term(i));
  return headline_from_marks(document, spans, marked);
}

}  // namespace morvel::sql
