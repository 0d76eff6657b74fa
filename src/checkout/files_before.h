// The files a git write may write in a checkout, read before git runs so
// that a write that does not go through is put back by its files, and the
// path lists of git's that the writes and their checks share.
#pragma once

#include "proc.h"
#include "steps.h"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kscheckout {

// Runs `command` (an ls-files or ls-tree) for the paths, feeding its
// NUL-separated records to onRecord. A few paths are named on its command
// line, in batches that keep each line short; with pathOf (the path of a
// record), many are not: git matches every entry against every path it is
// given, so the whole listing is read once and only the records of the
// paths are handed over, which keeps the cost in line with git's own.
// False with error when git could not answer.
bool listInBatches(const std::string& top, const std::string& command, const std::set<std::string>& paths,
                   const std::function<void(const std::string&)>& onRecord, std::string& error,
                   const std::function<std::string(const std::string&)>& pathOf = nullptr);
// The path of an ls-files -s or ls-tree record: what follows the tab.
std::string pathAfterTab(const std::string& record);

// The paths whose entries differ between two trees (or commits), from the
// repository's top. False with error when git could not tell.
bool treeDifference(const std::string& top, const std::string& from, const std::string& to,
                    std::vector<std::string>& paths, std::string& error);

// The paths a git write writes in a checkout, each as its file stood
// before, so that a write that did not go through is put back by its files
// and not by the index alone: git writes the files before the index, and a
// write that fails part-way (a full disk) has written some of them and no
// index at all. The user's own changes to other files are kept too where
// git may set them aside (an autostash), since a git that cannot write puts
// them back no better than its merge.
class FilesBefore {
public:
    // Reads how each path that the write writes or removes (`writes`, from
    // the top of the checkout at top; `head`, HEAD's entries of them: "f" +
    // blob id (+ "x" when executable), or "l" + blob id) stands now: behind
    // a closed door, so that nothing of ours writes them from here until
    // they are put back. False with error when git could not tell.
    bool read(const std::string& top, const std::set<std::string>& writes,
              const std::map<std::string, std::string>& head, std::string& error);
    // As read, for a write git makes only over files that match its index
    // and HEAD (a checkout, or a merge or fast-forward without an autostash),
    // in a checkout where no filter is set up, in two steps: look() sees
    // what stands at each path (and who may read it) without reading a
    // file's bytes, and readTracked() then takes a file of HEAD's whose size
    // is that of HEAD's blob (`sizes`, by blob id) for that blob unread,
    // since git writes over no other, and one git does not write is never
    // put back (see putBack); any other file is read, and so is each of
    // `changed` (the user's changes, which git may set aside and write
    // over: an autostash).
    bool look(const std::string& top, const std::set<std::string>& writes, std::string& error);
    bool readTracked(const std::set<std::string>& writes, const std::map<std::string, std::string>& head,
                     const std::map<std::string, uint64_t>& sizes, std::string& error,
                     const std::set<std::string>& changed = {});

    // The files the user has changed that the merge does not write, from
    // the repository's top: git sets them aside while it merges, so the
    // put-back may write them too. Only their names: the door is closed on
    // them before readUserChanges reads them.
    static bool listUserChanges(const std::string& top, const std::set<std::string>& writes,
                                std::vector<std::string>& paths, std::string& error);
    bool readUserChanges(const std::vector<std::string>& paths, std::string& error);

    // The paths the merge writes that the user told git to overlook
    // (assume-unchanged, skip-worktree) and whose files differ from the
    // index: git would write over those changes without a word.
    const std::vector<std::string>& overlooked() const { return overlooked_; }

    // The paths that the merge writes whose files held the last commit's
    // bytes when read and that the write has changed since: git can give
    // those bytes back whatever becomes of the file, so a put-back on a full
    // disk may remove it first.
    std::vector<std::string> headCopies() const;

    // After a merge that did not go through: every path it writes, and every
    // file the user had changed, that the write changed (its file is no
    // longer the one read: another inode, size or time) is put back byte for
    // byte and with its
    // permission bits, owner and extended attributes (its access list among
    // them) as its file was (removed where there was none, else
    // written from the bytes kept before), and so are the folders above
    // them: the door was closed on them, so only git wrote them. `left`
    // names those that still differ. False with error when git could not
    // tell.
    bool putBack(std::vector<std::string>& left, std::string& error) const;

    // The files and links among `paths` (of those the merge writes), whose
    // bytes a stash entry can keep.
    std::vector<std::string> keepable(const std::vector<std::string>& paths) const;
    // Keeps the bytes that `paths` (keepable ones) had before the merge in
    // a stash entry of the checkout's, where git does not collect them: a
    // commit whose tree is HEAD's with those paths as they were, its id in
    // `commit`. False with error when git could not make it.
    bool keepInStash(const std::vector<std::string>& paths, const std::string& message, std::string& commit,
                     std::string& error) const;

    // How each of `paths` stands now, by its bytes ("" for one that could
    // not be read): to tell later whether anyone changed it since.
    std::map<std::string, std::string> statesOf(const std::vector<std::string>& paths) const;

    // A copy that puts back only `paths` (of those the merge writes).
    FilesBefore only(const std::vector<std::string>& paths) const;
    // The paths it puts back.
    std::vector<std::string> paths() const;

private:
    struct Entry {
        // "-" absent, "d" a folder, "f" + blob id of its bytes (+ "x" when
        // executable) a file, "l" + blob id of its target a link, "?"
        // anything else. The bytes as they are on disk: no clean, smudge
        // or end-of-line filter between, so that two states compare byte
        // for byte.
        std::string state;
        mode_t mode = 0;      // a file's or folder's permission bits (07777)
        bool asHead = false;  // the file's bytes are HEAD's blob of the path
        std::string raw;      // for a file: the blob of its bytes, kept in git's object store
        std::string target;   // for a link: where it points
        // A file's owner and extended attributes (its access ACL among
        // them), when they could be read: who may read it besides the mode.
        bool attrsKnown = false;
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<std::pair<std::string, std::string>> attrs;
        // What stood at the path when it was read, to tell whether anything
        // has written it since.
        bool seen = false;  // something stood there
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        mode_t fullMode = 0;
        struct timespec mtime {}, ctime {};
    };

    // What stands at p (from the top): its kind, and for a file its mode,
    // owner and attributes, for a link its target; the id of a file's bytes
    // or a link's target is left to the caller ("", "x" or "l" then). False
    // with error when it could not be looked at.
    bool lookAt(const std::string& p, Entry& e, std::string& error) const;
    // Whether what stands at the path is still what stood there when it was
    // read (nothing wrote it since).
    bool untouched(const std::string& path, const Entry& was) const;
    // Of entries, the paths something wrote since they were read.
    std::set<std::string> touched(const std::map<std::string, Entry>& entries) const;

    // Whether the file at path has the owner and attributes `was` had.
    static bool sameKeepers(const Entry& was, const Entry& is);
    // Gives the file behind fd the owner, attributes and then the mode of
    // `was`; where one of them cannot be kept, it is left open to its
    // owner alone. False then.
    static bool keepWhoMayRead(int fd, const Entry& was);

    // Keeps the bytes of each file in `entries` that HEAD cannot give back
    // in git's object store, so that it can be put back.
    bool keepTexts(std::map<std::string, Entry>& entries, std::string& error) const;

    // Puts back files from the bytes kept, all in one stream of git's, each
    // written beside its path and renamed over it once whole, with its
    // permission bits: a file whose bytes cannot be read back stays as it
    // is.
    void putBackFiles(const std::vector<std::pair<std::string, const Entry*>>& files, const ksproc::Options& o) const;
    // Puts back a link; false when it cannot.
    bool putBackLink(const std::string& name, const Entry& was) const;
    // A link's blob id: its target as git stores it.
    bool linkIds(std::map<std::string, Entry>& out, const std::vector<std::string>& links, ksproc::Options options,
                 std::string& error) const;
    // The folders above the paths, as they stand now (their modes), up to
    // the top.
    void readFolders(const std::set<std::string>& paths);

    static std::set<std::string> keys(const std::map<std::string, Entry>& entries);

    // How each path's file stands now: by its bytes, or with `filtered` by
    // its text as git would store it (its filters applied).
    bool stateOf(const std::set<std::string>& paths, ksproc::Options options, std::map<std::string, Entry>& out,
                 std::string& error, bool filtered = false) const;
    // What read and readTracked share once the entries are read.
    bool finishRead(const std::set<std::string>& paths, std::string& error);

    // The index's marks that tell git to overlook a file, of those of
    // paths that carry one: path -> the index's version ("f" + id (+ "x"),
    // "l" + id) and whether it is skip-worktree. Reads nothing of ours.
    using Marks = std::map<std::string, std::pair<std::string, bool>>;
    bool listMarks(const std::set<std::string>& paths, Marks& marked, std::string& error) const;
    // Then the marked files read that differ from the index: overlooked_.
    bool findOverlooked(const Marks& marked, std::string& error);

    std::string top_;
    std::map<std::string, Entry> before_;
    std::map<std::string, Entry> own_;  // the user's changes to files the merge does not write
    std::set<std::string> made_;  // folders git makes for what it adds
    std::map<std::string, mode_t> folders_;  // the folders above what it writes, and their modes
    mutable std::string objectFormat_;  // the repository's hash ("sha1"), once asked
    std::vector<std::string> overlooked_;
};

}  // namespace kscheckout
