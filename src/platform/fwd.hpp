// The platform area's types, declared for headers that only name them.
#pragma once

namespace orvane::platform {
class CredentialStore;
class Shell;
}
