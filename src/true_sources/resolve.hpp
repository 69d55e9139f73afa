// Re-checking a cited reference against its local document: the file's
// SHA-256 against the stored body hash, then the rebuilt excerpt's hash
// against the span's. A changed file marks every claim resting on the span
// as "source_changed"; nothing ever moves a verdict back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "true_sources/records.hpp"

namespace orvane::true_sources {

inline constexpr std::uintmax_t kLocalDocumentLimit = 52'428'800;
inline constexpr std::size_t kExcerptChars = 4000;

// The cited lines of a local document ("line" locators of Markdown, JSON,
// text, CSV and convertible documents); none for anything else.
runtime::Task<Result<std::optional<std::string>>> read_local_reference_excerpt(runtime::Runtime& rt,
                                                                               const platform::Shell& app,
                                                                               std::filesystem::path path,
                                                                               std::string locator_kind,
                                                                               std::string locator_value);

runtime::Task<Result<TrueSourceResolvedReference>> resolve_reference(storage::StorageEngine& storage, runtime::Runtime& rt,
                                                                     const platform::Shell& app, std::string reference_id);

}  // namespace orvane::true_sources
