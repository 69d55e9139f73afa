/*
 * Reports a fatal start-up failure to the user and ends the process. Each handler picks a code, a
 * text and context strings; show_and_exit builds the fault, appends the code and reference to the
 * text and shows it from a detached thread. The handler can therefore return while the dialog is
 * still open, and exit is called only after the dialog call returns.
 */
#include "startup/fatal.hpp"

#include <cctype>
#include <thread>

#include "contracts/desktop_fault.hpp"
#include "platform/shell.hpp"

namespace orvane::startup::fatal {

namespace {

using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;

void show_and_exit(platform::Shell& shell, DesktopErrorCode code, std::string_view first_part,
                   std::string_view operation, std::string_view source_kind) {
  auto fault = ClientFaultV1::for_operation_with_context(code, operation, source_kind, std::nullopt, std::nullopt,
                                                         contracts::desktop_fault::DesktopFaultPhase::Startup,
                                                         std::nullopt);
  std::string text = std::string(first_part) + std::string(as_str(code)) + "\n参考号：" +
                     reference_number(fault.incident_id());
  // The dialog waits for the user on a thread of its own; the caller goes on.
  std::thread([&shell, text = std::move(text)] {
    // The closure owns the text but holds shell by reference, so shell must stay alive until exit
    // has been called.
    shell.message_dialog("Orvane 启动失败", text, platform::MessageKind::Error);
    shell.exit(1);
  }).detach();
}

}  // namespace

std::string reference_number(std::string_view incident_id) {
  std::string out;
  for (char c : incident_id) {
    // Separators are skipped: "12ab34cd-56ef-7890" gives "12AB34CD56EF". An id with fewer than
    // twelve digits gives a shorter result. The cast keeps negative char values out of isxdigit.
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (out.size() == 12) break;
  }
  return out;
}

void handle_fatal_startup_storage_fault(platform::Shell& shell, std::string_view operation,
                                        std::string_view source_kind) {
  show_and_exit(shell, DesktopErrorCode::Storage4101,
                "Orvane 无法初始化本地存储，应用将退出。请重启应用；若仍失败，请报告问题。\n\n错误代码：", operation,
                source_kind);
}

void handle_fatal_startup_llm_fault(platform::Shell& shell, std::string_view source_kind) {
  show_and_exit(shell, DesktopErrorCode::Llm2201,
                "Orvane 无法初始化模型服务，应用将退出。请重启应用；若仍失败，请报告问题。\n\n错误代码：",
                "desktop.startup.llm_gateway", source_kind);
}

// This shares its code with the storage fault handler; the text and the source kind set it apart.
void handle_fatal_startup_newer_database(platform::Shell& shell) {
  show_and_exit(shell, DesktopErrorCode::Storage4101,
                "Orvane 的本地数据由更新版本的 Orvane 写入，当前版本无法打开，应用将退出。数据未被改动；请安装最新版本的 "
                "Orvane 后再打开。\n\n错误代码：",
                "desktop.startup.storage_init", "newerSchema");
}

}  // namespace orvane::startup::fatal
