// The project context area's types, declared for headers that only name them.
#pragma once

namespace orvane::project_context {
class ProjectContextManager;
}
