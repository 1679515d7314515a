/*
 * Drives the create, alter, drop and draw handlers for sequences against an in-memory key-value
 * store and compares what they return, errors included, as text. Most cases go through a fixture
 * that keeps one read-write transaction open, so each step sees the uncommitted writes of the
 * steps before it, and a sequence must be created before it can be drawn from. Tests about commit,
 * rollback and read-only access open their own transactions instead. The last group leaves the
 * handlers aside and pins the stored record itself: its exact bytes, the older short layout and
 * what damaged bytes decode to.
 */
#include "sql/executor/ddl/sequences.h"

#include <gtest/gtest.h>

// Options are written as designated initialisers that name only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

namespace morvel::sql {
namespace {

// The transaction is begun from the store, so the store has to be declared first: members are
// built in declaration order and destroyed in reverse. Nothing here commits, so a new fixture
// starts with no sequences.
struct SequenceFixture {
  KvStore store = KvStore::in_memory();
  KvTransaction txn = store.begin(TxnMode::ReadWrite);

  // Success and failure both come back as text, which lets one table column hold either "ok" or an
  // error message.
  std::string create(ast::SequenceOptions options, std::string name = "s") {
    ast::CreateSequence c;
    c.name = std::move(name);
    c.options = std::move(options);
    auto done = create_sequence(txn, true, c);
    return done ? "ok" : done.error().message();
  }
  std::string alter(ast::SequenceOptions options, std::string name = "s") {
    ast::AlterSequence a;
    a.name = std::move(name);
    a.options = std::move(options);
    auto done = alter_sequence(txn, true, a);
    return done ? "ok" : done.error().message();
  }
  // Each draw's value, or the error text of the first failing one (which ends the list).
  std::vector<std::string> draws(int n, std::string_view name = "s") {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto v = next_sequence_value(txn, true, name);
      out.push_back(v ? std::to_string(*v) : v.error().message());
      // The error text is already in the list when the loop stops, so a case that asks for 4 draws
      // and fails on the last still yields 4 entries.
      if (!v) break;
    }
    return out;
  }
  std::string currval(std::string_view name = "s") {
    auto v = current_sequence_value(txn, name);
    return v ? std::to_string(*v) : v.error().message();
  }
  // Reads the stored record past the handlers. Both the lookup and the decode are dereferenced
  // unchecked, so the sequence must exist in this transaction.
  SequenceState state(std::string_view name = "s") {
    auto bytes = txn.get(sequence_state_key(name));
    return *SequenceState::decode(**bytes);
  }
};

constexpr const char* kExhausted = "invalid operation: nextval - sequence exhausted";
constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

TEST(Sequences, draws_hand_out_every_value_in_range) {
  struct Case {
    const char* name;
    ast::SequenceOptions options;
    int draws;
    std::vector<std::string> expected;
  };
  // With increment 2 and maximum 6 the draws are 1, 3, 5; the next would be 7, so the range ends
  // without reaching 6. Descending by 2 with minimum -4 gives -1, -3, then -5 is out and the cycle
  // returns to the default maximum, -1. From kMax - 1 a step of 10 does not fit in int64_t, which
  // counts as leaving the range: an error, or the minimum 1 with cycle. An increment of 5 over
  // 1..3 leaves the range on every step and so repeats 1.
  const std::vector<Case> cases = {
      {"default", {}, 3, {"1", "2", "3"}},
      {"descending", {.increment = -1}, 3, {"-1", "-2", "-3"}},
      {"last value handed out", {.start = 1, .max_value = 3}, 4, {"1", "2", "3", kExhausted}},
      {"start at the bound", {.start = 3, .max_value = 3}, 2, {"3", kExhausted}},
      {"cycle wraps", {.start = 3, .max_value = 3, .cycle = true}, 3, {"3", "1", "2"}},
      {"step past the bound", {.increment = 2, .max_value = 6}, 4, {"1", "3", "5", kExhausted}},
      {"cycle descending",
       {.increment = -2, .min_value = -4, .cycle = true},
       4,
       {"-1", "-3", "-1", "-3"}},
      {"top of the range",
       {.start = kMax - 10, .increment = 10},
       3,
       {std::to_string(kMax - 10), std::to_string(kMax), kExhausted}},
      {"overflow ends the range",
       {.start = kMax - 1, .increment = 10},
       2,
       {std::to_string(kMax - 1), kExhausted}},
      {"overflow wraps with cycle",
       {.start = kMax - 1, .increment = 10, .cycle = true},
       2,
       {std::to_string(kMax - 1), "1"}},
      {"bottom of the range",
       {.start = kMin + 1, .increment = -1},
       3,
       {std::to_string(kMin + 1), std::to_string(kMin), kExhausted}},
      {"increment spans the range",
       {.increment = 5, .max_value = 3, .cycle = true},
       3,
       {"1", "1", "1"}},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, because they all create a sequence under the same name.
    SequenceFixture f;
    ASSERT_EQ(f.create(c.options), "ok") << c.name;
    EXPECT_EQ(f.draws(c.draws), c.expected) << c.name;
  }
}

TEST(Sequences, currval_follows_the_last_draw_and_survives_exhaustion) {
  SequenceFixture f;
  ASSERT_EQ(f.create({.max_value = 3}), "ok");
  EXPECT_EQ(f.currval(),
            "invalid operation: currval - nextval has not been called for sequence: s");
  // The fourth draw fails and must leave the last value alone, so currval still answers 3
  // afterwards.
  EXPECT_EQ(f.draws(4), (std::vector<std::string>{"1", "2", "3", kExhausted}));
  EXPECT_EQ(f.currval(), "3");
  // A missing sequence and one not yet drawn from give different currval errors.
  EXPECT_EQ(f.currval("t"), "invalid operation: currval - sequence not found: t");
  EXPECT_EQ(f.draws(1, "t"),
            std::vector<std::string>{"invalid operation: nextval - sequence not found: t"});
}

TEST(Sequences, option_errors_in_check_order) {
  struct Case {
    ast::SequenceOptions options;
    const char* expected;
  };
  // The first two rows break several rules at once, which fixes the order: increment, then cache,
  // then bounds. A minimum of 10 without a start fails because the default start does not move up
  // to it. Start 1 with increment -1 fails because a descending sequence has a default maximum of
  // -1. In the last row the start of 99 is over the maximum of 10, yet it passes, since the
  // restart value 5 is what gets drawn first.
  const Case cases[] = {
      {{.increment = 0, .cache = 0}, "INCREMENT must not be zero"},
      {{.min_value = 5, .max_value = 1, .cache = 0}, "CACHE must be greater than zero"},
      {{.min_value = 5, .max_value = 5}, "MINVALUE must be less than MAXVALUE"},
      {{.min_value = 10}, "START value is outside sequence bounds"},
      {{.start = 0}, "START value is outside sequence bounds"},
      {{.start = 1, .increment = -1}, "START value is outside sequence bounds"},
      {{.start = 99, .max_value = 10, .restart = 5}, "ok"},
  };
  for (const Case& c : cases) {
    SequenceFixture f;
    const std::string got = f.create(c.options);
    const std::string want =
        std::string(c.expected) == "ok"
            ? "ok"
            : std::string("invalid operation: CREATE SEQUENCE - ") + c.expected;
    EXPECT_EQ(got, want);
  }
  // Acceptance alone would not show which value is used, so this draws once and expects the
  // restart value, not the start.
  SequenceFixture f;
  ASSERT_EQ(f.create({.start = 99, .max_value = 10, .restart = 5}), "ok");
  EXPECT_EQ(f.draws(1), std::vector<std::string>{"5"});
}

TEST(Sequences, create_alter_drop_existence_rules) {
  SequenceFixture f;
  ASSERT_EQ(f.create({}), "ok");
  EXPECT_EQ(f.create({}), "invalid operation: CREATE SEQUENCE - sequence already exists: s");
  ast::CreateSequence again;
  again.name = "s";
  again.if_not_exists = true;
  again.options.increment = 0;  // not looked at
  // The existing name settles the outcome before the options are checked; otherwise the zero
  // increment would be refused.
  EXPECT_TRUE(create_sequence(f.txn, true, again));

  EXPECT_EQ(f.alter({}, "nope"), "invalid operation: ALTER SEQUENCE - sequence not found: nope");
  ast::AlterSequence alter_missing;
  alter_missing.name = "nope";
  alter_missing.if_exists = true;
  EXPECT_TRUE(alter_sequence(f.txn, true, alter_missing));

  ast::DropSequence drop;
  drop.name = "nope";
  EXPECT_EQ(drop_sequence(f.txn, true, drop).error().message(),
            "invalid operation: DROP SEQUENCE - sequence not found: nope");
  drop.if_exists = true;
  EXPECT_TRUE(drop_sequence(f.txn, true, drop));
  drop.name = "s";
  drop.if_exists = false;
  EXPECT_TRUE(drop_sequence(f.txn, true, drop));
  // The drop takes effect within the same transaction, so the draw no longer finds the sequence.
  EXPECT_EQ(f.draws(1),
            std::vector<std::string>{"invalid operation: nextval - sequence not found: s"});
}

TEST(Sequences, alter_merges_restarts_and_checks_bounds) {
  SequenceFixture f;
  ASSERT_EQ(f.create({}), "ok");
  ASSERT_EQ(f.draws(7).back(), "7");  // next value is 8
  // The check is against the next value: 8 would lie above the new maximum of 5.
  EXPECT_EQ(f.alter({.max_value = 5}),
            "invalid operation: ALTER SEQUENCE - sequence value is outside sequence bounds");
  EXPECT_EQ(f.state().max_value, kMax);  // unchanged
  EXPECT_EQ(f.alter({.increment = 0}),
            "invalid operation: ALTER SEQUENCE - sequence increment, bounds, or cache is invalid");
  // A restart also forgets the last drawn value, so currval goes back to its error until the next
  // draw.
  EXPECT_EQ(f.alter({.restart = 7}), "ok");
  EXPECT_EQ(f.currval(),
            "invalid operation: currval - nextval has not been called for sequence: s");
  EXPECT_EQ(f.draws(1), std::vector<std::string>{"7"});
  // The new start is merged before the restart reads it, so one statement both sets 3 and restarts
  // from it.
  EXPECT_EQ(f.alter({.start = 3, .restart_default = true}), "ok");
  EXPECT_EQ(f.draws(2), (std::vector<std::string>{"3", "4"}));
  // The next value, 5, was fixed by the previous draw and is handed out unchanged. The new
  // increment applies to the step after it, 5 + 10 = 15.
  EXPECT_EQ(f.alter({.increment = 10, .cache = 5, .owned_by = "t.id"}), "ok");
  EXPECT_EQ(f.draws(1), std::vector<std::string>{"5"});
  const SequenceState s = f.state();
  EXPECT_EQ(s.next_value, 15);
  EXPECT_EQ(s.cache, 5u);
  EXPECT_EQ(s.owned_by, "t.id");
}

TEST(Sequences, an_exhausted_sequence_draws_again_after_alter) {
  SequenceFixture f;
  ASSERT_EQ(f.create({.max_value = 2}), "ok");
  EXPECT_EQ(f.draws(3).back(), kExhausted);
  // Raising the maximum resumes after the last drawn value, 2, and does not start over.
  EXPECT_EQ(f.alter({.max_value = 4}), "ok");
  EXPECT_EQ(f.draws(3), (std::vector<std::string>{"3", "4", kExhausted}));
  // Exhausted again at 4, the sequence now wraps to its minimum instead of failing.
  EXPECT_EQ(f.alter({.cycle = true}), "ok");
  EXPECT_EQ(f.draws(2), (std::vector<std::string>{"1", "2"}));
}

TEST(Sequences, read_only_transaction_refuses_every_handler) {
  KvStore store = KvStore::in_memory();
  {
    KvTransaction w = store.begin(TxnMode::ReadWrite);
    ast::CreateSequence c;
    c.name = "s";
    ASSERT_TRUE(create_sequence(w, true, c));
    // The sequence has to be committed for the read-only transaction below to find it, so a
    // refusal cannot be mistaken for a missing name.
    ASSERT_TRUE(w.commit());
  }
  KvTransaction r = store.begin(TxnMode::ReadOnly);
  const std::string refused = "hnsw error: transaction is read-only";
  EXPECT_EQ(next_sequence_value(r, false, "s").error().message(), refused);
  ast::CreateSequence c;
  // An unused name, so that an "already exists" error cannot take the place of the refusal.
  c.name = "t";
  EXPECT_EQ(create_sequence(r, false, c).error().message(), refused);
  ast::AlterSequence a;
  a.name = "s";
  EXPECT_EQ(alter_sequence(r, false, a).error().message(), refused);
  ast::DropSequence d;
  d.name = "s";
  EXPECT_EQ(drop_sequence(r, false, d).error().message(), refused);
  // The refused draw must not have advanced the record: a successful one would have set the last
  // value.
  auto stored = r.get(sequence_state_key("s"));
  EXPECT_EQ(SequenceState::decode(**stored)->last_value, std::nullopt);
}

TEST(Sequences, a_rolled_back_draw_is_handed_out_again) {
  KvStore store = KvStore::in_memory();
  {
    KvTransaction w = store.begin(TxnMode::ReadWrite);
    ast::CreateSequence c;
    c.name = "s";
    ASSERT_TRUE(create_sequence(w, true, c));
    ASSERT_TRUE(w.commit());
  }
  {
    KvTransaction w = store.begin(TxnMode::ReadWrite);
    EXPECT_EQ(*next_sequence_value(w, true, "s"), 1);
    // Drawing is an ordinary write in the transaction, so the rollback takes the advance back and
    // 1 is free again.
    ASSERT_TRUE(w.rollback());
  }
  KvTransaction w = store.begin(TxnMode::ReadWrite);
  EXPECT_EQ(*next_sequence_value(w, true, "s"), 1);
}

TEST(SequenceState, record_layout_golden_bytes) {
  SequenceState s;
  s.start_value = 1;
  s.next_value = 2;
  s.increment = 1;
  s.min_value = 1;
  s.max_value = kMax;
  // Integers are 8 bytes, low byte first: start, next, a one-byte tag for the absent last value,
  // increment, minimum, maximum, cache, then the cycle flag and the owner tag. That makes 6 * 8 +
  // 8 + 3 = 59 with a last value and 51 without.
  const std::string plain =
      "0100000000000000"
      "0200000000000000"
      "00"
      "0100000000000000"
      "0100000000000000"
      "ffffffffffffff7f"
      "0100000000000000"
      "00"
      "00";
  EXPECT_EQ(s.encode().size(), 51u);
  EXPECT_EQ(to_hex(s.encode()), plain);

  // After a draw: last_value present, no owner; the record every used sequence has.
  s.last_value = 1;
  EXPECT_EQ(s.encode().size(), 59u);
  // Byte 16 is hex position 32, and the 18 digits are the tag 01 and the eight bytes of the value
  // 1.
  EXPECT_EQ(to_hex(s.encode()).substr(32, 18), "010100000000000000");

  s.last_value = -1;
  s.cycle = true;
  s.owned_by = "t.id";
  // Every optional part is present here: -1 is eight ff bytes, and the owner follows its tag as an
  // 8-byte length of 4 and then the text.
  const std::string full =
      "0100000000000000"
      "0200000000000000"
      "01ffffffffffffffff"
      "0100000000000000"
      "0100000000000000"
      "ffffffffffffff7f"
      "0100000000000000"
      "01"
      "01"
      "0400000000000000"
      "742e6964";
  EXPECT_EQ(to_hex(s.encode()), full);
  EXPECT_EQ(*SequenceState::decode(s.encode()), s);
  EXPECT_EQ(to_hex(sequence_state_key("Seq")), to_hex(to_bytes("__sequence__/Seq")));
}

TEST(SequenceState, legacy_record_reads_with_defaults) {
  // start 5, increment 2, min 1, max 100, cycle 1.
  Bytes legacy;
  from_hex(
      "0500000000000000"
      "0200000000000000"
      "0100000000000000"
      "6400000000000000"
      "01",
      legacy);
  // Four 8-byte integers and the cycle flag. This layout has no next value, so the decoder takes
  // it from the start, 5.
  ASSERT_EQ(legacy.size(), 33u);
  auto s = SequenceState::decode(legacy);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->start_value, 5);
  EXPECT_EQ(s->next_value, 5);
  EXPECT_EQ(s->increment, 2);
  EXPECT_EQ(s->max_value, 100);
  EXPECT_TRUE(s->cycle);
  EXPECT_EQ(s->cache, 1u);
  EXPECT_EQ(s->last_value, std::nullopt);
  EXPECT_EQ(s->owned_by, std::nullopt);
}

TEST(SequenceState, damaged_records_fail_as_sequence_errors) {
  SequenceState s;
  s.owned_by = "t.id";
  // With an owner but no last value, the cycle flag is at byte 49, the owner tag at 50, its length
  // from 51 and its text from 59.
  const Bytes good = s.encode();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* expected_prefix;
  };
  auto with = [&](size_t at, uint8_t b) {
    Bytes out = good;
    out[at] = b;
    return out;
  };
  // 20 bytes are too few for the current layout and for the 33-byte legacy one.
  Bytes truncated(good.begin(), good.begin() + 20);
  Bytes lying_length = good;
  lying_length[51] = 0xff;  // owned_by length far beyond the bytes present
  Bytes bad_utf8 = good;
  bad_utf8.back() = 0xff;
  // A record that fails in the current layout is tried as a legacy one, whose cycle flag is byte
  // 32. In the current layout that byte is the top of the minimum, zero here, so a case has to
  // spoil it too before decoding fails.
  const Case cases[] = {
      {"empty", {}, "invalid operation: sequence - io error: unexpected end of file"},
      {"short", truncated, "invalid operation: sequence - io error: unexpected end of file"},
      {"bad last_value tag, byte 32 invalid",
       [&] {
         Bytes b = with(16, 2);
         b[32] = 2;
         return b;
       }(),
       "invalid operation: sequence - invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bad owned_by, byte 32 invalid",
       [&] {
         Bytes b = with(50, 7);
         b[32] = 9;
         return b;
       }(),
       "invalid operation: sequence - invalid u8 while decoding bool"},
  };
  for (const Case& c : cases) {
    auto r = SequenceState::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.expected_prefix))
        << c.name << ": " << r.error().message();
  }
  // Damage that leaves byte 32 a boolean falls back to the legacy layout instead of failing.
  for (const Bytes& b : {lying_length, bad_utf8, with(49, 3)}) {
    auto r = SequenceState::decode(b);
    ASSERT_TRUE(r);
    // The cache of 1 and the missing owner are the legacy defaults; the good record's owner is
    // lost in this reading.
    EXPECT_EQ(r->cache, 1u);
    EXPECT_EQ(r->owned_by, std::nullopt);
  }
}

}  // namespace
}  // namespace morvel::sql
