// The C boundary: every failure becomes an error record, whatever was thrown, and an exhausted
// heap is reported instead of ending the process.

#include "parser/c_boundary.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace morvel::parser::test {
namespace {

std::string errorText(const ParserResult& r) {
  return r.is_error && r.error_msg ? std::string(r.error_msg, r.error_len) : "<no error>";
}

TEST(CBoundary, every_exception_becomes_an_error_record) {
  const std::string prefix = kInternalDefectPrefix;
  struct Case {
    void (*thrower)();
    std::string expected;
  } cases[] = {
      {[] { throw ParseError("p"); }, "p"},
      {[] { throw ValueError("v"); }, "v"},
      {[] { throw IOError("io"); }, "io"},
      {[] { throw InternalFault("f"); }, prefix + "f"},
      {[] { throw std::runtime_error("odd"); }, prefix + "odd"},
      {[] { throw 42; }, prefix + "unexpected exception"},
      {[] { throw std::bad_alloc(); }, prefix + "out of memory"},
  };
  for (const Case& c : cases) {
    ParserResult r = runAtBoundary([&](ParserResult&) { c.thrower(); });
    EXPECT_EQ(r.is_error, 1);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(errorText(r), c.expected);
    morvel_free_buffer(r.error_msg);  // the static out-of-memory text is ignored
  }
}

// A parse whose reply cannot be allocated returns the out-of-memory record. Run in a child
// process whose address space is capped a little above its current size.
TEST(CBoundary, exhausted_heap_is_reported_not_fatal) {
#ifdef MORVEL_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizer runtimes reserve address space beyond any cap";
#else
  std::string sql = "SELECT 1";
  while (sql.size() + 2 <= 1048576) sql += ",1";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t cap =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (48u << 20);
    rlimit limit{cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
    bool ok = r.is_error == 1 && r.data == nullptr &&
              errorText(r) == std::string(kInternalDefectPrefix) + "out of memory";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace morvel::parser::test
