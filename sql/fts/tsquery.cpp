/*
 * Builds TsQuery trees from three query syntaxes and prints them back as text. TsQuery::parse
 * splits the operator syntax into lexemes, limits their number and runs the recursive Parser over
 * them. The plain and websearch parsers instead pass words through the document tokenizer and join
 * the results with chain. Words in each syntax are normalized by the tokenizer's rules, so query
 * terms compare directly with document terms. Nodes own their children, so trees are moved while
 * they are built.
 */
#include "sql/fts/tsquery.h"

#include <fmt/format.h>

#include <vector>

#include "sql/fts/fts_tokenizer.h"

namespace morvel::sql {
namespace {

using Kind = TsQuery::Kind;

Result<TsQuery, std::string> fail(std::string_view message) {
  return unexpected(std::string(message));
}

struct Lexeme {
  enum class Type : uint8_t { And, Or, Not, Phrase, LeftParen, RightParen, Term };
  Type type;
  std::string text;
  bool prefix = false;
};

Result<std::vector<Lexeme>, std::string> lex(std::string_view config, std::string_view q) {
  using T = Lexeme::Type;
  std::vector<Lexeme> out;
  size_t pos = 0;
  while (pos < q.size()) {
    const size_t at = pos;
    uint32_t c;
    if (!next_fts_char(q, pos, c)) {
      return unexpected(std::string("TSQUERY contains unsupported character '\xEF\xBF\xBD'"));
    }
    if (fts_white_space(c)) continue;
    switch (c) {
      case '&':
        out.push_back({T::And, {}});
        continue;
      case '|':
        out.push_back({T::Or, {}});
        continue;
      case '!':
        out.push_back({T::Not, {}});
        continue;
      case '(':
        out.push_back({T::LeftParen, {}});
        continue;
      case ')':
        out.push_back({T::RightParen, {}});
        continue;
      case '<':
        // `pos` is already past '<', so only the two bytes "->" remain to be tested. A lone '<'
        // drops through to the unsupported character error.
        if (q.substr(pos, 2) == "->") {
          pos += 2;
          out.push_back({T::Phrase, {}});
          continue;
        }
        break;
      default:
        break;
    }
    if (!fts_word_char(c)) {
      // The message quotes the whole character, which may span several bytes.
      return unexpected(
          fmt::format("TSQUERY contains unsupported character '{}'", q.substr(at, pos - at)));
    }
    size_t end = pos;
    while (end < q.size()) {
      // `next` is a trial position that becomes `end` only for a word character, so the character
      // after the word stays unread.
      size_t next = end;
      uint32_t d;
      if (!next_fts_char(q, next, d) || !fts_word_char(d)) break;
      end = next;
    }
    Lexeme term{T::Term, normalize_fts_term(config, q.substr(at, end - at))};
    pos = end;
    // The marker must touch the word: in "cat :*" the ':' is an unsupported character. The prefix
    // is the normalized term, so "cats:*" under "english" looks for words starting with "cat".
    if (q.substr(pos, 2) == ":*") {
      term.prefix = true;
      pos += 2;
    }
    out.push_back(std::move(term));
  }
  return out;
}

// Recursive descent over the lexemes; `depth` counts levels as the grammar nests, and a unary
// level at 65 or deeper fails.
class Parser {
 public:
  explicit Parser(std::vector<Lexeme> lexemes) : lx_(std::move(lexemes)) {}

  Result<TsQuery, std::string> run() {
    TsQuery q = MORVEL_TRY(or_level(0));
    // Terms need an operator between them, so "a b" stops after a and fails here, as does a stray
    // ')'.
    if (i_ != lx_.size()) return fail("TSQUERY contains an unexpected token");
    return q;
  }

 private:
  using T = Lexeme::Type;

  bool next_is(T t) const { return i_ < lx_.size() && lx_[i_].type == t; }

  // Each level calls the tighter-binding one for its operands, so "a | b & c" groups as a | (b &
  // c). The loops build left-deep trees: "a | b | c" becomes (a | b) | c.
  Result<TsQuery, std::string> or_level(size_t c) {
    TsQuery left = MORVEL_TRY(and_level(c + 1));
    while (next_is(T::Or)) {
      ++i_;
      TsQuery right = MORVEL_TRY(and_level(c + 1));
      left = TsQuery::binary(Kind::Or, std::move(left), std::move(right));
    }
    return left;
  }

  Result<TsQuery, std::string> and_level(size_t c) {
    TsQuery left = MORVEL_TRY(phrase_level(c + 1));
    while (next_is(T::And)) {
      ++i_;
      TsQuery right = MORVEL_TRY(phrase_level(c + 1));
      left = TsQuery::binary(Kind::And, std::move(left), std::move(right));
    }
    return left;
  }

  Result<TsQuery, std::string> phrase_level(size_t c) {
    TsQuery left = MORVEL_TRY(unary(c + 1));
    while (next_is(T::Phrase)) {
      ++i_;
      TsQuery right = MORVEL_TRY(unary(c + 1));
      left = TsQuery::binary(Kind::Phrase, std::move(left), std::move(right));
    }
    return left;
  }

  Result<TsQuery, std::string> unary(size_t d) {
    // Bounds the recursion. The outermost term is at level 3, each '!' adds 1 and each parenthesis
    // adds 4, so 15 nested parentheses reach 63 and pass, while 16 reach 67 and fail.
    if (d > kTsqueryMaxDepth) return fail("TSQUERY exceeds nesting depth 64");
    if (i_ >= lx_.size()) return fail("TSQUERY expects a term");
    Lexeme& l = lx_[i_];
    switch (l.type) {
      case T::Not: {
        ++i_;
        // The operand is a single unary item, so "!a <-> b" negates only a.
        TsQuery child = MORVEL_TRY(unary(d + 1));
        return TsQuery::unary_not(std::move(child));
      }
      case T::Term:
        ++i_;
        // The text can be moved out because `i_` has passed this lexeme and does not go back.
        return TsQuery::term(std::move(l.text), l.prefix);
      case T::LeftParen: {
        ++i_;
        TsQuery inner = MORVEL_TRY(or_level(d + 1));
        // or_level returns at the first lexeme that cannot continue the expression, so "(a b" is
        // reported as a missing ')'.
        if (!next_is(T::RightParen)) return fail("TSQUERY is missing ')'");
        ++i_;
        return inner;
      }
      default:
        return fail("TSQUERY expects a term");
    }
  }

  std::vector<Lexeme> lx_;
  size_t i_ = 0;
};

// The left-deep chain of `items` joined by `kind`; `items` is not empty.
TsQuery chain(Kind kind, std::vector<TsQuery> items) {
  TsQuery q = std::move(items[0]);
  for (size_t i = 1; i < items.size(); ++i)
    q = TsQuery::binary(kind, std::move(q), std::move(items[i]));
  return q;
}

Result<std::vector<TsQuery>, std::string> token_terms(std::string_view config,
                                                      std::string_view text) {
  // Operators have no meaning here: the tokenizer treats '&' or '!' as separators, and the terms
  // made are not prefix terms.
  std::vector<FtsToken> tokens = MORVEL_TRY(fts_tokenize(config, text));
  std::vector<TsQuery> terms;
  terms.reserve(tokens.size());
  for (FtsToken& t : tokens) terms.push_back(TsQuery::term(std::move(t.term)));
  return terms;
}

// `pos` is a copy, so this only peeks. The end of the text does not count as white space.
bool white_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return false;
  uint32_t c;
  return next_fts_char(s, pos, c) && fts_white_space(c);
}

// A higher number binds tighter; format_into compares these to decide on parentheses.
int precedence(Kind k) {
  switch (k) {
    case Kind::Or:
      return 1;
    case Kind::And:
      return 2;
    case Kind::Phrase:
      return 3;
    default:
      return 4;
  }
}

void format_into(const TsQuery& q, int context, std::string& out) {
  switch (q.kind) {
    case Kind::Term:
      out += q.text;
      if (q.prefix) out += ":*";
      return;
    case Kind::Not:
      out += '!';
      // Context 4 exceeds the precedence of each binary operator, so a negated group prints as
      // "!(a & b)" and a negated term as "!a".
      format_into(*q.left, 4, out);
      return;
    default:
      break;
  }
  const int own = precedence(q.kind);
  // Parentheses appear only around a looser operator: "(a | b) & c" keeps them because 1 < 2,
  // while "a | b & c" needs none.
  const bool parens = own < context;
  if (parens) out += '(';
  format_into(*q.left, own, out);
  out += q.kind == Kind::And ? " & " : q.kind == Kind::Or ? " | " : " <-> ";
  format_into(*q.right, own, out);
  if (parens) out += ')';
}

}  // namespace

TsQuery TsQuery::term(std::string text, bool prefix) {
  TsQuery q;
  q.text = std::move(text);
  q.prefix = prefix;
  return q;
}

TsQuery TsQuery::unary_not(TsQuery child) {
  TsQuery q;
  q.kind = Kind::Not;
  q.left = std::make_unique<TsQuery>(std::move(child));
  return q;
}

TsQuery TsQuery::binary(Kind kind, TsQuery left, TsQuery right) {
  TsQuery q;
  q.kind = kind;
  q.left = std::make_unique<TsQuery>(std::move(left));
  q.right = std::make_unique<TsQuery>(std::move(right));
  return q;
}

Result<TsQuery, std::string> TsQuery::parse(std::string_view config, std::string_view query) {
  MORVEL_TRY_VOID(check_text_search_config(config));
  if (query.size() > kTsqueryMaxBytes) return fail("TSQUERY exceeds 4096 bytes");
  std::vector<Lexeme> lexemes = MORVEL_TRY(lex(config, query));
  if (lexemes.empty()) return fail("TSQUERY is empty");
  size_t terms = 0;
  // Counting lexemes enforces the term limit before a tree is built.
  for (const Lexeme& l : lexemes) terms += l.type == Lexeme::Type::Term;
  if (terms > kTsqueryMaxTerms) return fail("TSQUERY exceeds 1024 terms");
  return Parser(std::move(lexemes)).run();
}

Result<TsQuery, std::string> parse_plain_tsquery(std::string_view config, std::string_view query) {
  if (query.size() > kTsqueryMaxBytes) return fail("TSQUERY exceeds 4096 bytes");
  // The tokenizer checks the configuration, so here an oversized query is reported before an
  // unknown configuration.
  std::vector<TsQuery> terms = MORVEL_TRY(token_terms(config, query));
  if (terms.size() > kTsqueryMaxTerms) return fail("TSQUERY exceeds 1024 terms");
  if (terms.empty()) return fail("TSQUERY is empty");
  return chain(Kind::And, std::move(terms));
}

Result<TsQuery, std::string> parse_websearch_tsquery(std::string_view config,
                                                     std::string_view query) {
  MORVEL_TRY_VOID(check_text_search_config(config));
  if (query.size() > kTsqueryMaxBytes) return fail("TSQUERY exceeds 4096 bytes");
  const std::string_view q = query;
  // `group` collects the items of the current branch, to be joined by And, and `groups` holds the
  // finished branches, to be joined by Or: "cat dog or -fish" becomes cat & dog | !fish.
  std::vector<TsQuery> groups;
  std::vector<TsQuery> group;
  size_t pos = 0;
  while (true) {
    while (white_at(q, pos)) {
      uint32_t c;
      next_fts_char(q, pos, c);
    }
    if (pos >= q.size()) break;
    // Setting bit 0x20 folds the case of the two letters. White space or the end must follow, so
    // "orange" remains a word.
    if (pos + 1 < q.size() && (q[pos] | 0x20) == 'o' && (q[pos + 1] | 0x20) == 'r' &&
        (pos + 2 == q.size() || white_at(q, pos + 2))) {
      // Catches a leading or doubled "or".
      if (group.empty()) return fail("TSQUERY has an empty OR branch");
      groups.push_back(chain(Kind::And, std::move(group)));
      // A moved-from vector has an unspecified content, so it is cleared before reuse.
      group.clear();
      pos += 2;
      continue;
    }
    bool negated = false;
    if (q[pos] == '-') {
      // Besides rejecting a lone '-', this keeps the read of q[pos] below in range.
      if (pos + 1 == q.size()) return fail("TSQUERY has a dangling '-'");
      negated = true;
      ++pos;
    }
    TsQuery item;
    if (q[pos] == '"') {
      const size_t close = q.find('"', pos + 1);
      if (close == std::string_view::npos) return fail("TSQUERY has an unterminated quote");
      // Punctuation between quoted words only separates them, so "a, b" in quotes is the same
      // phrase as "a b".
      std::vector<TsQuery> terms =
          MORVEL_TRY(token_terms(config, q.substr(pos + 1, close - pos - 1)));
      if (terms.empty()) return fail("TSQUERY phrase is empty");
      item = chain(Kind::Phrase, std::move(terms));
      pos = close + 1;
    } else {
      // The item's first character belongs to it even when it is white space.
      size_t end = pos;
      uint32_t c;
      // For "- cat" the item is " cat", which still yields !cat.
      next_fts_char(q, end, c);
      while (end < q.size() && !white_at(q, end)) next_fts_char(q, end, c);
      // One item can hold several words: "well-known" becomes well & known, and a leading '-'
      // negates the two together.
      std::vector<TsQuery> terms = MORVEL_TRY(token_terms(config, q.substr(pos, end - pos)));
      // An item without a word, such as a lone "&", fails the whole query even when other items
      // have words.
      if (terms.empty()) return fail("TSQUERY is empty");
      item = chain(Kind::And, std::move(terms));
      pos = end;
    }
    group.push_back(negated ? TsQuery::unary_not(std::move(item)) : std::move(item));
  }
  // The last branch has no "or" after it to close it. When the query ends in "or", the group is
  // empty and adds no branch.
  if (!group.empty()) groups.push_back(chain(Kind::And, std::move(group)));
  if (groups.empty()) return fail("TSQUERY is empty");
  TsQuery result = chain(Kind::Or, std::move(groups));
  // Terms are spread over items and branches, so the limit is applied to the finished tree,
  // negated and repeated terms included.
  if (count_tsquery_terms(result) > kTsqueryMaxTerms) return fail("TSQUERY exceeds 1024 terms");
  return result;
}

std::string format_tsquery(const TsQuery& query) {
  std::string out;
  format_into(query, 0, out);
  return out;
}

size_t count_tsquery_terms(const TsQuery& query) {
  switch (query.kind) {
    case Kind::Term:
      return 1;
    case Kind::Not:
      return count_tsquery_terms(*query.left);
    default:
      return count_tsquery_terms(*query.left) + count_tsquery_terms(*query.right);
  }
}

}  // namespace morvel::sql
