// The data adapters: the list and one adapter in detail, everything beyond
// id, name and type derived from the adapter's configuration document. A
// document that does not parse, or a member of the wrong type, counts as
// absent.
#pragma once

#include <string>

#include "workbench/db.hpp"

namespace orvane::workbench {

runtime::Task<TextResult<Record>> adapter_list(storage::StorageEngine& storage);
runtime::Task<TextResult<Record>> adapter_get_detail(storage::StorageEngine& storage, std::string adapter_id);

}  // namespace orvane::workbench
