// Stand-in interpreters for the Python runtime tests: /bin/sh scripts that
// answer the probe script with a chosen version, "-m pip --version" as told,
// and run Debian's /usr/bin/python3 for anything else.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace orvane::python_runtime::testing {

struct StandIn {
  std::string version = "3.12.7";
  bool pip = true;
  std::string probe_prelude;  // shell lines run before the probe answers
  std::string args_log;       // a file that gets the other calls' arguments, one a line
};

inline std::string stand_in_script(const StandIn& s) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"-c\" ] && [ \"$2\" != \"${2#import json,sys}\" ]; then\n" +
         s.probe_prelude +
         "\n  printf '{\"executable\": \"%s\", \"version\": \"" + s.version +
         "\"}\\n' \"$0\"\n  exit 0\nfi\n"
         "if [ \"$1\" = \"-m\" ] && [ \"$2\" = \"pip\" ]; then\n  " +
         (s.pip ? std::string("echo 'pip 24.0'; exit 0") : std::string("exit 1")) +
         "\nfi\n" +
         (s.args_log.empty() ? std::string() : "printf '%s\\n' \"$@\" >> '" + s.args_log + "'\n") +
         "exec /usr/bin/python3 \"$@\"\n";
}

inline void write_executable(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace orvane::python_runtime::testing
