// The copy path policy and COPY's output files: refusals and their texts, allowed directories
// by whole components, links swapped in after the check, the temporary file's name, lock and
// sweep, and what a failed export leaves.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/test_support.h"
#include "sql/executor/bulk/copy_output.h"
#include "sql/executor/bulk/copy_path_policy.h"

namespace morvel::sql {
namespace {

namespace fs = std::filesystem;

// Reads the whole file without newline translation. A file that can't be opened gives an empty
// string, the same as an empty file.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives "ok" or the refusal's full text, so that one table can hold both outcomes.
std::string input_check(const std::string& path, const CopyPathPolicy& policy) {
  auto r = check_copy_input_path(path, policy);
  return r ? "ok" : r.error().message();
}

std::string output_check(const std::string& path, const CopyPathPolicy& policy) {
  auto r = check_copy_output_path(path, policy);
  return r ? "ok" : r.error().message();
}

TEST(CopyPathPolicy, input_and_output_checks) {
  testutil::TempDir dir("policy");
  // One name is the beginning of the other on purpose: a plain string prefix test would take files
  // under "database" as lying under "data".
  const fs::path data = dir / "data", database = dir / "database";
  fs::create_directories(data);
  fs::create_directories(database);
  std::ofstream(data / "a.csv") << "1\n";
  std::ofstream(database / "a.csv") << "1\n";
  // Three kinds of link: to a file, to a directory, and to a target that does not exist. A link as
  // the last component is refused when it names a file, while a directory link earlier in the path
  // is accepted.
  fs::create_symlink(data / "a.csv", dir / "link.csv");
  fs::create_directory_symlink(data, dir / "datalink");
  fs::create_symlink(dir / "gone", dir / "dangling.csv");
  const CopyPathPolicy any;
  CopyPathPolicy only_data;
  // The list holds "data" alone, so the copy of a.csv under "database" exists but lies outside it.
  only_data.allowed_directories = std::vector<std::string>{data.string()};
  const std::string d = data.string(), db = database.string(), root = dir.path.string();
  // Each row gives a path, a policy and the text expected from each check. An input must exist and
  // be a regular file; an output may be new, but its directory must exist. Under the list, "data"
  // itself is refused as an output while data/new.csv passes. The input refusal names the allowed
  // directories and the output refusal does not.
  struct Case {
    std::string path;
    const CopyPathPolicy* policy;
    std::string input, output;
  } cases[] = {
      {d + "/a.csv", &any, "ok", "ok"},
      {d, &any, "path validation failed for '" + d + "': path is not a regular file", "ok"},
      {root + "/missing.csv", &any, "file not found: " + root + "/missing.csv", "ok"},
      {root + "/link.csv", &any,
       "path validation failed for '" + root + "/link.csv': symbolic links not allowed",
       "path validation failed for '" + root + "/link.csv': symbolic links not allowed"},
      {root + "/datalink/a.csv", &any, "ok", "ok"},
      {root + "/dangling.csv", &any, "file not found: " + root + "/dangling.csv", "ok"},
      {root + "/nodir/x.csv", &any, "file not found: " + root + "/nodir/x.csv",
       "path validation failed for '" + root +
           "/nodir/x.csv': No such file or directory (os error 2)"},
      {d + "/a.csv", &only_data, "ok", "ok"},
      {d, &only_data, "path validation failed for '" + d + "': path is not a regular file",
       "path validation failed for '" + d + "': path not in allowed directories"},
      {d + "/new.csv", &only_data, "file not found: " + d + "/new.csv", "ok"},
      {db + "/a.csv", &only_data,
       "path validation failed for '" + db + "/a.csv': path not in allowed directories: [\"" + d +
           "\"]",
       "path validation failed for '" + db + "/a.csv': path not in allowed directories"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_check(c.path, *c.policy), c.input) << c.path;
    EXPECT_EQ(output_check(c.path, *c.policy), c.output) << c.path;
  }
  // A bare name is checked against the current directory.
  EXPECT_EQ(output_check("bare.csv", any), "ok");
  // A directory counts as within itself, and a trailing slash on it makes no difference. The
  // comparison is by whole components, so /a/database is not within /a/data.
  EXPECT_TRUE(path_within("/a/data", "/a/data"));
  EXPECT_TRUE(path_within("/a/data/x", "/a/data/"));
  EXPECT_FALSE(path_within("/a/database/x", "/a/data"));
  // Entries are separated by colons, and the empty one between the two colons is dropped.
  const CopyPathPolicy env = CopyPathPolicy::from_allowed_dirs("/x::/y");
  ASSERT_TRUE(env.allowed_directories);
  EXPECT_EQ(*env.allowed_directories, (std::vector<std::string>{"/x", "/y"}));
  // Null gives no list at all, which is a different state from a list without entries.
  EXPECT_FALSE(CopyPathPolicy::from_allowed_dirs(nullptr).allowed_directories);
}

// A thread swaps the checked file for a link to a secret and back; the open never reads the
// secret: either the file or a refusal.
TEST(CopyPathPolicy, link_swapped_in_after_the_check_is_never_followed) {
  testutil::TempDir dir("race");
  const fs::path target = dir / "in.csv", secret = dir / "secret", spare = dir / "spare";
  std::ofstream(secret) << "secret";
  std::ofstream(spare) << "public";
  fs::copy_file(spare, target);
  // Atomic because the main thread sets it while the swapper reads it.
  std::atomic<bool> stop{false};
  // The thread uses this test's locals by reference, so it has to be joined before they go out of
  // scope.
  std::thread swapper([&] {
    const fs::path link = dir / "swap.lnk", plain = dir / "swap.txt";
    std::error_code ec;
    // Each replacement is prepared under another name and renamed over the target. A rename within
    // one directory is atomic, so an open finds either the link or the complete file, not a gap or
    // a half-written copy. Errors go to `ec`, since an exception leaving the thread would end the
    // whole process.
    while (!stop) {
      fs::create_symlink(secret, link, ec);
      fs::rename(link, target, ec);
      fs::copy_file(spare, plain, fs::copy_options::overwrite_existing, ec);
      fs::rename(plain, target, ec);
    }
  });
  const CopyPathPolicy policy;
  // One read is enough, as both contents are six bytes and the buffer holds 16. A failed read
  // gives an empty string, which the comparison with "public" catches.
  auto read_all = [&](const FileHandle& file) {
    char buf[16] = {};
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    return std::string(buf, n > 0 ? n : 0);
  };
  for (int i = 0; i < 3000; ++i) {
    auto file = open_copy_input(target.string(), policy, "CSV");
    // A refusal is a valid outcome of the race; just the content of files that did open is
    // checked.
    if (file) {
      ASSERT_EQ(read_all(*file), "public");
    }
  }
  // The flag must be set before the join, or the swapper would loop on and the join would not
  // return.
  stop = true;
  swapper.join();
  // Whether any open in the race won depends on the scheduler; once the file stays plain it opens.
  fs::remove(target);  // a link itself, not what it names
  // Without an overwrite option copy_file fails on an existing target, so the removal has to come
  // first.
  fs::copy_file(spare, target);
  // The loop would also pass if every open were refused; this open shows that a plain file is
  // accepted.
  auto file = open_copy_input(target.string(), policy, "CSV");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(read_all(*file), "public");
}

TEST(CopyOutput, publish_replaces_target_and_failure_keeps_it) {
  testutil::TempDir dir("output");
  const fs::path target = dir / "t.csv";
  std::ofstream(target) << "old";
  const CopyPathPolicy policy;
  {
    auto out = TemporaryCopyOutput::open(target.string(), policy);
    ASSERT_TRUE(out) << out.error().message();
    // The name holds the target's file name, the process number and a slot, here 0 as no other
    // export is running. It is a bare name, joined with the target's directory in the next check.
    EXPECT_EQ(out->temporary_name(), temporary_copy_name("t.csv", ::getpid(), 0));
    EXPECT_TRUE(fs::exists(dir / out->temporary_name()));
    ASSERT_TRUE(out->write("new"));
    // Dropped unpublished: the temporary goes, the target stays.
  }
  EXPECT_EQ(file_text(target), "old");
  // A single entry means that just the target is left, with no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  auto out = TemporaryCopyOutput::open(target.string(), policy);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write("new"));
  ASSERT_TRUE(out->publish());
  EXPECT_EQ(file_text(target), "new");
  // `out` is still alive here, so the temporary is gone because of publish() and not because of
  // the destructor.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  EXPECT_EQ(temporary_copy_name("t.csv", 4242, 0), ".t.csv.morvel-copy-4242-0.tmp");
}

TEST(CopyOutput, leftovers_and_held_names) {
  testutil::TempDir dir("sweep");
  const fs::path target = dir / "t.csv";
  const CopyPathPolicy policy;
  // Unlocked leftovers of this target go; others stay.
  for (const char* name :
       {".t.csv.morvel-copy-1-3.tmp", ".t.csv.morvel-copy-+7-15.tmp", ".t.csv.morvel-copy-1-16.tmp",
        ".u.csv.morvel-copy-1-0.tmp", ".t.csv.morvel-copy-x-1.tmp"}) {
    // The stream closes at once, so no lock is held on these files. Slots run from 0 to 15, which
    // puts 16 outside the sweep; "+7" is still read as a process number, but "x" is not.
    std::ofstream(dir / name) << "x";
  }
  {
    // Opening an output does the sweep. The scope then drops it unpublished, so its own temporary
    // is not in the listing below.
    auto out = TemporaryCopyOutput::open(target.string(), policy);
    ASSERT_TRUE(out);
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".t.csv.morvel-copy-1-16.tmp", ".t.csv.morvel-copy-x-1.tmp",
                                      ".u.csv.morvel-copy-1-0.tmp"}));
  // Sixteen running exports of this process hold every name.
  std::vector<TemporaryCopyOutput> held;
  for (int i = 0; i < 16; ++i) {
    auto out = TemporaryCopyOutput::open(target.string(), policy);
    ASSERT_TRUE(out) << i;
    // The outputs are moved into the vector and again when it grows; each must keep its name
    // through these moves, or a slot would come free early.
    held.push_back(std::move(*out));
  }
  // The seventeenth export finds slots 0 to 15 taken by live outputs and must fail rather than
  // take one over.
  auto more = TemporaryCopyOutput::open(target.string(), policy);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), "bulk load error: could not allocate a temporary COPY output");
  // Destroying the outputs frees their names, so the next open succeeds again.
  held.clear();
  EXPECT_TRUE(TemporaryCopyOutput::open(target.string(), policy));
  // A path without a file name.
  fs::create_directory(dir / "out");
  // The last component is "..", which names a directory and gives no file name to build the
  // temporary's name from.
  auto bad = TemporaryCopyOutput::open((dir / "out/..").string(), policy);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path validation failed for '" + (dir / "out/..").string() +
                                       "': output path must contain a file name");
}

}  // namespace
}  // namespace morvel::sql
