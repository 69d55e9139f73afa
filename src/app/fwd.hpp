// The app area's types, declared for headers that only name them.
#pragma once

namespace orvane::app {
class AppState;
}
