#pragma once

#include <optional>

// The options that do their work without a window (loading and saving campaigns, the send report's
// CSV), also while a window is open. Nothing when the arguments hold none of them; otherwise the exit status: 0 done,
// 1 the work failed (the reason on stderr, in Portuguese), 2 a bad option or argument (the usage on stderr).
std::optional<int> runCommandLine(int argc, char *argv[]);
