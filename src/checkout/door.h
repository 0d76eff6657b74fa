// One door for every write into the user's files.
//
// Git writes a checkout after its own checks of the files there; a write of
// ours that landed in between would be written over. So every route that
// makes, changes, moves or removes a user's file or folder passes the door
// (DoorPass) for each path it touches, and every git write into a checkout
// closes it (DoorClosed) on what git may write, from its check until git
// and its hooks have ended: on the paths it writes where they are known
// exactly, otherwise on the whole checkout. A write that touches a closed
// path waits until the door opens again; any other write goes straight
// through, and git waits for the writes already inside before it runs.
//
// A repository is known by what the file system says it is: the device and
// inode of its top folder, found along the real path of the folder (links
// resolved, a bind mount read back to where it comes from). Every root,
// link, bind mount or subfolder that reaches one checkout meets the same
// door, and the git routes' write lock uses the same key. A path inside a
// submodule (or any checkout inside another) lies in both: git's write into
// the outer one may write it too.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kscheckout {

// The longest a write waits for a merge to finish writing (git's own time
// limits end the merge well before).
constexpr uint32_t kDoorWaitMs = 300000;
constexpr const char* kMergeWriting = "a task's merge is still writing in this repository; save again";
constexpr const char* kGitWriting = "git is still writing these files in this repository; save again";

// Where a path lies: the innermost checkout that holds it (its key and top
// folder) and the path below that top. key is empty for a path in no
// checkout.
struct RepositoryPlace {
    std::string key;  // "device:inode" of the top folder
    std::string top;  // the top folder, as the file system's own path
    std::string rel;  // below top, "" for top itself
};

// The checkout that holds path (absolute; it or a folder above it exists).
// A path that does not exist yet is placed by the deepest folder above it
// that does.
RepositoryPlace repositoryOf(const std::string& path);

// The key of the checkout that holds folder; "" when none does.
std::string repositoryKey(const std::string& folder);

// A writer's pass through the door, held while it writes.
class DoorPass {
public:
    // For a write that touches each of paths (absolute). A path that is a
    // link is placed both as the link and as what it points to, and each in
    // every checkout that holds it.
    explicit DoorPass(const std::vector<std::string>& paths, uint32_t waitMs = kDoorWaitMs);
    ~DoorPass();
    DoorPass(const DoorPass&) = delete;
    DoorPass& operator=(const DoorPass&) = delete;

    // False when the wait ran out or the program began shutting down.
    bool allowed() const { return allowed_; }
    const char* refusal() const { return refusal_; }

    // How many writes wait at the door of the checkout that holds folder.
    static int waiting(const std::string& folder);

    struct Place {
        std::string key, rel;
    };

private:
    std::vector<Place> places_;
    bool allowed_ = true;
    bool inside_ = false;
    const char* refusal_ = "";
};

// A git write's closing of the door for the paths it writes (relative to
// the top of the checkout that holds folder, as git names them), or for the
// whole checkout (`whole`: every path in it, those of the checkouts inside
// it included), held from its check of the user's files until git has
// written them or put them back. busy: what a write that waited for it past
// its bound is told. With evenAtShutdown the door closes, and widen waits
// for the writes inside, while the program ends too (a change that must
// finish then).
class DoorClosed {
public:
    DoorClosed(const std::string& folder, const std::vector<std::string>& paths, uint32_t waitMs = kDoorWaitMs,
               const char* busy = kMergeWriting, bool evenAtShutdown = false, bool whole = false);
    ~DoorClosed();
    DoorClosed(const DoorClosed&) = delete;
    DoorClosed& operator=(const DoorClosed&) = delete;

    bool closed() const { return closed_; }
    bool whole() const;
    const char* refusal() const { return refusal_; }

    // Closes the door for more paths of the same checkout (files the merge
    // may put back besides those it writes) and waits for the writes of
    // them already inside. False when that wait ran out or the program
    // began shutting down (refusal() says which); the paths stay closed
    // either way.
    bool widen(const std::vector<std::string>& paths, uint32_t waitMs = kDoorWaitMs);
    // Closes it on the whole checkout, as widen does.
    bool widenToWhole(uint32_t waitMs = kDoorWaitMs);

    struct Closing;

private:
    // Adds paths (or, with whole, everything) and waits for the writes of
    // them already inside.
    bool widenBy(const std::set<std::string>& paths, bool whole, uint32_t waitMs);

    Closing* closing_ = nullptr;
    bool closed_ = false;
    const char* refusal_ = "";
};

}  // namespace kscheckout
