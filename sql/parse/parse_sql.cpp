// The SQL text entry. Error positions are positions in the whole text: those of a statement
// parsed as a piece or of an operand parsed alone are moved by where the piece or operand
// starts. The spans of statements parsed piece by piece stay as each parser call reports them;
// the spans of the set-operator words are positions in the whole text.
#include "sql/parse/parse_sql.h"

#include <cstring>
#include <string>

#include "common/overload.h"
#include "common/unicode_tables.h"
#include "common/utf8.h"
#include "sql/ast/text_positions.h"
#include "sql/parse/sql_text_scan.h"

namespace morvel::sql {

namespace {

namespace ts = text_scan;
using ast::QueryBody;
using ast::SetOperator;

ParserError text_error(std::string expected, std::string found) {
  return ParserError::UnexpectedToken{{0, 0}, std::move(expected), std::move(found)};
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != b[i]) return false;
  }
  return true;
}

// [start, end) without Unicode white space at either end; looks only at the bytes it trims
// and the first and last character kept.
StatementPiece trimmed(std::string_view text, StatementPiece p) {
  const std::string_view t = text.substr(0, p.end);
  uint64_t start = p.start;
  while (start < p.end) {
    size_t pos = start;
    const auto cp = decode_utf8_char(t, pos);
    if (!cp || !unicode::is_white_space(*cp)) break;
    start = pos;
  }
  uint64_t end = p.end;
  while (end > start) {
    size_t first = end - 1;  // the first byte of the last character
    while (first > start && end - first < 4 &&
           (static_cast<unsigned char>(t[first]) & 0xc0) == 0x80) {
      --first;
    }
    size_t pos = first;
    const auto cp = decode_utf8_char(t, pos);
    if (!cp || pos != end || !unicode::is_white_space(*cp)) break;
    end = first;
  }
  return {start, end};
}

// One top-level set operator of a piece.
struct ChainOperator {
  ast::Span span;
  SetOperator op = SetOperator::Union;
  bool all = false;
};

using ast::PositionCounter;

// A position of a call on the text from `origin` on, as a position in the whole text; line 0
// (no position) stays.
void move_to_origin(SourcePosition& at, ast::Location origin) {
  if (at.line == 0) return;
  if (at.line == 1) at.column += origin.column - 1;
  at.line += origin.line - 1;
}

// The error of a parser call on the text from `origin` on, with its position in the whole text.
// Errors without one (the operand-count and non-query errors) take the origin itself.
ParserError at_origin(const ParserError& e, ast::Location origin) {
  return std::visit(
      [&](auto kind) -> ParserError {
        if constexpr (requires { kind.position; }) {
          if (kind.position.line == 0) {
            kind.position = {origin.line, origin.column};
          } else {
            move_to_origin(kind.position, origin);
          }
        }
        return kind;
      },
      e.variant());
}

struct QueryTail {
  std::vector<ast::OrderByExpr> order_by;
  ast::Box<ast::Expr> limit;
  ast::Box<ast::Expr> offset;
  bool limit_with_ties = false;
};

template <class F>
decltype(auto) on_query(QueryBody& q, F&& f) {
  return std::visit([&](auto& body) -> decltype(auto) { return f(body); }, q.value);
}

QueryTail take_tail(QueryBody& q) {
  return on_query(q, [](auto& b) {
    QueryTail t{std::move(b.order_by), std::move(b.limit), std::move(b.offset), b.limit_with_ties};
    b.order_by.clear();
    b.limit.reset();
    b.offset.reset();
    b.limit_with_ties = false;
    return t;
  });
}

bool has_tail(QueryBody& q) {
  return on_query(
      q, [](auto& b) { return !b.order_by.empty() || b.limit || b.offset || b.limit_with_ties; });
}

void append_operation(QueryBody& to, const ChainOperator& op, QueryBody right) {
  ast::SetOperation s{op.op, op.all, ast::make_box(std::move(right)), op.span};
  on_query(to, [&](auto& b) { b.set_operations.push_back(std::move(s)); });
}

// The statement of one piece holding set operators, from its operands (each with the position of
// its first non-blank byte in the whole text) and operators.
Result<ast::Statement, ParserError> parse_chain(const ParserLibrary& lib, std::string_view text,
                                                const std::vector<StatementPiece>& operands,
                                                const std::vector<ast::Location>& origins,
                                                const std::vector<ChainOperator>& ops) {
  std::vector<QueryBody> bodies;
  bodies.reserve(operands.size());
  for (size_t i = 0; i < operands.size(); ++i) {
    auto body = parse_set_operation_operand(lib, text, operands[i]);
    if (!body) return unexpected(at_origin(std::move(body).error(), origins[i]));
    bodies.push_back(std::move(*body));
  }
  // The text puts ORDER BY, LIMIT and OFFSET after the last operand, where they order and cut
  // the whole chain; on the first operand they would be lost, so they are refused.
  if (has_tail(bodies.front())) {
    return unexpected(
        text_error("ORDER BY, LIMIT or OFFSET only after the last set-operation input",
                   "ORDER BY, LIMIT or OFFSET on the first set-operation input"));
  }
  QueryTail tail = take_tail(bodies.back());

  // INTERSECT binds first: it joins an operand to the term before it.
  std::vector<QueryBody> terms;
  std::vector<const ChainOperator*> term_ops;
  QueryBody current = std::move(bodies[0]);
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].op == SetOperator::Intersect) {
      append_operation(current, ops[i], std::move(bodies[i + 1]));
      continue;
    }
    terms.push_back(std::move(current));
    term_ops.push_back(&ops[i]);
    current = std::move(bodies[i + 1]);
  }
  terms.push_back(std::move(current));
  QueryBody head = std::move(terms[0]);
  for (size_t j = 0; j < term_ops.size(); ++j) {
    append_operation(head, *term_ops[j], std::move(terms[j + 1]));
  }
  ast::Span span;
  on_query(head, [&](auto& b) {
    b.order_by = std::move(tail.order_by);
    b.limit = std::move(tail.limit);
    b.offset = std::move(tail.offset);
    b.limit_with_ties = tail.limit_with_ties;
    span = b.span;
  });
  return on_query(head, [&](auto& b) {
    return ast::Statement{ast::StatementKind{std::move(b)}, span};
  });
}

}  // namespace

namespace {

// Hands each top-level word and semicolon to `on_token` in text order, until it returns false.
template <class OnToken>
void walk_top_level(std::string_view t, OnToken&& on_token) {
  uint64_t depth = 0;
  size_t i = 0;
  while (i < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (ts::is_word_start(c)) {
      const size_t end = ts::word_end(t, i);
      if (depth == 0 && !on_token(TopLevelToken{i, end, TopLevelToken::Kind::Word})) return;
      i = end;
    } else if (ts::is_digit(c)) {
      i = ts::number_end(t, i);
    } else if (c == '\'' || c == '"') {
      i = ts::quoted_end(t, i);
    } else if (size_t end = (c == '-' || c == '/') ? ts::comment_end(t, i) : 0) {
      i = end;
    } else {
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth > 0) --depth;
      } else if (c == ';' && depth == 0) {
        if (!on_token(TopLevelToken{i, i + 1, TopLevelToken::Kind::Semicolon})) return;
      }
      ++i;
    }
  }
}

}  // namespace

std::vector<TopLevelToken> pre_tokenize_sql(std::string_view t) {
  std::vector<TopLevelToken> out;
  walk_top_level(t, [&](const TopLevelToken& tok) {
    out.push_back(tok);
    return true;
  });
  return out;
}

std::vector<StatementPiece> split_statements(std::string_view text,
                                             const std::vector<TopLevelToken>& tokens) {
  std::vector<StatementPiece> out;
  uint64_t start = 0;
  auto add = [&](uint64_t end) {
    const StatementPiece p{start, end};
    const StatementPiece kept = trimmed(text, p);
    if (kept.end != kept.start) out.push_back(p);
  };
  for (const TopLevelToken& tok : tokens) {
    if (tok.kind != TopLevelToken::Kind::Semicolon) continue;
    add(tok.start);
    start = tok.end;
  }
  add(text.size());
  return out;
}

std::optional<SetOperator> is_set_operator_word(std::string_view word) {
  if (ascii_iequal(word, "union")) return SetOperator::Union;
  if (ascii_iequal(word, "intersect")) return SetOperator::Intersect;
  if (ascii_iequal(word, "except")) return SetOperator::Except;
  return std::nullopt;
}

Result<QueryBody, ParserError> parse_set_operation_operand(const ParserLibrary& lib,
                                                           std::string_view text,
                                                           StatementPiece operand) {
  const StatementPiece t = trimmed(text, operand);
  auto parsed = ffi_parse_sql(lib, text.substr(t.start, t.end - t.start));
  if (!parsed) return unexpected(std::move(parsed).error());
  if (parsed->size() != 1) {
    return unexpected(text_error("exactly one query body per set-operation input",
                                 std::to_string(parsed->size()) + " statements"));
  }
  auto& kind = (*parsed)[0].kind.value;
  if (auto* s = std::get_if<ast::Select>(&kind)) return QueryBody{std::move(*s)};
  if (auto* v = std::get_if<ast::Values>(&kind)) return QueryBody{std::move(*v)};
  return unexpected(text_error("SELECT or VALUES query in set operation", "non-query statement"));
}

Result<std::vector<ast::Statement>, ParserError> parse_sql(const ParserLibrary& lib,
                                                           std::string_view text) {
  if (text.size() > kMaxSqlBytes) {
    return unexpected(
        text_error("SQL input at most 1048576 UTF-8 bytes", "SQL input exceeds byte limit"));
  }
  // The folding pass finds a NUL byte on its way, so the text is read once.
  PreparedSql prepared = prepare_sql_text(text);
  if (prepared.nul_byte) {
    return unexpected(text_error("valid SQL without interior NUL bytes", "interior NUL byte"));
  }
  if (!prepared.top_level_set_operator) return ffi_parse_prepared(lib, std::move(prepared));
  const std::vector<TopLevelToken> tokens = pre_tokenize_sql(text);
  const std::vector<StatementPiece> pieces = split_statements(text, tokens);

  // The words of each piece: tokens and pieces are both in text order.
  struct PieceWords {
    size_t first = 0;  // index of the piece's first word token
    size_t last = 0;   // one past its last
    bool chained = false;
  };
  std::vector<PieceWords> words(pieces.size());
  size_t k = 0;
  for (size_t p = 0; p < pieces.size(); ++p) {
    while (k < tokens.size() && tokens[k].start < pieces[p].start) ++k;
    words[p].first = k;
    while (k < tokens.size() && tokens[k].end <= pieces[p].end) {
      const TopLevelToken& tok = tokens[k];
      if (tok.kind == TopLevelToken::Kind::Word &&
          is_set_operator_word(text.substr(tok.start, tok.end - tok.start))) {
        words[p].chained = true;
      }
      ++k;
    }
    words[p].last = k;
  }
  // Whole text first; the pieces only when it fails or counts the statements otherwise.
  {
    auto whole = ffi_parse_prepared(lib, std::move(prepared));
    if (whole && whole->size() == pieces.size()) return whole;
  }

  std::vector<ast::Statement> out;
  PositionCounter positions(text);
  for (size_t p = 0; p < pieces.size(); ++p) {
    const StatementPiece& piece = pieces[p];
    if (!words[p].chained) {
      auto parsed = ffi_parse_sql(lib, text.substr(piece.start, piece.end - piece.start));
      if (!parsed)
        return unexpected(at_origin(std::move(parsed).error(), positions.at(piece.start)));
      for (ast::Statement& s : *parsed) out.push_back(std::move(s));
      continue;
    }
    std::vector<StatementPiece> operands;
    std::vector<ast::Location> origins;
    std::vector<ChainOperator> ops;
    uint64_t start = piece.start;
    for (size_t w = words[p].first; w < words[p].last; ++w) {
      const TopLevelToken& tok = tokens[w];
      if (tok.kind != TopLevelToken::Kind::Word) continue;
      const auto op = is_set_operator_word(text.substr(tok.start, tok.end - tok.start));
      if (!op) continue;
      operands.push_back({start, tok.start});
      origins.push_back(positions.at(trimmed(text, operands.back()).start));
      const TopLevelToken* next = w + 1 < words[p].last ? &tokens[w + 1] : nullptr;
      const bool all = next != nullptr && next->kind == TopLevelToken::Kind::Word &&
                       ascii_iequal(text.substr(next->start, next->end - next->start), "all");
      start = all ? next->end : tok.end;
      const ast::Location from = positions.at(tok.start);
      const ast::Location to = positions.at(tok.end - 1);
      ops.push_back({ast::Span{from, to}, *op, all});
    }
    operands.push_back({start, piece.end});
    origins.push_back(positions.at(trimmed(text, operands.back()).start));
    auto statement = parse_chain(lib, text, operands, origins, ops);
    if (!statement) return unexpected(std::move(statement).error());
    out.push_back(std::move(*statement));
  }
  return out;
}

Result<std::vector<ast::Statement>, ParserError> parse_sql(std::string_view text) {
  return parse_sql(linked_parser_library(), text);
}

}  // namespace morvel::sql
