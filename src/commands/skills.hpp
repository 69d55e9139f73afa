// The skill commands of the page: the library (list, create, import,
// uninstall), the review of a profile's candidates, and the official catalog
// with its installer. Each reads its arguments, resolves the skill scope or
// the installed-skills folder and calls the skill library; the library,
// catalog and installer commands answer a failure with its text, the
// uninstall and review commands with the fault "OVX-CORE-9001" of their
// operation.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"
#include "skills/authoring.hpp"
#include "skills/official_catalog.hpp"
#include "skills/roots.hpp"

namespace orvane::commands::skills {

// The skill scope and the library routines live with the skill library,
// where start-up, the agent's skill tools and the memory backup reach them.
using orvane::skills::active_skill_tool_context;
using orvane::skills::bundled_office_skill_paths;
using orvane::skills::bundled_office_skills_root;
using orvane::skills::copy_skill_dir;
using orvane::skills::create_skill_impl;
using orvane::skills::find_official_skill;
using orvane::skills::has_matching_official_provenance;
using orvane::skills::import_skill_from_path_impl;
using orvane::skills::install_official_skill_archive;
using orvane::skills::normalize_optional_text;
using orvane::skills::official_skill_catalog;
using orvane::skills::official_skill_source;
using orvane::skills::sanitize_skill_folder_name;
using orvane::skills::scope_hash;
using orvane::skills::scoped_skill_tool_context;
using orvane::skills::skill_dirs;

std::span<const ipc::CommandEntry> entries();

// The message wrapped as Other: code "OVX-CORE-9001", source kind "other";
// the text itself goes to the diagnostics log only.
contracts::desktop_fault::ClientFaultV1 skill_command_fault(std::string message, std::string_view operation);

}  // namespace orvane::commands::skills
