// Sort-run files: the record layout as golden bytes, runs that end only at a record boundary,
// name collisions, and run files removed on every outcome; the merge's order across runs.
#include "core/sql/spill/sort_run_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/testing/test_support.h"
#include "core/sql/spill/run_merge.h"

namespace morvel::spill {
namespace sort_run_file_test {

namespace fs = std::filesystem;
using testutil::TempDir;

// A directory that is not there counts as empty; without the check the iterator would throw.
// Entries of subdirectories are not counted.
size_t file_count(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Also checks the kind of error: std::get throws if the variant holds anything but SpillFailed,
// which fails the test.
std::string message_of(const CoreError& e) {
  return std::get<CoreError::SpillFailed>(e.variant()).message;
}

// Returns the path of a finished run, which outlives its writer; removing the file is then up to a
// reader, a run list or a merge. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value.
fs::path write_run(const fs::path& dir, const std::vector<SortRunRecord>& records) {
  auto w = SortRunWriter::create(dir);
  EXPECT_TRUE(w.has_value());
  for (const auto& r : records) EXPECT_TRUE(w->append(r.row_word, r.key, r.row).has_value());
  fs::path p = w->path();
  EXPECT_TRUE(w->finish().has_value());
  return p;
}

// Reads until next reports no more records, or returns the first error, discarding what was read
// so far. The reader is local, so the run file is gone once this returns, whatever the outcome,
// and a path can be read only once.
Result<std::vector<SortRunRecord>, CoreError> read_all(const fs::path& p) {
  auto r = SortRunReader::open(p);
  if (!r) return unexpected(r.error());
  std::vector<SortRunRecord> out;
  SortRunRecord rec;
  for (;;) {
    // False means the run ended cleanly at a record boundary. A partial record is an error and
    // leaves the function here.
    const bool more = MORVEL_TRY(r->next(rec));
    if (!more) return out;
    out.push_back(rec);
  }
}

TEST(SortRunFile, writes_the_record_layout_and_reads_it_back) {
  TempDir dir("sort-run");
  const fs::path spill = dir / "spill" / "nested";  // created with its parents
  const fs::path p = write_run(spill, {{0x0102, {0xAA}, {0xB1, 0xB2}}, {7, {}, {}}});
  EXPECT_EQ(p.filename().string().rfind("sort-run-", 0), 0u);
  EXPECT_EQ(p.extension(), ".bin");
  auto bytes = read_file(p);
  ASSERT_TRUE(bytes.has_value());
  // Fields are little-endian: an 8-byte row word, the key length and the row length in 4 bytes
  // each, then key and row. The second record has neither key nor row and still takes its 16
  // header bytes.
  EXPECT_EQ(*bytes, testutil::hex("0201000000000000 01000000 02000000 AA B1B2"
                                  "0700000000000000 00000000 00000000"));
  auto back = read_all(p);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].row_word, 0x0102u);
  EXPECT_EQ((*back)[0].row, (Bytes{0xB1, 0xB2}));
  EXPECT_EQ((*back)[1].row_word, 7u);
  EXPECT_EQ(file_count(spill), 0u) << "the reader removes its run";
}

TEST(SortRunFile, empty_run_is_a_zero_byte_file) {
  TempDir dir("sort-run");
  const fs::path p = write_run(dir.path, {});
  // There is no file header or trailer, so a run without records has no bytes at all. For the same
  // reason a file cut exactly between two records looks complete.
  EXPECT_EQ(fs::file_size(p), 0u);
  auto back = read_all(p);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

// Every cut of a two-record run: only the cut at the record boundary reads as complete.
TEST(SortRunFile, a_run_cut_anywhere_inside_a_record_fails) {
  TempDir dir("sort-run");
  const Bytes whole =
      *read_file(write_run(dir / "src", {{1, {0x10, 0x11}, {0x20}}, {2, {0x12}, {0x21, 0x22}}}));
  // The first record has a 2-byte key and a 1-byte row, so it ends at 19. The second also takes
  // 19, which makes 38 bytes and 39 possible cuts, of which 0, 19 and 38 succeed.
  const size_t first = 16 + 3;
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    const fs::path p = dir / ("cut-" + std::to_string(cut));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the reader opens the file.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), cut);
    auto back = read_all(p);
    if (cut == 0 || cut == first || cut == whole.size()) {
      ASSERT_TRUE(back.has_value()) << "cut " << cut;
      EXPECT_EQ(back->size(), cut == 0 ? 0u : cut == first ? 1u : 2u);
    } else {
      ASSERT_FALSE(back.has_value()) << "cut " << cut << " read as complete";
      EXPECT_EQ(message_of(back.error()), "sort spill: truncated run file") << "cut " << cut;
    }
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST(SortRunFile, a_length_past_the_file_end_is_refused_before_allocating) {
  TempDir dir("sort-run");
  const fs::path p = dir / "lying";
  // Both lengths are 4294967295 with a single byte behind them. Their sum, 8589934590, does not
  // fit in 32 bits, so it has to be compared with the file size in a wider type.
  ASSERT_TRUE(
      write_file_atomic(p, testutil::hex("0100000000000000 FFFFFFFF FFFFFFFF 00")).has_value());
  auto back = read_all(p);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(message_of(back.error()), "sort spill: truncated run file");
}

TEST(SortRunFile, sixteen_taken_names_fail_and_fifteen_do_not) {
  TempDir dir("sort-run");
  const NanosNowFn fixed = [] { return uint64_t{42}; };
  for (int taken : {15, 16}) {
    // Reads the counter without taking a number, so the files created below occupy exactly the
    // names the writer will try next. It is read again for each round because the previous writer
    // used up numbers.
    const uint64_t next = peek_sort_run_counter();
    for (int i = 0; i < taken; ++i) {
      std::ofstream(dir / ("sort-run-42-" + std::to_string(next + i) + ".bin")) << "x";
    }
    auto w = SortRunWriter::create(dir.path, fixed);
    if (taken == 15) {
      ASSERT_TRUE(w.has_value());
      // With 15 names taken, the sixteenth attempt succeeds and carries the number next + 15. One
      // more taken name uses up the attempts.
      EXPECT_EQ(w->path().filename(), "sort-run-42-" + std::to_string(next + 15) + ".bin");
    } else {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(message_of(w.error()), "sort spill: failed to allocate spill file");
    }
  }
}

TEST(SortRunFile, unfinished_writers_and_held_run_lists_remove_their_files) {
  TempDir dir("sort-run");
  {
    auto w = SortRunWriter::create(dir.path);
    ASSERT_TRUE(w.has_value());
    // The file is already on disk while being written. As finish is not called, leaving the scope
    // must remove it.
    ASSERT_TRUE(w->append(1, {}, Bytes(20000, 7)).has_value());
    EXPECT_EQ(file_count(dir.path), 1u);
  }
  EXPECT_EQ(file_count(dir.path), 0u);
  {
    // These runs are finished, so their writers no longer remove them; the list does when it is
    // destroyed.
    SortRunFiles runs;
    runs.add(write_run(dir.path, {{1, {}, {}}}));
    runs.add(write_run(dir.path, {{2, {}, {}}}));
    EXPECT_EQ(file_count(dir.path), 2u);
  }
  EXPECT_EQ(file_count(dir.path), 0u);
}

// Run names come from one process-wide counter: writers on several threads, in one directory,
// at one fixed clock reading, never take the same name.
TEST(SortRunFile, concurrent_writers_never_share_a_name) {
  TempDir dir("sort-run");
  const NanosNowFn fixed = [] { return uint64_t{7}; };
  std::vector<std::vector<fs::path>> paths(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < paths.size(); ++t) {
    // The index t is captured by value because the loop variable changes while threads run. Each
    // thread appends to its own list, all created beforehand, so no lock is needed. On failure a
    // thread just returns, and the missing paths show up in the count of 4 * 50 = 200.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto w = SortRunWriter::create(dir.path, fixed);
        if (!w || !w->finish()) return;
        paths[t].push_back(w->path());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<fs::path> names;
  for (const auto& list : paths) names.insert(list.begin(), list.end());
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(file_count(dir.path), 200u);
}

// Heads are the key byte; equal keys come out by run number, then row word.
TEST(RunMerge, merges_by_key_then_run_then_row_word_and_removes_runs) {
  TempDir dir("sort-run");
  std::vector<fs::path> paths = {
      write_run(dir.path, {{5, {1}, {}}, {6, {1}, {}}, {9, {3}, {}}}),
      write_run(dir.path, {}),
      write_run(dir.path, {{1, {0}, {}}, {2, {1}, {}}, {3, {1}, {}}}),
      write_run(dir.path, {{4, {1}, {}}}),
  };
  struct Head {
    uint8_t key;
    uint64_t word;
  };
  // The first callback turns a record into the head kept for its run, the second compares heads by
  // key alone. Equal keys are ordered by the merge itself.
  auto merge = RunMerge<Head>::open(
      paths,
      [](SortRunRecord& r, Head& h) -> Result<void, CoreError> {
        h = Head{r.key[0], r.row_word};
        return {};
      },
      [](const Head& a, const Head& b) { return int(a.key) - int(b.key); });
  ASSERT_TRUE(merge.has_value());
  std::vector<uint64_t> words;
  while (const Head* h = merge->top()) {
    words.push_back(h->word);
    ASSERT_TRUE(merge->pop().has_value());
  }
  // Key 1 occurs in runs 0, 2 and 3. Run 0 gives 5 and 6 before run 2 gives 2 and 3, so the run
  // number outranks the row word. The empty run 1 contributes nothing.
  EXPECT_EQ(words, (std::vector<uint64_t>{1, 5, 6, 2, 3, 4, 9}));
  EXPECT_EQ(file_count(dir.path), 4u) << "exhausted runs stay until the merge goes";
  *merge = std::move(*RunMerge<Head>::open({}, {}, {}));
  // Assigning an empty merge over the old one releases its runs, including the file of the empty
  // run.
  EXPECT_EQ(file_count(dir.path), 0u);
}

TEST(RunMerge, a_failed_open_removes_every_run_of_the_list) {
  TempDir dir("sort-run");
  const fs::path cut = dir / "cut.bin";
  ASSERT_TRUE(write_file_atomic(cut, testutil::hex("01")).has_value());
  struct Case {
    fs::path middle;
    const char* message_start;
  };
  // The bad run stands between two good ones, so the removal must cover runs already opened and
  // those not yet reached. The first case also deletes cut.bin, leaving the directory empty for
  // the second.
  for (const Case& c : {Case{cut, "sort spill: truncated run file"},
                        Case{dir / "missing.bin", "sort spill: No such file"}}) {
    std::vector<fs::path> paths = {write_run(dir.path, {{1, {0}, {}}}), c.middle,
                                   write_run(dir.path, {{2, {0}, {}}})};
    auto merge = RunMerge<int>::open(
        paths, [](SortRunRecord&, int&) -> Result<void, CoreError> { return {}; },
        [](const int&, const int&) { return 0; });
    ASSERT_FALSE(merge.has_value());
    // Only the start of the message is compared, since the rest of the system's text may vary.
    EXPECT_EQ(message_of(merge.error()).rfind(c.message_start, 0), 0u) << message_of(merge.error());
    EXPECT_EQ(file_count(dir.path), 0u);
  }
}

}  // namespace sort_run_file_test
}  // namespace morvel::spill
