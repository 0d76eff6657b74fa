// Git repository discovery for the workspace roots.
#pragma once

#include <string>

namespace ksgit {

// The top folder of the git working tree that holds folder: the nearest
// folder, walking upward from the folder's lexical canonical form, that
// holds an entry named ".git" (a folder or a file). Empty when there is none.
// Reads file metadata only; runs no process.
std::string discoverRoot(const std::string& folder);

}  // namespace ksgit
