// The config area's types, declared for headers that only name them.
#pragma once

namespace orvane::config {
class ConfigService;
}
namespace orvane::config::settings {
struct AppSettings;
}
namespace orvane::config::token_store {
class AuthTokenStore;
}
