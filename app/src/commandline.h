#pragma once

#include <optional>

// The options that do their work without a window (loading and saving campaigns, the send report's
// CSV), also while a window is open on a server base. Nothing when there are no arguments; otherwise
// the exit status: 0 done, 1 the work failed (the reason on stderr, in Portuguese), 2 a bad option or
// argument, or one that is not an option (the usage on stderr).
std::optional<int> runCommandLine(int argc, char *argv[]);
