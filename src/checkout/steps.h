// What every step of a write into a checkout shares: its time limits, a
// run's outcome, git's paths and the names in a message.
#pragma once

#include "own_folder.h"
#include "proc.h"
#include "record.h"

#include <cstdint>
#include <functional>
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

// ---- the records of writes in progress (record.h, write_record.h)

// "device:inode" of what stands at path, links followed; "" when nothing does.
std::string pathKey(const std::string& path);

// Reads the whole file open at fd, from its start. False on a read error.
bool readWhole(int fd, std::string& out);

// Keeps `text` as a new record file in `folder`: written under a draft
// name (draftPrefix), locked (flock) and synced, then given its name
// (prefix, our pid, the time and a count). `file` stays open and locked, so
// a sweep of the records passes it by while its program lives; folderFd
// holds the folder for its removal. False with error, nothing left.
bool keepRecordFile(const ksutil::OwnFolder& folder, const char* draftPrefix, const char* prefix,
                    const std::string& text, ksproc::UniqueFd& folderFd, ksproc::UniqueFd& file, std::string& name,
                    std::string& error);

// The names in `folder` that begin with one of the two prefixes.
std::vector<std::string> recordNames(const ksutil::OwnFolder& folder, const char* prefix, const char* draftPrefix);

// The record file `name` of `folder`, open and locked: not when it is no
// file of ours, or a living program holds it (then invalid).
ksproc::UniqueFd unheldRecord(const ksutil::OwnFolder& folder, const std::string& name);

// The walk over one kind of record file in `folder`, a start's or a
// write's: each record judged here in turn, or handed to how.each with the
// checkout it names to be judged once that checkout is held. `judge`
// judges the record `name` (telling `tell`, adding to `found`); `topOf`
// reads the checkout a record names without taking it ("" for none).
using JudgeRecord = std::function<void(const ksutil::OwnFolder& folder, const std::string& name,
                                       const std::function<void(const Leftover&)>& tell,
                                       std::vector<Leftover>& found)>;
using RecordTop = std::function<std::string(const ksutil::OwnFolder& folder, const std::string& name)>;
std::vector<Leftover> walkRecords(ksutil::OwnFolder folder, const char* prefix, const char* draftPrefix,
                                  const Settling& how, const JudgeRecord& judge, const RecordTop& topOf);

}  // namespace kscheckout
