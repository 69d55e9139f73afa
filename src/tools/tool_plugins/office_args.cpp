/*
 * Holds the argument side of the office tools: the JSON schemas they publish and the checks on
 * what comes in. officecli_args takes either a ready argv or a command text, which
 * parse_officecli_command splits in the manner of a shell; both ways end in
 * normalize_officecli_args, which drops a leading program name and refuses an empty command.
 * validate_office_operations checks an edit batch against the lists of commands and fields and
 * limits the nesting of "props".
 */
#include "tools/tool_plugins/office_args.hpp"

#include <algorithm>
#include <array>

#include "auth/unicode_text.hpp"
#include "tools/arguments.hpp"
#include "tools/tool_plugins/files.hpp"

namespace orvane::tools::tool_plugins {

namespace {

using nlohmann::json;

OrvaneError invalid(std::string_view code) { return OrvaneError::invalid_input(std::string(code)); }

json typed(std::string_view type) { return {{"type", type}}; }

json described(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

// With additionalProperties false, a new argument has to be added to the schema before a strict
// caller may send it.
json object_schema(json properties) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
}

// Folds A to Z alone, independent of the locale. The four-iterator form of std::equal also makes
// texts of different length unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

constexpr std::array<std::string_view, 5> kCommands{"add", "set", "remove", "move", "swap"};
// The member names an operation may have; validate_office_operations refuses an operation with any
// other.
constexpr std::array<std::string_view, 10> kFields{"command", "path", "parent", "type", "props",
                                                   "from",    "to",   "index",  "after", "before"};

}  // namespace

json office_tool_schema(std::string_view short_name) {
  if (short_name == "route") {
    auto schema = object_schema(
        {{"format", {{"type", "string"}, {"enum", {"docx", "xlsx", "pptx", "pdf"}}}},
         {"operation",
          {{"type", "string"},
           {"enum", {"create", "edit", "inspect", "render", "validate", "bulk_template", "data_transform", "ocr"}}}},
         {"itemCount", {{"type", "integer"}, {"minimum", 1}}},
         {"hasTemplate", typed("boolean")}});
    // Two strings in braces become a JSON array here, not a member, because neither of them is
    // itself a pair.
    schema["required"] = {"format", "operation"};
    return schema;
  }
  if (short_name == "officecli") {
    auto argv = described(
        "array",
        "Exact OfficeCLI argv. A non-empty array bypasses command-string parsing and is passed directly to the pinned "
        "executable. Use an empty array when strict mode requires this field but command is used. The optional "
        "leading officecli executable name is removed.");
    argv["items"] = typed("string");
    auto timeout = described("integer",
                             "Optional command timeout. Omit for the 60-second default; set a longer value for large "
                             "documents or long-lived upstream commands.");
    timeout["minimum"] = 1;
    // No "required" list: either "command" or "argv" will do, and officecli_args reports the case
    // where both are missing.
    return object_schema(
        {{"command", described("string",
                               "Complete OfficeCLI command text. Supply either command or argv; use an empty string "
                               "when strict mode requires this field but argv is used.")},
         {"argv", std::move(argv)},
         {"cwd", described("string", "Optional authorized working directory for relative paths.")},
         {"stdin",
          described("string", "Optional standard input for upstream commands such as batch or import --stdin.")},
         {"timeoutSeconds", std::move(timeout)}});
  }
  if (short_name == "inspect") {
    auto schema = object_schema(
        {{"path", typed("string")}, {"mode", {{"type", "string"}, {"enum", {"text", "outline", "stats", "issues"}}}}});
    schema["required"] = {"path"};
    return schema;
  }
  if (short_name == "batch_edit") {
    // The limits of 1 and 500 operations are repeated in validate_office_operations, so the two
    // must change together.
    auto schema = object_schema({{"inputPath", typed("string")},
                                 {"outputPath", typed("string")},
                                 {"operations",
                                  {{"type", "array"}, {"minItems", 1}, {"maxItems", 500}, {"items", typed("object")}}}});
    schema["required"] = {"inputPath", "outputPath", "operations"};
    return schema;
  }
  if (short_name == "render") {
    auto schema = object_schema({{"path", typed("string")},
                                 {"outputPath", typed("string")},
                                 {"format", {{"type", "string"}, {"enum", {"html", "svg"}}}}});
    schema["required"] = {"path", "outputPath"};
    return schema;
  }
  // Any other short name gets this schema, with a path as its one argument.
  auto schema = object_schema({{"path", typed("string")}});
  schema["required"] = {"path"};
  return schema;
}

Result<std::string> required_string(const json& arguments, std::string_view key) {
  if (auto text = non_blank_text(arguments, key)) return std::string(*text);
  return fail(OrvaneError::invalid_input("缺少 " + std::string(key)));
}

Result<std::vector<std::string>> officecli_args(const json& arguments) {
  if (arguments.is_object()) {
    auto argv = arguments.find("argv");
    // A null or empty argv counts as not given and leads on to "command". A non-empty one wins
    // over "command", and its elements are kept whole, with no quote handling.
    if (argv != arguments.end() && !argv->is_null()) {
      if (!argv->is_array()) return fail(invalid("office_runtime_argv_must_be_string_array"));
      if (!argv->empty()) {
        std::vector<std::string> args;
        for (const auto& element : *argv) {
          if (!element.is_string()) return fail(invalid("office_runtime_argv_must_be_string_array"));
          args.push_back(element.get<std::string>());
        }
        return normalize_officecli_args(std::move(args));
      }
    }
  }
  auto command = required_string(arguments, "command");
  if (!command) return fail(command.error());
  return parse_officecli_command(*command);
}

// Splits on white space outside quotes. For example officecli set "my file.docx" 'a\b' gives
// officecli, set, my file.docx and a\b, and normalizing then drops the first. No variables or
// wildcards are expanded.
Result<std::vector<std::string>> parse_officecli_command(std::string_view command) {
  enum class State { Plain, Double, Single };
  const std::string_view text = auth::trim_white_space(command);
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: "" yields an empty argument, while a run of
  // spaces yields nothing.
  bool begun = false;
  State state = State::Plain;
  std::size_t pos = 0;
  auto special = [](char c) { return c == '"' || c == '\'' || c == '\\'; };
  while (pos < text.size()) {
    const char c = text[pos];
    if (state == State::Single) {
      // Inside single quotes a backslash is an ordinary character, so the next single quote ends
      // the part.
      if (c == '\'') state = State::Plain;
      else word += c;
      ++pos;
      continue;
    }
    if (state == State::Double) {
      if (c == '"') {
        // The word goes on after the closing quote, so a"b c"d is the one word ab cd.
        state = State::Plain;
      } else if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '"' || text[pos + 1] == '\\')) {
        word += text[++pos];
      } else {
        word += c;  // a lone backslash stays; what follows is read normally
      }
      ++pos;
      continue;
    }
    if (std::size_t space = auth::white_space_at(text, pos)) {
      if (begun) words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word.
      word.clear();
      begun = false;
      pos += space;
      continue;
    }
    begun = true;
    if (c == '"') {
      state = State::Double;
    } else if (c == '\'') {
      state = State::Single;
    } else if (c == '\\') {
      // With nothing left to escape, the final backslash is kept as a character.
      if (pos + 1 >= text.size()) {
        word += '\\';
      } else if (std::size_t space = auth::white_space_at(text, pos + 1)) {
        // A white-space character may be several bytes long; all of them join the word, and the
        // step at the end of the loop accounts for the backslash.
        word.append(text.substr(pos + 1, space));
        pos += space;
      } else if (special(text[pos + 1])) {
        word += text[++pos];
      } else {
        // Before any other character the backslash stays, so C:\docs comes through unchanged.
        word += '\\';
      }
    } else {
      word += c;
    }
    ++pos;
  }
  if (state != State::Plain) return fail(invalid("office_runtime_command_unterminated_quote"));
  if (begun) words.push_back(std::move(word));
  return normalize_officecli_args(std::move(words));
}

Result<std::vector<std::string>> normalize_officecli_args(std::vector<std::string> args) {
  if (args.empty()) return fail(invalid("office_runtime_command_empty"));
  auto last = final_component(args.front());
  // Matches the last path component without regard to case: /opt/OfficeCLI.exe followed by view
  // leaves view. At most one element is removed. `last` points into the first argument, so it must
  // not be used after the erase.
  if (last && (ascii_iequals(*last, "officecli") || ascii_iequals(*last, "officecli.exe"))) args.erase(args.begin());
  // Tested again, because the program name may have been the sole word.
  if (args.empty()) return fail(invalid("office_runtime_command_empty"));
  return args;
}

// Stops at the first fault, and its codes do not tell which operation was wrong.
Result<void> validate_office_operations(const json::array_t& operations) {
  if (operations.empty() || operations.size() > 500) return fail(invalid("office_operations_count_invalid"));
  for (const auto& operation : operations) {
    if (!operation.is_object()) return fail(invalid("office_operation_must_be_object"));
    auto command = operation.find("command");
    if (command == operation.end() || !command->is_string() ||
        std::ranges::find(kCommands, command->get_ref<const std::string&>()) == kCommands.end())
      return fail(invalid("office_operation_command_invalid"));
    for (const auto& [name, value] : operation.items())
      if (std::ranges::find(kFields, name) == kFields.end()) return fail(invalid("office_operation_field_invalid"));
    auto props = operation.find("props");
    // Checked for "props" alone, counting from its own top level: 16 levels pass and 17 fail.
    if (props != operation.end() && serialized_depth(*props, 0) > 16) return fail(invalid("office_operation_too_deep"));
  }
  return {};
}

// Each non-empty object or array adds one level; scalars and empty containers add none. Starting
// from 0, {"a":{"b":1}} gives 2, {"a":[]} gives 1 and {} gives 0. It calls itself once for each
// element, so its stack use grows with the nesting.
std::uint64_t serialized_depth(const json& value, std::uint64_t depth) {
  if (!value.is_structured() || value.empty()) return depth;
  std::uint64_t deepest = depth;
  for (const auto& element : value) deepest = std::max(deepest, serialized_depth(element, depth + 1));
  return deepest;
}

}  // namespace orvane::tools::tool_plugins
