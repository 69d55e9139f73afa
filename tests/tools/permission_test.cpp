/*
 * Checks the table that turns a tool's policy and the chat mode into Deny, Allow or Ask.
 */
#include <gtest/gtest.h>

#include "tools/permission.hpp"

namespace orvane::tools::permission {
namespace {

using chat::ChatPermissionMode;
using D = ToolPermissionDecision;

TEST(ToolPermissionTest, DecisionTable) {
  struct Case {
    bool enabled;
    bool requires_approval;
    ChatPermissionMode mode;
    D decision;
  };
  // The enabled flag outranks the mode: a disabled tool is denied even under FullAccess. For an
  // enabled one, FullAccess allows, AutoReview asks only if the tool requires approval, and
  // Default and Custom ask either way, so {true, false, Default} gives Ask.
  const Case cases[] = {
      {false, false, ChatPermissionMode::FullAccess, D::Deny},  {false, true, ChatPermissionMode::AutoReview, D::Deny},
      {false, false, ChatPermissionMode::Default, D::Deny},     {false, false, ChatPermissionMode::Custom, D::Deny},
      {true, true, ChatPermissionMode::FullAccess, D::Allow},   {true, true, ChatPermissionMode::AutoReview, D::Ask},
      {true, true, ChatPermissionMode::Default, D::Ask},        {true, true, ChatPermissionMode::Custom, D::Ask},
      {true, false, ChatPermissionMode::FullAccess, D::Allow},  {true, false, ChatPermissionMode::AutoReview, D::Allow},
      {true, false, ChatPermissionMode::Default, D::Ask},       {true, false, ChatPermissionMode::Custom, D::Ask},
  };
  for (const auto& c : cases) {
    // Each row runs for both categories to show that neither changes the decision.
    for (auto category : {capability::ToolCapabilityCategoryV1::Builtin, capability::ToolCapabilityCategoryV1::Mcp}) {
      ToolPermissionPolicy policy{c.enabled, c.requires_approval, category};
      EXPECT_EQ(decide_tool_permission(policy, c.mode), c.decision)
          << c.enabled << c.requires_approval << chat::as_str(c.mode);
    }
  }
  EXPECT_EQ(as_str(D::Ask), "ask");
}

}  // namespace
}  // namespace orvane::tools::permission
