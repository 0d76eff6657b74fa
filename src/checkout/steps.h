// What every step of a write into a checkout shares: its time limits, a
// run's outcome, git's paths and the names in a message.
#pragma once

#include "proc.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kscheckout {

constexpr uint32_t kGitMs = 60000;      // a step that reads or writes a little
constexpr uint32_t kLongMs = 120000;    // a step over many files
constexpr uint32_t kCleanupMs = 20000;  // putting a checkout back after a write cut short

bool succeeded(const ksproc::Result& r);

// Whether anything stands at path (a link is not followed); false for "".
bool entryExists(const std::string& path);

// Options of a run that puts a checkout back after a write that did not go
// through: it must finish even while the program shuts down (the write may
// have been ended by that), and is short.
ksproc::Options cleanupOptions();

// Paths from git's NUL-separated output.
std::set<std::string> pathSet(const std::string& output);

// Some of the paths for a message: the first few, then how many more.
std::string someNames(const std::vector<std::string>& paths);

// The path of `name` in the git folder of the checkout at top ("" when git
// cannot tell), read even while the program ends.
std::string gitPath(const std::string& top, const std::string& name);

}  // namespace kscheckout
