/*
 * Answers the page's skill commands: listing, creating, importing and uninstalling skills,
 * deciding on candidates, and listing or installing official ones. A handler typically reads its
 * arguments, finds its folder or profile scope, hands file-system work to the blocking pool and
 * turns the outcome into an answer. Listing, creation and the candidate commands go through
 * profile_scope, which needs the config and storage services; import, uninstall and the catalog
 * commands need only the installed-skills folder. The candidate commands share review, which runs
 * recovery before the requested step. Handlers take their Invocation by value, so it stays alive
 * in the coroutine frame across suspensions.
 */
#include "commands/skills.hpp"

#include <array>
#include <type_traits>

#include "commands/command_names.hpp"
#include "commands/memory.hpp"
#include "config/config_service.hpp"
#include "ipc/fault_answer.hpp"
#include "runtime/blocking.hpp"
#include "skills/official_installer.hpp"
#include "skills/procedural/decisions.hpp"
#include "skills/procedural/proposal.hpp"
#include "skills/procedural/recovery.hpp"
#include "skills/uninstall.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::skills {

namespace {

using orvane::skills::SkillSummary;
using orvane::skills::procedural::Outcome;
using orvane::skills::procedural::SkillCandidate;
using orvane::skills::procedural::SkillCandidateStatus;
using orvane::skills::procedural::SkillToolContext;
namespace fs = std::filesystem;
namespace library = orvane::skills;
namespace procedural = orvane::skills::procedural;

// The page gets only the name and description; other members of a summary stay in the back end.
AnswerJson summary_json(const SkillSummary& summary) {
  return AnswerJson{{"name", summary.name}, {"description", summary.description}};
}

// Shared by create, import and the official installer: a failure is rejected with its bare text, a
// success is answered with the summary of the affected skill.
Answer text_answer(const Outcome<SkillSummary>& outcome) {
  if (!outcome) return Answer::reject(outcome.error());
  return Answer::resolve(summary_json(*outcome));
}

// The counterpart of text_answer's failure path for uninstall and the review commands: the text is
// wrapped in a fault that carries the operation name.
Answer fault(std::string message, std::string_view operation) {
  return ipc::fault_answer(skill_command_fault(std::move(message), operation));
}

// File-system work of the library runs on the blocking pool. Each call is
// named before it is awaited: g++ 12 destroys temporaries inside a co_await
// twice.
template <typename F>
runtime::Task<std::invoke_result_t<F&>> on_blocking(const Invocation& inv, F work) {
  // This is a plain function, not a coroutine: `work` is moved straight into the runtime's task,
  // and `inv` is used only during the call. Callers capture by value, because the work runs on
  // another thread.
  return runtime::on_blocking(inv.runtime(), std::move(work));
}

// The scope of the profile commands: the services first, then the scope.
struct Scope {
  std::optional<Answer> refused;  // a missing service, answered by the shell
  // Starts as a failure with empty text, so a scope that was refused early never looks usable.
  // Callers must test `refused` first; otherwise a missing service would be reported as this empty
  // error.
  Outcome<SkillToolContext> context = std::unexpected(std::string());
};

// Takes `inv` by reference across a suspension, so the caller must keep its Invocation alive until
// the task ends; the callers here await it at once and move `inv` on only afterwards, if at all.
runtime::Task<Scope> profile_scope(const Invocation& inv) {
  Scope scope;
  auto config = inv.service<config::ConfigService>("config");
  if (!config) {
    scope.refused = config.error();
    co_return scope;
  }
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) {
    scope.refused = storage.error();
    co_return scope;
  }
  // Both services are present here, so `refused` stays empty and success or failure is carried by
  // `context` alone.
  scope.context = co_await active_skill_tool_context(inv.app(), **config, **storage);
  co_return scope;
}

runtime::Task<Answer> skill_list(Invocation inv) {
  auto scope = co_await profile_scope(inv);
  if (scope.refused) co_return std::move(*scope.refused);
  if (!scope.context) co_return Answer::reject(scope.context.error());
  // The roots are copied into the closure, so the job does not depend on `scope`.
  auto listed_work = on_blocking(inv, [roots = scope.context->skill_roots] {
    return library::list_skill_summaries(roots);
  });
  auto listed = co_await std::move(listed_work);
  // Starting from an explicit array makes an empty library answer [] and not null.
  AnswerJson out = AnswerJson::array();
  for (const auto& summary : listed) out.push_back(summary_json(summary));
  co_return Answer::resolve(std::move(out));
}

// The common end of both creation commands. It takes its strings by value because they must
// outlive the wait for the scope before they are moved into the pool job.
runtime::Task<Answer> create(Invocation inv, std::string name, std::string description, std::string instructions) {
  auto scope = co_await profile_scope(inv);
  if (scope.refused) co_return std::move(*scope.refused);
  if (!scope.context) co_return Answer::reject(scope.context.error());
  auto created_work = on_blocking(inv, [root = scope.context->managed_skills_dir, name = std::move(name),
                                            description = std::move(description),
                                            instructions = std::move(instructions)] {
    return create_skill_impl(root, name, description, instructions);
  });
  auto created = co_await std::move(created_work);
  co_return text_answer(created);
}

// Creates a skill from a name alone: a missing description becomes an empty string, and the
// instructions are always empty. The arguments are read before `inv` is moved into create.
runtime::Task<Answer> skill_create_template(Invocation inv) {
  auto a = inv.args<std::string, std::optional<std::string>>("name", "description");
  if (!a) co_return std::move(a.error());
  auto& [name, description] = *a;
  auto created = create(std::move(inv), std::move(name), description.value_or(""), "");
  co_return co_await std::move(created);
}

// Differs from the template command in that all three strings are required; the text is passed on
// as given and nothing is generated here.
runtime::Task<Answer> skill_generate_from_description(Invocation inv) {
  auto a = inv.args<std::string, std::string, std::string>("name", "description", "instructions");
  if (!a) co_return std::move(a.error());
  auto& [name, description, instructions] = *a;
  auto created = create(std::move(inv), std::move(name), std::move(description), std::move(instructions));
  co_return co_await std::move(created);
}

// The argument is read as a PagePath, and its text becomes the source path. The target is the
// installed-skills folder, so no profile scope is needed and a missing service cannot refuse this
// command.
runtime::Task<Answer> skill_import_from_path(Invocation inv) {
  auto source = inv.arg<ipc::PagePath>("sourcePath");
  if (!source) co_return source.error();
  auto root = library::installed_skills_dir(inv.app());
  if (!root) co_return Answer::reject(root.error());
  auto imported_work = on_blocking(inv, [source = fs::path(source->text), root = *root] {
    return import_skill_from_path_impl(source, root);
  });
  auto imported = co_await std::move(imported_work);
  co_return text_answer(imported);
}

// An unreadable argument is answered as it is; only a failure to find the folder or to remove the
// skill becomes a fault of `op`.
runtime::Task<Answer> skill_uninstall(Invocation inv) {
  constexpr std::string_view op = "skill.uninstall";
  auto id = inv.arg<std::string>("skillId");
  if (!id) co_return id.error();
  auto root = library::installed_skills_dir(inv.app());
  if (!root) co_return fault(root.error(), op);
  auto removed_work = on_blocking(inv, [root = *root, id = *id] { return library::uninstall_skill(root, id); });
  auto removed = co_await std::move(removed_work);
  if (!removed) co_return fault(removed.error(), op);
  // The answer describes the skill that was removed, taken from the library's result and not read
  // again from disk.
  co_return Answer::resolve(summary_json(*removed));
}

// "status": a status name or {"<name>": null}; absent or null for all.
std::expected<std::optional<SkillCandidateStatus>, Answer> read_status(const Invocation& inv) {
  auto given = inv.opt_arg<ipc::Json>("status");
  if (!given) return std::unexpected(given.error());
  // An empty optional inside a successful result means "no filter"; it is not an error. The caller
  // therefore unwraps twice: the outer level says whether the argument was readable, the inner one
  // whether a status was given.
  if (!*given) return std::nullopt;
  auto status = procedural::status_from_json(**given);
  if (!status) return std::unexpected(inv.unreadable("status", status.error().detail()));
  return *status;
}

// Lets review serve both kinds of procedure: a decision yields one candidate and is answered as an
// object, a listing yields a range and is answered as an array. The choice is made at compile
// time, since a single candidate could not be iterated.
template <typename Result>
AnswerJson result_json(const Result& result) {
  if constexpr (std::is_same_v<Result, SkillCandidate>) {
    return procedural::to_json(result);
  } else {
    AnswerJson out = AnswerJson::array();
    for (const auto& candidate : result) out.push_back(procedural::to_json(candidate));
    return out;
  }
}

// The review commands: the scope, recovery of interrupted decisions, then
// the procedure; every failure is the fault of `operation`.
template <typename F>
runtime::Task<Answer> review(Invocation inv, std::string_view operation, F procedure) {
  // `operation` is a string_view kept across suspensions, so it must refer to text that outlives
  // the task; the callers pass string literals.
  auto scope = co_await profile_scope(inv);
  // A missing service keeps the shell's own answer and is not wrapped as a fault of the operation.
  if (scope.refused) co_return std::move(*scope.refused);
  if (!scope.context) co_return fault(scope.context.error(), operation);
  // Recovery and the procedure run in one pool job, so the coroutine does not resume between them.
  // The context is copied because the job runs on another thread.
  auto done_work = on_blocking(inv, [context = *scope.context, procedure = std::move(procedure)] {
    using R = std::invoke_result_t<F, const SkillToolContext&>;
    // Recovery precedes every review command, even a plain listing. If it fails, the procedure is
    // not run, so no decision is made on a state that could not be recovered.
    if (auto recovered = procedural::recover_skill_review_state(context); !recovered)
      return R(std::unexpected(recovered.error()));
    return procedure(context);
  });
  auto done = co_await std::move(done_work);
  if (!done) co_return fault(done.error(), operation);
  co_return Answer::resolve(result_json(*done));
}

// The filter is parsed before the scope is resolved, so an unreadable status is answered without
// looking up the services or running recovery.
runtime::Task<Answer> skill_candidate_list(Invocation inv) {
  auto status = read_status(inv);
  if (!status) co_return status.error();
  auto listed = review(std::move(inv), "skill.candidate.list", [status = *status](const SkillToolContext& c) {
    return procedural::list_skill_candidates(c, status);
  });
  co_return co_await std::move(listed);
}

using Decision = Outcome<SkillCandidate> (*)(const SkillToolContext&, std::string_view);

// Approve, reject and revert differ only in the function pointer and the operation name. The
// closure owns the id, so the string_view handed to `decision` stays valid for the whole call.
runtime::Task<Answer> decide(Invocation inv, std::string_view operation, Decision decision) {
  auto id = inv.arg<std::string>("candidateId");
  if (!id) co_return id.error();
  auto decided = review(std::move(inv), operation, [id = *id, decision](const SkillToolContext& c) {
    return decision(c, id);
  });
  co_return co_await std::move(decided);
}

runtime::Task<Answer> skill_candidate_approve(Invocation inv) {
  co_return co_await decide(std::move(inv), "skill.candidate.approve", &procedural::approve_skill_candidate);
}
runtime::Task<Answer> skill_candidate_reject(Invocation inv) {
  co_return co_await decide(std::move(inv), "skill.candidate.reject", &procedural::reject_skill_candidate);
}
runtime::Task<Answer> skill_candidate_revert(Invocation inv) {
  co_return co_await decide(std::move(inv), "skill.candidate.revert", &procedural::revert_skill_candidate);
}

// The catalog is worked out on the blocking pool against the installed-skills folder, and each
// item is converted with the library's own to_json.
runtime::Task<Answer> skill_catalog_list(Invocation inv) {
  auto root = library::installed_skills_dir(inv.app());
  if (!root) co_return Answer::reject(root.error());
  auto items_work = on_blocking(inv, [root = *root] { return official_skill_catalog(root); });
  auto items = co_await std::move(items_work);
  AnswerJson out = AnswerJson::array();
  for (const auto& item : items) out.push_back(library::to_json(item));
  co_return Answer::resolve(std::move(out));
}

// {"skillId": …} (other keys ignored) or a one-element array.
std::expected<std::string, Answer> read_install_request(const Invocation& inv) {
  auto request = inv.arg<ipc::Json>("request");
  if (!request) return std::unexpected(request.error());
  // Points into `request`, which lives until the function returns; the string is copied out at the
  // end, so nothing refers to the JSON afterwards.
  const ipc::Json* id = nullptr;
  if (request->is_object()) {
    auto it = request->find("skillId");
    if (it == request->end()) return std::unexpected(inv.unreadable("request", "missing field `skillId`"));
    id = &*it;
  } else if (request->is_array() && request->size() == 1) {
    id = &(*request)[0];
  } else {
    return std::unexpected(inv.unreadable("request", "invalid type: expected struct OfficialSkillInstallRequest"));
  }
  if (!id->is_string()) return std::unexpected(inv.unreadable("request", "invalid type: expected a string"));
  return id->get<std::string>();
}

runtime::Task<Answer> skill_install_official(Invocation inv) {
  auto id = read_install_request(inv);
  if (!id) co_return id.error();
  auto root = library::installed_skills_dir(inv.app());
  if (!root) co_return Answer::reject(root.error());
  // The installer gets the runtime itself and returns its own task, so it is not wrapped in
  // on_blocking. The download setting is fetched anew for each install.
  auto install = library::install_official_skill(inv.runtime(), *root, *id, library::official_download_from_env());
  auto installed = co_await std::move(install);
  co_return text_answer(installed);
}

// The two services that profile_scope asks for. Entries whose handlers reach it list them; the
// others leave the services empty. Keep this text in step with profile_scope.
constexpr std::string_view kScopeServices = "ConfigService(config),StorageEngine(storage)";

// The argument names here repeat those the handlers read from the Invocation, so a renamed
// argument must be changed in both places.
constexpr std::array kEntries = {
    ipc::task_command("skill_list", &skill_list, "", kScopeServices, true),
    ipc::task_command("skill_create_template", &skill_create_template, "name,description", kScopeServices, true),
    ipc::task_command("skill_generate_from_description", &skill_generate_from_description,
                      "name,description,instructions", kScopeServices, true),
    ipc::task_command("skill_import_from_path", &skill_import_from_path, "sourcePath", "", true),
    ipc::task_command("skill_uninstall", &skill_uninstall, "skillId", "", true),
    ipc::task_command("skill_candidate_list", &skill_candidate_list, "status", kScopeServices, true),
    ipc::task_command("skill_candidate_approve", &skill_candidate_approve, "candidateId", kScopeServices, true),
    ipc::task_command("skill_candidate_reject", &skill_candidate_reject, "candidateId", kScopeServices, true),
    ipc::task_command("skill_candidate_revert", &skill_candidate_revert, "candidateId", kScopeServices, true),
    ipc::task_command("skill_catalog_list", &skill_catalog_list, "", "", true),
    ipc::task_command("skill_install_official", &skill_install_official, "request", "", true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

contracts::desktop_fault::ClientFaultV1 skill_command_fault(std::string message, std::string_view operation) {
  // The same wrapping as the memory commands'.
  return memory::memory_command_fault(std::move(message), operation);
}

}  // namespace orvane::commands::skills
