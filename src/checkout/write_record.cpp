/*
 * Keeps an on-disk record of each git write into a checkout while it runs, and later judges
 * records that a program which ended left behind. A record is a tag followed by six NUL-terminated
 * fields, with the checkout named both by its path and by the device:inode key of its top folder.
 * `WriteRecord::begin` writes the record, and the destructor removes it once the write ends as
 * seen. `settleWrites` walks the records, deleting drafts and records it cannot read. It then uses
 * `judge` to compare HEAD and the files against what was recorded, and keeps or deletes each
 * record by the verdict.
 */
#include "write_record.h"

#include "files_before.h"
#include "git.h"
#include "own_folder.h"
#include "steps.h"
#include "util.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kscheckout {

namespace {

// "<tag> NUL top NUL topKey NUL ref NUL head NUL to NUL what NUL"
constexpr const char* kTag = "kestrova-write-1";
// Finished records start with this prefix; names with the draft prefix below are deleted unseen by
// `judgeRecord` as writes that never began.
constexpr const char* kPrefix = "w-";
constexpr const char* kDraft = "v-";
// Fields after the tag; `decode` accepts only exactly 1 + 6 pieces.
constexpr size_t kFields = 6;

struct Entry {
    WriteState state;
    std::string topKey;  // "device:inode" of the top
};

// Writes in the order top, topKey, ref, head, to, what, each followed by a NUL, so a whole record
// holds 7 NULs and always ends in one.
std::string encode(const Entry& e) {
    const WriteState& s = e.state;
    std::string out = std::string(kTag) + '\0';
    for (const std::string* f : {&s.top, &e.topKey, &s.ref, &s.head, &s.to, &s.what}) out += *f + '\0';
    return out;
}

// The final NUL is cut off before splitting, so the 7 pieces match the 7 NULs `encode` wrote.
// Piece 2 is topKey, so the state is built from pieces 1 and 3–6. Only top must be non-empty and
// absolute.
bool decode(const std::string& text, Entry& e) {
    if (text.empty() || text.back() != '\0') return false;
    const std::vector<std::string> f = ksutil::split(text.substr(0, text.size() - 1), '\0');
    if (f.size() != 1 + kFields || f[0] != kTag || f[1].empty() || f[1][0] != '/') return false;
    e.state = WriteState{f[1], f[3], f[4], f[5], f[6]};
    e.topKey = f[2];
    return true;
}

ksutil::OwnFolder recordFolder() { return ksutil::ownFolder(ksutil::Place::Data, {"writes"}); }

// Each name is preceded by a space, so the result can be appended directly to "git checkout HEAD
// --".
std::string quotedNames(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths) text += " " + ksproc::quote(ksutil::validUtf8(p));
    return text;
}

// Nothing: nothing to say, so the record is deleted. Said: a message was made. Away: the folder is
// missing and the record is kept. NotNow: a git holds the index lock, so the record is kept for a
// later look.
enum class Verdict { Nothing, Said, Away, NotNow };

// The paths that differ between two commits, whose files (or index
// entries) do not hold what `against` has for them. False with why.
bool notAsIn(const std::string& top, const std::string& from, const std::string& to, const std::string& against,
             std::vector<std::string>& paths, std::string& why) {
    // Lists, without renames, every path the two commits differ in. The second diff is then
    // limited to those paths, so files that only the user changed elsewhere are never named.
    const ksproc::Result changed =
        ksgit::git(top, "diff-tree -r -z --name-only --no-renames " + ksproc::quote(from) + " " + ksproc::quote(to),
                   cleanupOptions());
    if (!succeeded(changed)) {
        why = ksgit::unfinished(changed);
        return false;
    }
    const std::set<std::string> changedPaths = pathSet(changed.out);
    std::set<std::string> differ;
    if (!listInBatches(top, "diff --name-only -z --no-renames --ignore-submodules=all " + ksproc::quote(against),
                       changedPaths, [&](const std::string& p) { differ.insert(p); }, why))
        return false;
    paths.assign(differ.begin(), differ.end());
    return true;
}

Verdict judge(const Entry& e, std::string& said) {
    const WriteState& s = e.state;
    const std::string where = ksutil::validUtf8(s.top);
    const std::string when = "When the program ended, git had " + ksutil::validUtf8(s.what) + " in " + where;
    // An empty key means nothing stands at that path now.
    const std::string key = pathKey(s.top);
    if (key.empty()) {
        said = when + " unfinished; that folder is not there now, so it was not looked at. It will be once the "
                      "folder is back";
        return Verdict::Away;
    }
    // Same path but a different device:inode, so this is another checkout.
    if (key != e.topKey) {
        said = when + " unfinished; another folder stands at that path now, so nothing there was looked at or "
                      "changed. Run git status there if it is the same checkout";
        return Verdict::Said;
    }
    // If git's folder cannot be found, this is treated like a held lock: the record is kept rather
    // than judged.
    const std::string lock = gitPath(s.top, "index.lock");
    if (lock.empty() || entryExists(lock)) {
        said = "what git was doing in " + where + " when the program ended cannot be told while a git works there";
        return Verdict::NotNow;
    }
    const ksgit::HeadState now = ksgit::readHead(s.top);
    std::vector<std::string> paths;
    std::string why;
    // A HEAD that cannot be read leaves nothing to say, and the record is then deleted.
    if (now.commit.empty()) return Verdict::Nothing;
    if (now.commit != s.head) {
        // git had moved HEAD: its files must hold what HEAD has.
        if (s.head.empty() || !notAsIn(s.top, s.head, now.commit, "HEAD", paths, why)) {
            // No commit before means the write made the first commit; nothing is compared.
            if (s.head.empty()) return Verdict::Nothing;
            said = when + ": HEAD moved, but whether git wrote every file could not be told (" + why +
                   "). Check git status there";
            return Verdict::Said;
        }
        if (paths.empty()) return Verdict::Nothing;
        // Past the number of names shown, a generic instruction replaces a command that would list
        // every file.
        const std::string restore = paths.size() > ksgit::kConflictNamesShown
                                        ? "git status there lists them; git checkout HEAD -- <each of them>"
                                        : "git checkout HEAD --" + quotedNames(paths);
        said = when + ", but these files do not hold what it wrote: " + someNames(paths) + ". Run " + restore +
               " there, after saving any of them you changed since";
        return Verdict::Said;
    }
    // HEAD did not move: what git was to write may be written in part.
    if (s.to.empty() || !notAsIn(s.top, s.head, s.to, "HEAD", paths, why) || paths.empty()) return Verdict::Nothing;
    said = when + " unfinished; HEAD did not move, but these files it was to write differ from the last commit: " +
           someNames(paths) + ". git status there shows them; git checkout HEAD -- <file> gives back the last "
           "commit's, after saving any of them you changed yourself";
    return Verdict::Said;
}

}  // namespace

// The device:inode key is taken now, so that a later judgement can tell another folder at the same
// path. The folder, file and name are kept in members for the destructor.
bool WriteRecord::begin(const WriteState& state, std::string& error) {
    const ksutil::OwnFolder folder = recordFolder();
    if (!folder) {
        error = folder.error();
        return false;
    }
    Entry e{state, pathKey(state.top)};
    if (e.topKey.empty()) {
        error = ksutil::validUtf8(state.top) + ": the checkout could not be told";
        return false;
    }
    return keepRecordFile(folder, kDraft, kPrefix, encode(e), folder_, file_, name_, error);
}

// The record is unlinked relative to the folder descriptor kept by `begin`, so it does not depend
// on the folder's path.
WriteRecord::~WriteRecord() {
    if (!name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

std::vector<Leftover> settleWrites(const std::string& top, bool atStart) {
    Settling how;
    how.atStart = atStart;
    return settleWrites(top, how);
}

namespace {

// Judges the record `name` when it is one of top's ("" for any).
void judgeRecord(const ksutil::OwnFolder& folder, const std::string& name, const std::string& top,
                 const std::string& wanted, bool atStart, const std::function<void(const Leftover&)>& tell,
                 std::vector<Leftover>& found) {
    const ksproc::UniqueFd fd = unheldRecord(folder, name);
    if (!fd) return;  // its program still writes
    std::string text;
    Entry e;
    if (ksutil::startsWith(name, kDraft) || !readWhole(fd.get(), text) || !decode(text, e)) {
        ::unlinkat(folder.fd(), name.c_str(), 0);  // never begun, or not one this program can judge
        return;
    }
    // A write into this checkout finds its records by their path or by
    // what the folder there is.
    if (!top.empty() && e.state.top != top && (wanted.empty() || e.topKey != wanted)) return;
    Leftover left;
    left.top = e.state.top;
    const Verdict v = judge(e, left.said);
    left.kept = v == Verdict::NotNow;
    left.settled = v == Verdict::Nothing;
    // NotNow and Away are always kept. Said is kept only at start, so that the next write's reply
    // says it again. Nothing is deleted and never reported.
    const bool keep = v == Verdict::NotNow || v == Verdict::Away || (v == Verdict::Said && atStart);
    if (!keep) ::unlinkat(folder.fd(), name.c_str(), 0);
    if (v == Verdict::Nothing) return;
    if (tell) tell(left);
    found.push_back(std::move(left));
}

// The checkout the record `name` names, read without taking it.
std::string recordTop(const ksutil::OwnFolder& folder, const std::string& name) {
    // Opened without taking the record's lock and without following a symlink, only to learn which
    // checkout it names.
    const ksproc::UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    Entry e;
    return fd && readWhole(fd.get(), text) && decode(text, e) ? e.state.top : std::string();
}

}  // namespace

std::vector<Leftover> settleWrites(const std::string& top, const Settling& how) {
    // The key of top as it is now, so records written under an earlier path of the same folder are
    // also found.
    const std::string wanted = top.empty() ? std::string() : pathKey(top);
    const bool atStart = how.atStart;
    // Nothing was ever recorded: no folder is made for it here.
    return walkRecords(
        ksutil::ownFolder(ksutil::Place::Data, {"writes"}, false), kPrefix, kDraft, how,
        [top, wanted, atStart](const ksutil::OwnFolder& folder, const std::string& name,
                               const std::function<void(const Leftover&)>& tell, std::vector<Leftover>& found) {
            judgeRecord(folder, name, top, wanted, atStart, tell, found);
        },
        recordTop);
}

}  // namespace kscheckout
