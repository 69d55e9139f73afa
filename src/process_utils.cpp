#include "process_utils.hpp"

namespace orvane::process_utils {

runtime::ChildSpec async_command_for_script(std::string program) {
  runtime::ChildSpec spec;
  spec.program = std::move(program);
  spec.kill_on_drop = false;
  return spec;
}

}  // namespace orvane::process_utils
