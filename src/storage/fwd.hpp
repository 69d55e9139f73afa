// The storage area's types, declared for headers that only name them.
#pragma once

namespace orvane::storage {
class NamedRow;
class StorageEngine;
}
namespace orvane::storage::read_pool {
class ReadPool;
}
namespace orvane::storage::sqlite {
class Connection;
class Statement;
}
namespace orvane::storage::write_actor {
class WriteTx;
}
