/*
 * Runs skill library calls and folder creation on the blocking pool and turns their outcomes into
 * this module's errors. The four skill functions move their arguments into a lambda and give it to
 * one shared coroutine, which waits for the result and tells a reported failure from a thrown one.
 * Folder creation has its own coroutine, since its work returns an error code instead of an
 * outcome.
 */
#include "memory/skill_steps.hpp"

#include <exception>
#include <string_view>

#include "runtime/blocking.hpp"
#include "skills/procedural/skills_tree.hpp"
#include "util/file_write.hpp"

namespace orvane::memory {

namespace {

namespace fs = std::filesystem;
namespace procedural = skills::procedural;

// `work` must return an expected-like outcome whose error is text; its value_type becomes the
// task's value. `task_failure` is only a view kept across the wait, so its characters must outlive
// the task, as the callers' literals do. `rt` is held by reference and must outlive it too.
template <typename F>
runtime::Task<Result<typename std::invoke_result_t<F&>::value_type>> skill_step(runtime::Runtime& rt,
                                                                             std::string_view task_failure, F work) {
  try {
    auto task = runtime::on_blocking(rt, std::move(work));
    auto outcome = co_await std::move(task);
    if (!outcome) co_return fail(OrvaneError::invalid_input(std::move(outcome.error())));
    co_return std::move(*outcome);
  } catch (const std::exception& e) {
    co_return fail(OrvaneError::internal(std::string(task_failure) + e.what()));
  }
}

}  // namespace

// These return the step's task without awaiting it: a lambda built inside a
// co_await is destroyed twice by g++ 12.
runtime::Task<Result<SkillBackupBundle>> backup_skills(runtime::Runtime& rt, SkillToolContext context) {
  return skill_step(rt, "Skills 备份任务失败: ",
                                [context = std::move(context)] { return procedural::create_skills_backup(context); });
}

runtime::Task<Result<std::size_t>> restore_skills(runtime::Runtime& rt, SkillToolContext context,
                                                  SkillBackupBundle bundle) {
  return skill_step(rt, "Skills 恢复任务失败: ",
                                [context = std::move(context), bundle = std::move(bundle)] {
                                  return procedural::restore_skills_backup(context, bundle);
                                });
}

runtime::Task<Result<std::size_t>> export_skills(runtime::Runtime& rt, SkillToolContext context, fs::path dir) {
  return skill_step(rt, "Skills 导出任务失败: ", [context = std::move(context), dir = std::move(dir)] {
    return procedural::export_skills_tree(context, dir);
  });
}

runtime::Task<Result<std::size_t>> import_skills(runtime::Runtime& rt, SkillToolContext context, fs::path dir) {
  // The return type is spelled out because the two returns, an unexpected error and a size, would
  // not deduce to one type.
  return skill_step(rt, "Skills 导入任务失败: ",
                                [context = std::move(context), dir = std::move(dir)]() -> procedural::Outcome<std::size_t> {
                                  auto imported = procedural::import_skills_tree(context, dir);
                                  if (!imported) return std::unexpected(std::move(imported.error()));
                                  return imported->size();
                                });
}

// A set error code and an exception both end as I/O errors; the exception adds its text to a
// generic io_error code.
runtime::Task<Result<void>> create_folder(runtime::Runtime& rt, fs::path dir) {
  try {
    auto task = runtime::on_blocking(rt, [dir = std::move(dir)] {
      return util::create_private_directories(dir);
    });
    auto ec = co_await std::move(task);
    if (ec) co_return fail(OrvaneError::io(ec));
    co_return Result<void>{};
  } catch (const std::exception& e) {
    co_return fail(OrvaneError::io(std::make_error_code(std::errc::io_error), e.what()));
  }
}

}  // namespace orvane::memory
