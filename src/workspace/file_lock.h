// One lock per user file, held by every writer of that file in this
// program, so that a replace's read, compute and write of a file never
// interleaves with a save, a create, a rename or a delete of it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace ksws {

// What a file is known by while it is locked. A save renames a new file
// into place and so changes the file's inode: the key is the real folder
// that holds the name (its device and inode, whatever link, bind mount or
// spelling reaches it) plus the name itself, which no save changes. A path
// whose folders do not exist yet (a create that makes them) is keyed by its
// nearest existing folder and the rest of the path.
struct FileLockKey {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;

    bool operator<(const FileLockKey& o) const;
    bool operator==(const FileLockKey& o) const;
};

// The key of an absolute path. With `followLink` a link at the last segment
// is followed, as a save follows it to write the target; without it the
// link itself is meant, as a rename or a delete moves the link.
FileLockKey fileLockKey(const std::string& absolute, bool followLink = true);

// Holds the locks of one or several files for its lifetime. The keys are
// taken in one fixed order (sorted, each once), so two holders of
// overlapping sets never wait on each other. Not re-entrant: a thread that
// holds a file's lock must not take it again (replace writes through
// writeFileAtomic, not through the locking Workspace writers).
class FileLock {
public:
    explicit FileLock(const std::string& absolute, bool followLink = true);
    explicit FileLock(const std::vector<std::string>& absolutes, bool followLink = true);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    void take(std::vector<FileLockKey> keys);
    std::vector<FileLockKey> held_;
};

}  // namespace ksws
