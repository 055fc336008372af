// Directory helpers of the engine's facade.
#pragma once

#include <set>
#include <string>

// False for an empty path; true when the directory exists; otherwise made with mode 0700.
bool createDir(const std::string& path);
// Removes everything below dir except the paths in keep; subdirectories are emptied, not
// removed. False when dir cannot be listed or any removal fails.
bool removeDirContent(const std::string& dir, const std::set<std::string>& keep);
