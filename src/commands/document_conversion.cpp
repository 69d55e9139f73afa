/*
 * Converts one document for the page after two checks on its path. The request must first hold an
 * absolute path, then the project manager must authorise it and give back the path to use. The
 * conversion is awaited, and its record or its error's display text becomes the answer.
 */
#include "commands/document_conversion.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "config/config_service.hpp"
#include "document_conversion/document_conversion.hpp"
#include "project_context/project_context_manager.hpp"
#include "util/path_text.hpp"

namespace orvane::commands::document_conversion {

namespace {

namespace dc = orvane::document_conversion;

runtime::Task<Answer> document_convert(Invocation inv) {
  auto request = inv.record_arg("request", dc::read_convert_request);
  if (!request) co_return request.error();
  // This text check runs before any service is resolved. A path such as "notes/a.docx" is answered
  // as an unreadable request and never reaches authorize_path.
  if (!util::is_absolute_path_text(request->path))
    co_return inv.unreadable("request", "path: expected an absolute path without NUL");
  auto s = inv.services<config::ConfigService, project_context::ProjectContextManager>("config", "project_context");
  if (!s) co_return std::move(s.error());
  auto& [config, projects] = *s;
  // Only the authorised, canonical path is used from here on.
  auto path = projects->authorize_path(request->path);
  // A refused path ends the call here, before a conversion is created.
  if (!path) co_return Answer::reject(ipc::AnswerJson(path.error().display()));
  auto converting = dc::convert_document(inv.app(), std::move(*path), request->force_engine);
  auto converted = co_await std::move(converting);
  if (!converted) co_return Answer::reject(ipc::AnswerJson(converted.error().display()));
  co_return Answer::resolve(dc::to_json(*converted));
}

constexpr std::array kEntries = {
    ipc::task_command("document_convert", &document_convert, "request",
                      "ConfigService(config),ProjectContextManager(project_context)", true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::document_conversion
