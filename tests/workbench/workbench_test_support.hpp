// The workbench tests' fixture: the real dispatcher over a storage engine on
// a real database file, with direct SQL to seed rows the way the other
// subsystems would write them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/storage_dispatch.hpp"

namespace orvane::testing {

class WorkbenchTest : public StorageDispatchTest {
 protected:
  // The answer of a call that must succeed, as the page reads it.
  ipc::Json ok(const std::string& command, ipc::Json args = ipc::Json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return ipc::Json::parse(answer.value.dump());
  }
  // The plain error text of a call that must fail.
  std::string error_text(const std::string& command, ipc::Json args = ipc::Json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << " succeeded";
    EXPECT_TRUE(answer.value.is_string()) << answer.value.dump();
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }
  // A call the argument reader refuses before the command runs (a fault record).
  void expect_refused(const std::string& command, ipc::Json args) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.is_object()) << answer.value.dump();
    EXPECT_EQ(answer.value.value("code", ""), "OVX-FILE-4003") << answer.value.dump();
  }
  // The answer's keys in the order the page receives them.
  static std::vector<std::string> keys_of(const ipc::AnswerJson& value) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    return keys;
  }
  ipc::AnswerJson ordered(const std::string& command, ipc::Json args = ipc::Json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }

  // The audit details of one action, oldest first.
  std::vector<std::string> audits(const std::string& action) {
    return column("SELECT detail FROM audit_log WHERE action = '" + action + "' ORDER BY rowid");
  }
};

}  // namespace orvane::testing
