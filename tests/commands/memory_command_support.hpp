// The memory command tests' fixture: the chat fixture with a memory core over
// its database placed in the state, and the two answers those tests check: a
// page value, or the memory fault of an operation.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "commands/chat_test_support.hpp"
#include "memory/core.hpp"

namespace orvane::testing {

class MemoryCommandTest : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    core = std::make_shared<memory::MemoryCore>(engine->pool(), engine->writer());
    harness.state.manage(core);
  }

  ipc::Json ok(const std::string& command, ipc::Json args = ipc::Json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return page_json(answer);
  }
  void refused(const std::string& command, ipc::Json args, const std::string& operation) {
    auto answer = call(command, std::move(args));
    EXPECT_EQ(fault_code(answer), "OVX-CORE-9001") << command << " " << answer.value.dump();
    EXPECT_EQ(events->last_fault()["operation"], operation) << command;
    EXPECT_EQ(events->last_fault()["source_kind"], "other");
  }

  std::shared_ptr<memory::MemoryCore> core;
};

}  // namespace orvane::testing
