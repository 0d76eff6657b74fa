// Text search, replace in files and copying of workspace items.
//
// Searching and copying inside the workspace are members of ksws::Workspace
// (workspace.h); the helpers here take the workspace by read-only reference. Route handlers pass
// a copy of `App::workspace` taken under `App::settingsMutex`, so no file is
// read or written while that lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "match.h"

namespace ksindex {
class SearchList;
}

namespace ksws {

struct Workspace;

// Files larger than this are never searched (a file of exactly this size is).
constexpr std::uint64_t kSearchMaxFileSize = 16777216;
// A file with a NUL byte among its first bytes is not text.
constexpr std::size_t kSearchSniffBytes = 8192;
// Hit texts are cut to this many bytes.
constexpr std::size_t kSearchHitTextMax = 400;
// Cap of a default-constructed scope, and of a caller that asks for less than 1.
constexpr int kSearchDefaultMaxResults = 400;
// Cap of the text-search route.
constexpr int kSearchRouteMaxResults = 500;
// Bounds of the worker count of one search.
constexpr unsigned kSearchMinWorkers = 2;
constexpr unsigned kSearchMaxWorkers = 8;
// Files on which the regex engine may give up (work limits) before a search
// stops taking further files: a pattern that is too costly everywhere ends
// in seconds, not in hours.
constexpr int kSearchMaxGiveUps = 32;

struct SearchScope {
    std::vector<std::string> extensions;  // as the caller gave them; empty = every text file
    int maxResults = kSearchDefaultMaxResults;
};

struct SearchHit {
    std::string path;     // workspace path, or the absolute path outside every root
    int line = 0;         // 1-based, counted by line feeds
    int column = 0;       // 1-based byte column in the full line
    int matchColumn = 0;  // column inside `text`, at least 1
    int length = 0;       // bytes of the hit; 0 for an empty match
    std::string text;     // the line without blanks at both ends, at most 400 bytes
};

// (absolute path, workspace path) pairs, sorted by workspace path.
using SearchFileList = std::vector<std::pair<std::string, std::string>>;

// How many workers a search over `files` files starts, for a machine that
// reports `hardware` threads (0 when unknown).
unsigned searchWorkerCount(std::size_t files, unsigned hardware);

// The files of one search, in search order: file i's absolute path (false
// leaves the file out) and the workspace path its hits carry.
class SearchSource {
public:
    virtual ~SearchSource() = default;
    virtual std::size_t count() const = 0;
    virtual bool absolutePath(std::size_t i, std::string& out) const = 0;
    virtual std::string workspacePath(std::size_t i) const = 0;
};

// Searches the files of a source with a compiled matcher: the first
// `maxResults` hits (400 when less than 1) in source order. The work is
// shared by the calling thread and the program's search threads, which are
// started on first use and reused by every later search. A file on which the
// regex engine gives up keeps the hits found before that and the search goes
// on; `error` gets the engine's message only when no hit was found at all.
std::vector<SearchHit> searchSource(const SearchSource& files, const ksmatch::Matcher& matcher, int maxResults,
                                    std::string& error);

// The number of threads the program's search pool has started so far; never
// more than searchWorkerCount(any, hardware) - 1, as the caller of a search
// is one of its workers.
std::size_t searchPoolThreads();

// Searches the index's search list, leaving out per file what the extension
// filter (normalised) and the size limit rule out.
std::vector<SearchHit> searchIndexList(const ksindex::SearchList& list, const std::vector<std::string>& extensions,
                                       const ksmatch::Matcher& matcher, int maxResults, std::string& error);

// Walks the root folders and lists the searchable files, sorted.
SearchFileList walkSearchableFiles(const Workspace& ws, const std::vector<std::string>& normalisedExtensions);

// Replaces every hit of a compiled matcher in `text`, expanding `replacement`
// after each hit. Empty hits step over one whole UTF-8 character, so the
// expansion never lands inside one. Returns false (with `error`) when the
// matcher gave up on the text; `out` and `count` are then of no use.
bool replaceAllIn(const ksmatch::Matcher& matcher, const std::string& text, const std::string& replacement,
                  std::string& out, int& count, std::string& error);

struct ReplaceReport {
    int files = 0;                     // files rewritten
    int replacements = 0;              // hits replaced in rewritten files
    std::vector<std::string> changed;  // workspace paths of the files rewritten, in request order
    std::vector<std::string> failed;   // workspace paths not read, not rewritten or given up on, in request order
    std::vector<std::string> reasons;  // why: reasons[i] is the reason of failed[i]
};

// Replace in the files named by `paths` (workspace paths, in order). Each
// file (device and inode) is acted on once, under the first path that names
// it, whatever the other spellings. Each file is read, replaced and written
// under its FileLock, so no other write of it by this program comes between,
// and written only while it is still the file that was read (device, inode,
// size, modification time): otherwise it keeps the newer text and is listed
// as failed with "the file changed while it was being replaced". A path that
// is not a regular file fails naming what it is ("could not read the file:
// it is a named pipe"), a missing one with "file not found"; what search
// never shows (a file over kSearchMaxFileSize, one with a NUL among its
// first kSearchSniffBytes bytes) is left alone and fails with the reason;
// a read or write that fails says why after "could not read the file: " or
// "could not write the file: ", as a save words it.
// Returns false with `error` when the pattern does not compile, before any
// file is touched. `onRewritten` gets the absolute path of every file
// written.
bool replaceInFiles(const Workspace& ws, const std::string& query, const std::string& replacement,
                    const ksmatch::Options& options, const std::vector<std::string>& paths, ReplaceReport& report,
                    std::string& error, const std::function<void(const std::string&)>& onRewritten = {});
// The same with a compiled matcher. A file on which the matcher gives up is
// left whole and listed as failed with the engine's message; the other
// files go on.
void replaceInFiles(const Workspace& ws, const ksmatch::Matcher& matcher, const std::string& replacement,
                    const std::vector<std::string>& paths, ReplaceReport& report,
                    const std::function<void(const std::string&)>& onRewritten = {});

// Copies each source into the absolute folder destFolder under a free name
// (" - Copy", " - Copy (2)" ... " - Copy (999)"). Picking a free name and
// filling it are two steps: callers serialise copies (App::copyMutex) so
// that two of them into one folder never pick the same name.
bool shellCopy(const std::vector<std::string>& sources, const std::string& destFolder, std::string& error);

// The free name shellCopy would choose for `name` in destFolder; "" when all
// 999 candidates are taken.
std::string freeCopyName(const std::string& destFolder, const std::string& name, bool isFolder);

// Copies one item recursively, recreating symbolic links. Every file,
// folder and link is made new: a name that exists, or appears meanwhile, is
// never written over or filled, and fails the copy. A copy that fails
// removes what it made and nothing else; `*reason` (when given) then gets
// ": " and why ("no room left on the device", "the file is larger than the
// process may write", "<name> already exists"), or "" when there are no
// words for it.
bool copyTree(const std::string& from, const std::string& to, std::string* reason = nullptr);

}  // namespace ksws
