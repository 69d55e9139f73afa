/*
 * Sorts the arguments into a normal start, a self-check path or a refusal with status 2.
 */
#include "app/command_line.hpp"

#include <cctype>

namespace orvane::app::command_line {

std::variant<std::nullopt_t, std::string, Usage> parse_self_check(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != kSelfCheckOption) return std::nullopt;
  auto blank = [](const std::string& s) {
    for (char c : s)
      if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
  };
  // An empty argument counts as blank too, so front() below has a character to read.
  if (args.size() == 2 || blank(args[2]))
    return Usage{"用法: " + args[0] + " " + kSelfCheckOption + " <absolute-json-path>", 2};
  if (args.size() > 3) return Usage{std::string(kSelfCheckOption) + " 只接受一个输出路径", 2};
  if (args[2].front() != '/') return Usage{std::string(kSelfCheckOption) + " 必须使用绝对路径", 2};
  return args[2];
}

}  // namespace orvane::app::command_line
