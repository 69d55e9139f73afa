/*
 * Brings the default document tools to a working state in a fixed order: Office runtime, managed
 * Python, document component, OCR component. Each component goes through the same path: check
 * readiness, update if incomplete, check again, then run its health tool. An error at any step
 * ends the run, while a component that is still incomplete after its update is only logged. The
 * spawned entry wraps the same coroutine and turns its error into a log line.
 */
#include "python_capability/warmup.hpp"

#include "logging/logger.hpp"
#include "office_runtime/preparation.hpp"
#include "python_components/components.hpp"
#include "python_components/tool_runner.hpp"
#include "python_runtime/download.hpp"

namespace orvane::python_capability {

namespace {

namespace pc = orvane::python_components;
namespace pr = orvane::python_runtime;

constexpr std::string_view kTarget = "orvane::python_capability";

void log_update(std::string_view message, const pc::PythonComponentUpdateStatus& s) {
  logging::info(kTarget, message,
                {{"component", s.component}, {"version", s.version}, {"target", s.target}, {"installed", s.installed}});
}

// The OCR component is found and its models are ready.
Result<bool> ocr_ready(const platform::Shell& shell) {
  auto ocr = pc::installed_doc_ai_ocr_component(shell);
  if (!ocr) return fail(ocr.error());
  if (!*ocr) return false;
  return pc::installed_doc_ai_ocr_models_ready(shell);
}

// Success means the update ran without error, not that files were replaced: when the component was
// already current, the status carries installed as false. The caller therefore has to check
// readiness again.
runtime::Task<Result<void>> update_component(const platform::Shell& shell, runtime::Runtime& rt,
                                             std::string_view component, std::string_view message) {
  std::string name(component);
  auto updating = pc::update_python_component(shell, rt, std::move(name));
  auto updated = co_await std::move(updating);
  if (!updated) co_return fail(updated.error());
  log_update(message, *updated);
  co_return Result<void>{};
}

// The spawned task has no caller to hand an error to, so the result ends here as a log line.
runtime::Task<void> warm_up(const platform::Shell& shell, runtime::Runtime& rt) {
  auto preparing = prepare_default_python_capability(shell, rt);
  auto prepared = co_await std::move(preparing);
  if (!prepared) logging::warn(kTarget, "默认 Python 能力后台准备失败", {{"error", prepared.error().display()}});
}

}  // namespace

runtime::Task<Result<void>> prepare_default_python_capability(const platform::Shell& shell, runtime::Runtime& rt) {
  auto office_preparing = office_runtime::prepare_office_runtime();
  auto office = co_await std::move(office_preparing);
  if (!office) co_return fail(office.error());
  logging::info(kTarget, "OfficeCLI 已通过环境检测", {{"version", office->runtime_version}, {"target", office->target}});

  auto ensuring = pr::ensure_managed_python(shell, rt);
  auto status = co_await std::move(ensuring);
  if (!status) co_return fail(status.error());
  // A call without error is not enough: the component steps go on only from ManagedReady.
  if (status->status != pr::PythonRuntimeStatusKind::ManagedReady)
    co_return fail(OrvaneError::other("Orvane 专用 Python 未准备完成"));

  auto office_ready = pc::installed_doc_ai_office_packages_ready(shell);
  if (!office_ready) co_return fail(office_ready.error());
  if (!*office_ready) {
    auto updating = update_component(shell, rt, pc::kDocAi, "默认 Python 文档能力已准备");
    if (auto updated = co_await std::move(updating); !updated) co_return fail(updated.error());
  }
  // An update that finds the manifest's version already installed leaves the files alone. If that
  // version lacks the pptx folder, for instance, this second check is still false, the health run
  // is skipped and the work goes on to OCR.
  office_ready = pc::installed_doc_ai_office_packages_ready(shell);
  if (!office_ready) co_return fail(office_ready.error());
  if (*office_ready) {
    auto running = pc::run_doc_ai_office_health(shell);
    auto health = co_await std::move(running);
    if (!health) co_return fail(health.error());
    // The run has two ways to fail: an error from starting or running the tool, handled above, and
    // a finished run that reports no success.
    if (!health->success) co_return fail(OrvaneError::other("Python Office 包健康检查失败"));
  } else {
    logging::info(kTarget, "Python Office 批量模板能力尚未就绪，保持 OfficeCLI 降级并继续准备 OCR");
  }

  auto ocr = ocr_ready(shell);
  if (!ocr) co_return fail(ocr.error());
  if (!*ocr) {
    auto updating = update_component(shell, rt, pc::kDocAiOcr, "默认 OCR 和复杂版面能力已准备");
    if (auto updated = co_await std::move(updating); !updated) co_return fail(updated.error());
  }
  ocr = ocr_ready(shell);
  if (!ocr) co_return fail(ocr.error());
  // Models that are still missing end the preparation as a success, so warm_up logs no warning for
  // them.
  if (!*ocr) {
    logging::info(kTarget, "OCR/Docling 离线模型尚未就绪，保持基础文档能力");
    co_return Result<void>{};
  }
  std::string component(pc::kDocAiOcr);
  std::string label(pc::kDocAiOcr);
  std::string tool = "health";
  std::string argument = "health";
  auto running = pc::run_python_component_tool(shell, std::move(component), std::move(label), std::move(tool),
                                               std::move(argument));
  auto health = co_await std::move(running);
  if (!health) co_return fail(health.error());
  if (!health->success) co_return fail(OrvaneError::other("OCR/Docling 离线模型健康检查失败"));
  co_return Result<void>{};
}

void spawn_default_python_capability_warmup(const platform::Shell& shell, runtime::Runtime& rt) {
  // The task keeps both references after this function has returned, so neither object may be
  // destroyed while it runs.
  rt.spawn(warm_up(shell, rt));
}

}  // namespace orvane::python_capability
