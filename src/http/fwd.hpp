// The http area's types, declared for headers that only name them.
#pragma once

namespace orvane::http {
class Client;
}
