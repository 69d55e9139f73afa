/*
 * Returns an AppContext whose values come from its default member initialisers.
 */
#include "app/app_context.hpp"

namespace orvane::app {

AppContext build_app_context() { return AppContext{}; }

}  // namespace orvane::app
