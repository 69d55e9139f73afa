/*
 * Fetches one catalog skill as a tarball over HTTP and leaves the unpacking to
 * install_official_skill_archive. The coroutine resolves the row and its source first, so an
 * unknown id costs no request, then collects the body chunk by chunk in one string and moves that
 * string into a job on the blocking pool. A failed step ends the coroutine with a message, and
 * unpacking starts only after the body has ended.
 */
#include "skills/official_installer.hpp"


#include "http/client.hpp"
#include "http/content_length.hpp"
#include "http/github_endpoints.hpp"
#include "runtime/blocking.hpp"
#include "skills/official_catalog.hpp"

namespace orvane::skills {

using procedural::failure;
using procedural::Outcome;

namespace {

constexpr std::string_view kTooLarge = "官方技能压缩包超过 50MB 安全上限";

}  // namespace

OfficialDownload official_download_from_env() {
  OfficialDownload download;
  download.api_base = http::github_endpoints().api;
  return download;
}

runtime::Task<Outcome<SkillSummary>> install_official_skill(runtime::Runtime& rt, std::filesystem::path root,
                                                            std::string skill_id, OfficialDownload download) {
  const OfficialSkillDefinition* row = find_official_skill(skill_id);
  if (row == nullptr) co_return failure("未知官方技能：" + std::string(skill_id));
  const OfficialSkillSource* source = official_skill_source(row->source);
  if (source == nullptr) co_return failure("官方技能来源缺失：" + std::string(row->source));

  http::Request request;
  request.url = download.api_base + "/repos/" + std::string(source->repository) + "/tarball/" +
                std::string(source->commit);
  request.headers = {{"user-agent", "Orvane official skill installer"}};
  request.timeout = download.timeout;
  request.max_redirects = 5;  // GitHub answers with a 302 to the archive host
  http::Client client;
  auto opening = client.open(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return failure("下载官方技能失败: " + opened.error().display());
  if (opened->status() < 200 || opened->status() > 299)
    co_return failure("下载官方技能失败: HTTP " + std::to_string(opened->status()));
  if (http::declares_more_than(opened->headers(), kMaxOfficialArchiveBytes)) co_return failure(std::string(kTooLarge));

  std::string archive;
  while (true) {
    auto chunk = co_await opened->next();
    if (!chunk) co_return failure("读取官方技能包失败: " + chunk.error().display());
    // A successful result holding an empty optional marks the end of the body; a broken transfer
    // is the error above.
    if (!*chunk) break;
    // Tested before the append, so archive never grows past 52428800 bytes whatever length was
    // declared; a body of exactly that size passes.
    if (archive.size() + (*chunk)->size() > kMaxOfficialArchiveBytes) co_return failure(std::string(kTooLarge));
    archive += **chunk;
  }
  // Named first: g++ 12 destroys temporaries inside a co_await twice.
  auto unpack = runtime::on_blocking(rt, [root = std::move(root), row, archive = std::move(archive)] {
    return install_official_skill_archive(root, *row, archive);
  });
  co_return co_await std::move(unpack);
}

}  // namespace orvane::skills
