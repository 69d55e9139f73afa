// The bug report area's types, declared for headers that only name them.
#pragma once

namespace orvane::bug_report {
class BugReporter;
}
