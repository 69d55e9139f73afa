// The members a capability descriptor and an executable node share, from
// "capabilityId" to "runtime", written and read in one place. Both records
// keep these members in this order; what comes before and after differs.
#pragma once

#include "tools/capability/descriptor.hpp"
#include "tools/capability/record_io.hpp"

namespace orvane::tools::capability {

template <typename Record>
void append_shared_members(MemberWriter& w, const Record& r) {
  w.string("capabilityId", r.capability_id);
  w.string("runtimeToolId", r.runtime_tool_id);
  w.string("capabilityVersion", r.capability_version);
  w.string("llmAlias", r.llm_alias);
  w.string("title", r.title);
  w.string("description", r.description);
  if (r.prompt_snippet) w.string("promptSnippet", *r.prompt_snippet);
  if (!r.prompt_guidelines.empty()) append_list(w.key("promptGuidelines"), r.prompt_guidelines);
  if (!r.direct_intent_examples.empty()) append_list(w.key("directIntentExamples"), r.direct_intent_examples);
  append_json(w.key("source"), r.source);
  append_json(w.key("runtime"), r.runtime);
}

template <typename Record>
void read_shared_members(util::FieldReader& in, Record& r) {
  in.required("capabilityId", r.capability_id);
  in.required("runtimeToolId", r.runtime_tool_id);
  in.required("capabilityVersion", r.capability_version);
  in.required("llmAlias", r.llm_alias);
  in.required("title", r.title);
  in.required("description", r.description);
  in.optional("promptSnippet", r.prompt_snippet);
  std::optional<std::vector<std::string>> guidelines;
  in.optional("promptGuidelines", guidelines);
  r.prompt_guidelines = guidelines.value_or(std::vector<std::string>{});
  in.list("directIntentExamples", r.direct_intent_examples);
  in.record("source", r.source);
  in.record("runtime", r.runtime);
}

}  // namespace orvane::tools::capability
