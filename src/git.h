// The git layer: stateless free functions that each take a repository's top
// folder and run the git program through one runner.
//
//   runner and discovery   git, available, discoverRoot and the small text
//                          helpers every parser shares (git.cpp)
//   working-tree status    status, addLineCounts, statusJson (git_status.cpp)
//   write operations       stage ... merge (git.cpp)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "proc.h"

namespace ksgit {

// ===================================================== runner and discovery

// Time limits of the commands, in milliseconds.
constexpr uint32_t kStatusTimeoutMs = 25000;
constexpr uint32_t kNumstatTimeoutMs = 25000;
constexpr uint32_t kPathsTimeoutMs = 30000;
constexpr uint32_t kStageAllTimeoutMs = 30000;
constexpr uint32_t kCommitTimeoutMs = 60000;
constexpr uint32_t kBranchNameTimeoutMs = 10000;
constexpr uint32_t kRemoteTimeoutMs = 120000;  // push, pull, fetch
constexpr uint32_t kCheckoutTimeoutMs = 60000;
constexpr uint32_t kMergeTimeoutMs = 120000;
constexpr uint32_t kVersionTimeoutMs = 8000;

// Runs "git <fixed options> " + args in root ("" keeps our working folder).
// The caller quotes every value it inserts into args. Git's children never
// prompt on a terminal: a fetch that needs credentials fails at once.
// Internal to the git layer.
ksproc::Result git(const std::string& root, const std::string& args, uint32_t timeoutMs);
// Same, with text on git's standard input.
ksproc::Result git(const std::string& root, const std::string& args, uint32_t timeoutMs,
                   const std::string& input);

// Whether "git --version" runs; computed once per process, then fixed.
bool available();

// The top folder of the repository that holds folder: the nearest folder,
// walking up from the folder's lexical canonical form, holding a ".git"
// (a folder, or a file as in linked worktrees and submodules). "" when none.
std::string discoverRoot(const std::string& folder);

// 7 to 40 hexadecimal digits, either case.
bool isHash(const std::string& text);

// Lines split at LF, one trailing CR removed, empty lines dropped.
// Internal to the git layer.
std::vector<std::string> splitLines(const std::string& text);

// Base-10 reading like strtoll: leading blanks, a sign, digits up to the
// first non-digit; 0 without digits or out of range. Internal.
int64_t toNumber(const std::string& text);

// The standard error text when there is one, else the standard output,
// trimmed. Internal.
std::string errText(const ksproc::Result& r);
// The standard output when there is one, else the standard error, trimmed.
std::string outText(const ksproc::Result& r);

// ===================================================== working-tree status

// One changed, untracked or conflicted path. Counts of -1 mean no count.
struct FileChange {
    std::string path;   // inside the repository, exactly as on disk
    std::string index;  // X of git's XY ("." unchanged)
    std::string work;   // Y of git's XY
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;
    bool conflicted = false;
    int stagedAdded = -1;
    int stagedRemoved = -1;
    int workAdded = -1;
    int workRemoved = -1;
};

struct Status {
    bool isRepo = false;
    std::string root;      // set only when the status succeeded
    std::string branch;    // or "(detached)"
    std::string upstream;  // "" without one
    int ahead = 0;
    int behind = 0;
    bool detached = false;
    std::vector<FileChange> files;  // sorted by path, bytewise
    std::string error;
};

// Lines added and removed in one file. Internal.
struct LineCount {
    int added = -1;
    int removed = -1;
};
using LineCountTable = std::map<std::string, LineCount>;

// Limits of the untracked-file line counts.
constexpr int kUntrackedCountBudget = 300;
constexpr int64_t kUntrackedMaxBytes = 1048576;
constexpr size_t kBinaryProbeBytes = 8000;

Status status(const std::string& root);
// Fills the staged and working-tree line counts of the files in place.
void addLineCounts(const std::string& root, Status& status);
ksjson::Json statusJson(const Status& status);

// Internal to the git layer; exposed for tests.
// Reads "status --porcelain=v2 --branch -z" output into status (branch
// fields and files, sorted).
void parseStatus(const std::string& output, Status& status);
// Reads "diff --numstat -z" output.
LineCountTable parseNumstat(const std::string& output);
LineCountTable numstat(const std::string& root, bool cached);
// Counts an untracked file's lines: false (no count) when it is not a
// regular file, is larger than the limit, cannot be read or is binary.
bool countFileLines(const std::string& file, int& lines);

// ===================================================== write operations

// Each takes the repository's top folder and returns true on success; on
// failure error holds git's text ("" when there is none to give).
bool stage(const std::string& root, const std::vector<std::string>& paths, std::string& error);
bool unstage(const std::string& root, const std::vector<std::string>& paths, std::string& error);
bool discard(const std::string& root, const std::vector<std::string>& paths, std::string& error);
bool commit(const std::string& root, const std::string& message, bool amend, bool stageAll,
            std::string& output, std::string& error);
bool push(const std::string& root, bool setUpstream, std::string& output, std::string& error);
bool pull(const std::string& root, std::string& output, std::string& error);
bool fetch(const std::string& root, std::string& output, std::string& error);
bool checkout(const std::string& root, const std::string& branch, bool create, std::string& output,
              std::string& error);
bool merge(const std::string& root, const std::string& branch, std::string& output, std::string& error);

// Runs command followed by the quoted paths. Internal.
bool runPaths(const std::string& root, const std::string& command, const std::vector<std::string>& paths,
              std::string& error);

}  // namespace ksgit
