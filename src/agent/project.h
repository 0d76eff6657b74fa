// A workspace root prepared for the Claude program: its instruction file,
// the two memory settings in its Claude settings files, its memory folder
// with an index file, and the ignore entries for the files that stay on the
// user's machine. The status reads these; the setup writes only the members
// and lines it names and keeps everything else.
#pragma once

#include <string>
#include <vector>

#include "json.h"

namespace ksws {
struct Config;
}

// The ignore entries, in the order they are appended, and their header line.
extern const char* const kIgnoreEntries[2];
constexpr const char* kIgnoreHeader = "# Kestrova and personal Claude settings";

// Texts of the steps that fail, as the interface shows them.
constexpr const char* kSettingsFailed = "could not write .claude/settings.local.json";
constexpr const char* kMemoryFolderFailed = "could not create the memory folder";
constexpr const char* kMemoryIndexFailed = "could not write MEMORY.md";
constexpr const char* kGitignoreFailed = "could not update .gitignore";

// The memory folder of a project folder, whether or not it exists ("" when
// HOME is not set).
std::string projectMemoryDir(const std::string& rootFolder);

// The JSON object in a settings file; an empty Object when the file is
// missing, not a regular file, or not one JSON object (trailing blanks allowed).
ksjson::Json readJsonObjectFile(const std::string& path);
// The flag `key`: the personal member when present (true only for the bool
// true), else the shared member likewise, else false.
bool settingFlag(const ksjson::Json& personal, const ksjson::Json& shared, const std::string& key);
// Whether the root's own .gitignore lists `entry` as it stands, with a
// leading "/", or without the trailing "/". A linked .gitignore is not read
// (git does not follow one either).
bool gitignoreHas(const std::string& rootFolder, const std::string& entry);
// The value as JSON with two-space indentation at nesting `level`.
std::string prettyJson(const ksjson::Json& value, int level);

// The status object of the root of that name among the roots of a copy of
// the settings; "ok" false when there is none.
ksjson::Json projectStatus(const ksws::Config& settings, const std::string& rootName);
// The status of a root already looked up (name and folder, folder not empty).
ksjson::Json folderStatus(const std::string& rootName, const std::string& folder);

// What the setup is asked to do.
struct SetupRequest {
    bool settings = false;         // write the flags present below
    bool hasMemory = false, memory = false;
    bool hasDream = false, dream = false;
    bool createMemory = false;     // make the memory folder and its index
    bool gitignore = false;        // append the missing ignore entries
};
struct SetupResult {
    std::vector<std::string> done;
    std::vector<std::string> failed;
};
// Runs the asked steps on the root (name and folder); every step runs even
// when an earlier one failed.
SetupResult setupProject(const std::string& rootName, const std::string& folder, const SetupRequest& request);
