// Statement records: the {kind, span} map of every statement, the statement-kind dispatch,
// EXPLAIN, and the side statements (DROP, TRUNCATE, CREATE INDEX, sequences, PRAGMA,
// transactions, savepoints) with their shared option records.

#include <charconv>
#include <string>

#include "parser/contract_writer.h"
#include "parser/errors.h"

namespace morvel::parser {

// Wraps a statement as {kind, span}. The SELECT branch must give the same bytes as the general
// path below, so a change to the record has to be made in both. The node is read at once and must
// not be null.
void writeStatement(PackStream& s, SqlNode* node) {
  if (node->kind == nkSelect) {
    // The most frequent statement in one block, its span included.
    PackBlock b(s);
    // 0x82 opens a map of two entries and 0xa4 a four-byte string, the key "kind"; putSpanEntry
    // later supplies the second key together with its value.
    b.raw(
        "\x82\xa4"
        "kind");
    putSelectQuery(b, node);
    b.ensure();
    putSpanEntry(b, node->effectiveSpan());
    b.close();
    return;
  }
  packMapLen(s, 2);
  packStr(s, "kind");
  writeStatementKind(s, node);
  packStr(s, "span");
  writeSpan(s, node);
}

void writeStatementArray(PackStream& s, const NodeList& statements) {
  packArrayLen(s, statements.size());
  for (SqlNode* st : statements) writeStatement(s, st);
}

// The form for variants without data, such as COMMIT: a map holding nothing but the tag, so
// readers treat them like the others.
void writeUnitVariant(PackStream& s, std::string_view variant) {
  packMapLen(s, 1);
  packStr(s, "variant");
  packStr(s, variant);
}

namespace {

void writeExplain(PackStream& s, SqlNode* node) {
  // Fetched before anything is written, so an EXPLAIN without a child fails before its own map is
  // begun. The inner statement goes through writeStatement and thus has its own kind and span.
  SqlNode* inner = childAt(node, 0);
  packMapLen(s, 4);
  packStr(s, "variant");
  packStr(s, "Explain");
  packStr(s, "analyze");
  packBool(s, node->analyze);
  packStr(s, "format");
  packStr(s, node->format());
  packStr(s, "statement");
  writeStatement(s, inner);
}

// DROP TABLE / VIEW / INDEX: [IF EXISTS marker,] name.
void writeDropLike(PackStream& s, SqlNode* node, std::string_view variant, bool requireChild) {
  // Called for its check alone: a node without children raises the fault here, before the map is
  // started. Without this, the name lookup below would raise it halfway through the record.
  if (requireChild) childAt(node, 0);
  bool flag = node->ifExists;
  packMapLen(s, 4);
  packStr(s, "variant");
  packStr(s, variant);
  packStr(s, "if_exists");
  packBool(s, flag);
  packStr(s, "name");
  // IF EXISTS puts a marker node in front of the name. DROP TABLE t has its name at index 0, DROP
  // TABLE IF EXISTS t at index 1.
  packStr(s, nodeName(childAt(node, flag ? 1 : 0)));
  packStr(s, "span");
  writeSpan(s, node);
}

void writeTruncate(PackStream& s, SqlNode* node) {
  packMapLen(s, 3);
  packStr(s, "variant");
  packStr(s, "Truncate");
  packStr(s, "name");
  packStr(s, nodeName(childAt(node, 0)));
  packStr(s, "span");
  writeSpan(s, node);
}

// Matches the method without regard to ASCII case, so "hnsw" and "HNSW" both give "Hnsw". An
// unknown method comes back exactly as typed: the result is a view, and one into the local
// upper-case copy would dangle after the return.
std::string_view indexMethodName(std::string_view method) {
  std::string upper(method);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (upper == "BTREE") return "BTree";
  if (upper == "HNSW") return "Hnsw";
  if (upper == "FTS") return "Fts";
  return method;
}

void writeWithOption(PackStream& s, SqlNode* option) {
  NodeList& kids = option->children();
  packMapLen(s, 3);
  packStr(s, "key");
  packStr(s, nodeName(childAt(option, 0)));
  packStr(s, "value");
  // An option without a value is written as an empty string, not as nil.
  packStr(s, kids.size() > 1 ? nodeName(kids[1]) : std::string_view{});
  packStr(s, "span");
  writeSpan(s, option);
}

void writeCreateIndex(PackStream& s, SqlNode* node) {
  bool flag = node->ifNotExists;
  // Shift caused by the IF NOT EXISTS marker. Name, table, column and optional method are at 0, 1,
  // 2, 3 without it and at 1, 2, 3, 4 with it.
  size_t f = flag ? 1 : 0;
  NodeList& kids = node->children();
  packMapLen(s, 8);
  packStr(s, "variant");
  packStr(s, "CreateIndex");
  packStr(s, "if_not_exists");
  packBool(s, flag);
  packStr(s, "name");
  packStr(s, nodeName(childAt(node, f)));
  packStr(s, "table");
  packStr(s, nodeName(childAt(node, f + 1)));
  packStr(s, "column");
  packStr(s, nodeName(childAt(node, f + 2)));
  packStr(s, "method");
  // The kind has to be checked as well as the size: when no method is given, this slot can hold
  // the WITH options node instead.
  if (kids.size() > f + 3 && kids[f + 3] && kids[f + 3]->kind == nkIdentifier) {
    packStr(s, indexMethodName(kids[f + 3]->strVal()));
  } else {
    packNil(s);
  }
  packStr(s, "options");
  // The options are looked up from the end because their index depends on both the marker and the
  // optional method.
  SqlNode* last = kids.size() > f ? kids[kids.size() - 1] : nullptr;
  if (last && last->kind == nkWithOptions) {
    packArrayLen(s, last->children().size());
    for (SqlNode* opt : last->children()) writeWithOption(s, opt);
  } else {
    packArrayLen(s, 0);
  }
  packStr(s, "span");
  writeSpan(s, node);
}

// Compares whole entries, so "RESTART" finds the bare word but not "RESTART=5".
bool hasEntry(const NameList& options, std::string_view entry) {
  for (std::string_view o : options)
    if (o == entry) return true;
  return false;
}

}  // namespace

/// SequenceOptions: nine entries from option texts KEY=value or bare words.
void writeSequenceOptions(PackStream& s, const NameList& options) {
  packMapLen(s, 9);
  packStr(s, "start");
  writeOptionalIntOption(s, options, "START");
  packStr(s, "increment");
  writeOptionalIntOption(s, options, "INCREMENT");
  packStr(s, "min_value");
  writeOptionalIntOption(s, options, "MINVALUE");
  packStr(s, "max_value");
  writeOptionalIntOption(s, options, "MAXVALUE");
  packStr(s, "cache");
  std::string_view cache = optionValue(options, "CACHE");
  // An empty value counts as no CACHE option and gives nil.
  if (cache.empty()) {
    packNil(s);
  } else {
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(cache.data(), cache.data() + cache.size(), value);
    // The whole text must be digits that fit 64 bits. For "20x" parsing stops at the x, so the end
    // pointer differs; "-1" and too large numbers set the error code. All of these throw.
    if (ec != std::errc() || ptr != cache.data() + cache.size())
      throw ValueError("invalid unsigned integer: " + std::string(cache));
    packUInt(s, value);
  }
  packStr(s, "cycle");
  // Three states: true for CYCLE, false for NO CYCLE, nil when neither was given. If both are
  // present, CYCLE wins.
  if (hasEntry(options, "CYCLE")) {
    packBool(s, true);
  } else if (hasEntry(options, "NO CYCLE")) {
    packBool(s, false);
  } else {
    packNil(s);
  }
  packStr(s, "restart");
  writeOptionalIntOption(s, options, "RESTART");
  packStr(s, "restart_default");
  // Tells a bare RESTART from one with a value: "RESTART" alone gives true here, "RESTART=5" gives
  // false and leaves the number to the "restart" entry above.
  packBool(s, hasEntry(options, "RESTART"));
  packStr(s, "owned_by");
  writeOptionalString(s, optionValue(options, "OWNED BY"));
}

/// IndexOption array of an nkWithOptions node; an empty array for null.
void writeWithOptions(PackStream& s, SqlNode* node) {
  if (!node) {
    packArrayLen(s, 0);
    return;
  }
  packArrayLen(s, node->children().size());
  for (SqlNode* opt : node->children()) writeWithOption(s, opt);
}

/// ContinuousAggregateOption: key, key_span, value, value_span, span.
void writeContinuousAggregateOption(PackStream& s, SqlNode* option) {
  // Both children are required and are fetched first, so a missing one raises the fault before the
  // map header is written.
  SqlNode* key = childAt(option, 0);
  SqlNode* value = childAt(option, 1);
  packMapLen(s, 5);
  packStr(s, "key");
  packStr(s, key->strVal());
  packStr(s, "key_span");
  writeSpan(s, key);
  packStr(s, "value");
  packStr(s, value->strVal());
  packStr(s, "value_span");
  writeSpan(s, value);
  packStr(s, "span");
  writeSpan(s, option);
}

namespace {

void writeSequenceStatement(PackStream& s, SqlNode* node, std::string_view variant) {
  // `variant` is more than a label: it selects the flag that is read and the key it is written
  // under. Only the exact text "CreateSequence" selects IF NOT EXISTS; any other value is treated
  // as ALTER with IF EXISTS.
  bool create = variant == "CreateSequence";
  bool flag = create ? node->ifNotExists : node->ifExists;
  packMapLen(s, 5);
  packStr(s, "variant");
  packStr(s, variant);
  packStr(s, create ? "if_not_exists" : "if_exists");
  packBool(s, flag);
  packStr(s, "name");
  packStr(s, nodeName(childAt(node, flag ? 1 : 0)));
  packStr(s, "options");
  writeSequenceOptions(s, node->ext().seqOptions);
  packStr(s, "span");
  writeSpan(s, node);
}

void writeDropSequence(PackStream& s, SqlNode* node) {
  bool flag = node->ifExists;
  packMapLen(s, 4);
  packStr(s, "variant");
  packStr(s, "DropSequence");
  packStr(s, "if_exists");
  packBool(s, flag);
  packStr(s, "name");
  packStr(s, nodeName(childAt(node, flag ? 1 : 0)));
  packStr(s, "span");
  writeSpan(s, node);
}

}  // namespace

void writePragmaKind(PackStream& s, SqlNode* node) {
  NodeList& kids = node->children();
  // The value is optional, and a null second child counts as absent. Its kind is checked before
  // the map is begun. String and integer literals keep their type in the output, so 5 is written
  // as an integer and '5' as a string.
  SqlNode* value = kids.size() >= 2 ? kids[1] : nullptr;
  if (value && value->kind != nkStringLit && value->kind != nkIntLit)
    throw ParseError("invalid PRAGMA value node");
  packMapLen(s, 4);
  packStr(s, "variant");
  packStr(s, "Pragma");
  packStr(s, "name");
  packStr(s, nodeName(childAt(node, 0)));
  packStr(s, "value");
  if (!value) {
    packNil(s);
  } else if (value->kind == nkStringLit) {
    packStr(s, value->strVal());
  } else {
    packInt(s, value->intVal());
  }
  packStr(s, "span");
  writeSpan(s, node);
}

// Serves BEGIN and SET TRANSACTION. The map has no span of its own; writeStatement adds the one
// for the whole statement.
void writeTransactionStatement(PackStream& s, std::string_view variant, SqlNode* node) {
  packMapLen(s, 3);
  packStr(s, "variant");
  packStr(s, variant);
  packStr(s, "isolation_level");
  writeOptionalString(s, node->isolationLevel());
  packStr(s, "access_mode");
  writeOptionalString(s, node->accessMode());
}

void writeSavepointStatement(PackStream& s, std::string_view variant, SqlNode* node) {
  packMapLen(s, 2);
  packStr(s, "variant");
  packStr(s, variant);
  packStr(s, "name");
  packStr(s, nodeName(childAt(node, 0)));
}

// Writes exactly one value, the one that belongs under "kind" in writeStatement. A new statement
// kind needs a case here. SELECT keeps its case for callers that come here directly, since
// writeStatement handles it before dispatching.
void writeStatementKind(PackStream& s, SqlNode* node) {
  switch (node->kind) {
    case nkSelect:
      writeSelectQuery(s, node);
      return;
    case nkValues:
      writeValuesQuery(s, node);
      return;
    case nkExplain:
      writeExplain(s, node);
      return;
    case nkInsert:
      writeInsert(s, node);
      return;
    case nkUpdate:
      writeUpdate(s, node);
      return;
    case nkDelete:
      writeDelete(s, node);
      return;
    case nkMerge:
      writeMerge(s, node);
      return;
    case nkCopy:
      writeCopy(s, node);
      return;
    case nkCreateTable:
      writeCreateTable(s, node);
      return;
    case nkCreateView:
      writeCreateView(s, node);
      return;
    case nkAlterTable:
      writeAlterTable(s, node);
      return;
    case nkCreateContinuousAggregate:
      writeCreateContinuousAggregate(s, node);
      return;
    case nkDropTable:
      writeDropLike(s, node, "DropTable", false);
      return;
    case nkDropView:
      writeDropLike(s, node, "DropView", true);
      return;
    case nkDropIndex:
      writeDropLike(s, node, "DropIndex", false);
      return;
    case nkTruncate:
      writeTruncate(s, node);
      return;
    case nkCreateIndex:
      writeCreateIndex(s, node);
      return;
    case nkCreateSequence:
      writeSequenceStatement(s, node, "CreateSequence");
      return;
    case nkAlterSequence:
      writeSequenceStatement(s, node, "AlterSequence");
      return;
    case nkDropSequence:
      writeDropSequence(s, node);
      return;
    case nkPragma:
      writePragmaKind(s, node);
      return;
    case nkBegin:
      writeTransactionStatement(s, "Begin", node);
      return;
    case nkSetTransaction:
      writeTransactionStatement(s, "SetTransaction", node);
      return;
    case nkCommit:
      writeUnitVariant(s, "Commit");
      return;
    case nkRollback:
      writeUnitVariant(s, "Rollback");
      return;
    case nkSavepoint:
      writeSavepointStatement(s, "Savepoint", node);
      return;
    case nkRollbackToSavepoint:
      writeSavepointStatement(s, "RollbackToSavepoint", node);
      return;
    case nkReleaseSavepoint:
      writeSavepointStatement(s, "ReleaseSavepoint", node);
      return;
    default:
      // Reached through writeStatement, this throws after the map header and the "kind" key were
      // written, so the stream then holds an incomplete record.
      throw ParseError("unsupported statement node for MessagePack: " +
                       std::string(nodeKindName(node->kind)));
  }
}

}  // namespace morvel::parser
