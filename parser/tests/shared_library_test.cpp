// The stand-alone shared library: no C++ runtime dependency and only the five entry points
// exported. Runs readelf and nm on the built library.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "parser/morvel_sql_parser.h"

namespace morvel::parser::test {
namespace {

// Only what the command prints on its standard output is returned, so callers append 2>&1 to get a
// tool's error text into their failure messages. The exit status is dropped, and a pipe that
// cannot be opened gives an empty string. In a sanitized build the callers are compiled out, hence
// the attribute.
[[maybe_unused]] std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

TEST(SharedLibrary, needs_only_the_c_runtime_and_exports_five_functions) {
#ifdef MORVEL_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizer builds link their runtimes into the library";
#else
  const std::string lib = MORVEL_SQL_PARSER_SO;
  std::string dynamic = run("readelf -d '" + lib + "' 2>&1");
  // Without this stop, a missing readelf or an unreadable library would give no matching lines,
  // and the loop below would pass without checking anything.
  ASSERT_NE(dynamic.find("NEEDED"), std::string::npos) << dynamic;
  std::istringstream lines(dynamic);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    EXPECT_EQ(line.find("libstdc++"), std::string::npos) << line;
    EXPECT_EQ(line.find("libgcc"), std::string::npos) << line;
    // The opening bracket ties the match to the start of the name: "[libc.so.6]" passes, while
    // "[libc++.so.1]" does not.
    bool allowed = line.find("[libc.so") != std::string::npos ||
                   line.find("[libm.so") != std::string::npos ||
                   line.find("[ld-linux") != std::string::npos;
    EXPECT_TRUE(allowed) << line;
  }

  std::string symbols = run("nm -D --defined-only '" + lib + "' 2>&1");
  std::set<std::string> names;
  std::istringstream syms(symbols);
  for (std::string line; std::getline(syms, line);) {
    std::istringstream fields(line);
    std::string addr, type, name;
    // Each defined symbol is printed as address, type and name, so the third field is the name.
    // Shorter lines leave it empty and are skipped.
    fields >> addr >> type >> name;
    if (!name.empty()) names.insert(name);
  }
  // Comparing whole sets catches a lost entry point as well as an extra export.
  EXPECT_EQ(names,
            (std::set<std::string>{"morvel_free_buffer", "morvel_parse_promql", "morvel_parse_sql",
                                   "morvel_parser_init", "morvel_parser_version"}))
      << symbols;
#endif
}

// The library works on its own: its statically linked runtime throws and catches inside it.
TEST(SharedLibrary, loads_and_parses_through_dlopen) {
  // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load and
  // not a later call.
  void* handle = dlopen(MORVEL_SQL_PARSER_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Parse = ParserResult (*)(const char*, int32_t);
  using Free = void (*)(void*);
  using Version = const char* (*)();
  auto parse = reinterpret_cast<Parse>(dlsym(handle, "morvel_parse_sql"));
  auto release = reinterpret_cast<Free>(dlsym(handle, "morvel_free_buffer"));
  auto version = reinterpret_cast<Version>(dlsym(handle, "morvel_parser_version"));
  ASSERT_TRUE(parse && release && version);
  EXPECT_STREQ(version(), "0.25.0");
  ParserResult ok = parse("SELECT 1", 8);
  EXPECT_EQ(ok.is_error, 0);
  EXPECT_GT(ok.data_len, 0);
  release(ok.data);
  // The text is 8 bytes long, so the end of input is reported at column 9, one past the last byte.
  ParserResult bad = parse("SELECT (", 8);
  ASSERT_EQ(bad.is_error, 1);
  EXPECT_STREQ(bad.error_msg,
               "Parse error at line 1, col 9: unexpected token in expression (got tkEof '')");
  // The release function lives inside the library, so it has to run before dlclose.
  release(bad.error_msg);
  dlclose(handle);
}

}  // namespace
}  // namespace morvel::parser::test
