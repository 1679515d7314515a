// Checks that the compact and the alternate diagnostic text of one value carry the same names
// and leaves in the same order, and that the alternate text keeps its layout rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvel::testing {

// The names and leaves of a diagnostic text in order: quoted texts whole (escapes kept), every
// other run of characters between the structural characters { } ( ) [ ] , : and blanks.
inline std::vector<std::string> debug_text_tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      flush();
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      out.emplace_back(s.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    if (std::string_view("{}()[],: \n").find(c) != std::string_view::npos) {
      flush();
      if (c != ' ' && c != '\n' && c != ',' && c != ':') out.emplace_back(1, c);
      continue;
    }
    cur.push_back(c);
  }
  flush();
  return out;
}

// Empty when the alternate text keeps its rules: no trailing blanks, no final line feed,
// indentation in steps of four; otherwise what is wrong.
inline std::string alternate_layout_problem(std::string_view alt) {
  if (!alt.empty() && alt.back() == '\n') return "final line feed";
  size_t start = 0;
  while (start <= alt.size()) {
    size_t end = alt.find('\n', start);
    if (end == std::string_view::npos) end = alt.size();
    const std::string_view line = alt.substr(start, end - start);
    if (!line.empty() && line.back() == ' ') return "trailing blank: " + std::string(line);
    const size_t indent = line.find_first_not_of(' ');
    if (indent != std::string_view::npos && indent % 4 != 0) {
      return "indentation: " + std::string(line);
    }
    start = end + 1;
  }
  return {};
}

}  // namespace morvel::testing
