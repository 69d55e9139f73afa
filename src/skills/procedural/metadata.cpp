/*
 * Reads and rewrites the record kept beside a skill's files. write_origin_metadata builds on
 * metadata_for, so a first write and a rewrite take the same path.
 */
#include "skills/procedural/metadata.hpp"

#include "skills/procedural/files.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSidecar = ".orvane-skill.json";

}  // namespace

SkillMetadata metadata_for(const fs::path& folder, const FileMap& files) {
  if (auto text = read_file(folder / kSidecar))
    if (auto stored = decode_record(*text, metadata_from_json)) return std::move(*stored);
  // Reached when the sidecar cannot be read and also when it cannot be decoded.
  return SkillMetadata{SkillOrigin::UserCreated, revision(files), 0, 0};
}

Outcome<void> write_origin_metadata(const fs::path& folder, SkillOrigin origin) {
  auto files = snapshot_dir(folder);
  if (!files) return std::unexpected(std::move(files.error()));
  SkillMetadata existing = metadata_for(folder, *files);
  std::int64_t now = now_ms();
  // A stored creation time of 1700 stays 1700, while the 0 of a missing sidecar becomes the
  // current time. The second time is renewed on every write.
  SkillMetadata updated{origin, revision(*files), existing.created_at_ms > 0 ? existing.created_at_ms : now, now};
  auto text = encode_record(to_json(updated));
  if (!text) return failure("编码 Skill 元数据失败: " + text.error());
  return atomic_write(folder / kSidecar, *text);
}

}  // namespace orvane::skills::procedural
