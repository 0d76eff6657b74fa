// What a task's merge writes in the main checkout, read before git runs so
// that a merge that does not go through is put back by its files, and the
// path lists of git's that the merge and its checks share.
#pragma once

#include "proc.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ksdispatch {

// Options of a run that puts the main checkout back after a merge that did
// not go through: it must finish even while the program shuts down (the
// merge may have been ended by that), and is short.
ksproc::Options cleanupOptions();

// Paths from git's NUL-separated output.
std::set<std::string> pathSet(const std::string& output);

// Runs `command` (an ls-files or ls-tree) with the paths appended in
// batches that keep each command line short, feeding its NUL-separated
// records to onRecord. False with error when git could not answer.
bool listInBatches(const std::string& top, const std::string& command, const std::set<std::string>& paths,
                   const std::function<void(const std::string&)>& onRecord, std::string& error);

// The paths the branch changes since it parted from HEAD, from the top of
// the checkout at top, as git names them: every path a merge of it writes
// (adds, changes or removes), or with `filter` (a --diff-filter) some of them.
bool branchPaths(const std::string& top, const std::string& branch, std::set<std::string>& paths,
                 std::string& error, const std::string& filter = "");

// The paths a merge of a task's branch writes in the main checkout, each as
// its file stood before the merge, so that a merge that did not go through
// is put back by its files and not by the index alone: git writes the files
// before the index, and a merge that fails while writing (a full disk) has
// written some of them and no index at all. The user's own changes to other
// files are kept too: git sets them aside while it merges, and a git that
// cannot write puts them back no better than its merge.
class MergeWrites {
public:
    // Reads the paths that the merge of branch into the checkout at top (the
    // repository's top) writes or removes, and how each stands. False with
    // error when git could not tell.
    bool read(const std::string& top, const std::string& branch, std::string& error);

    // The paths the merge writes that the user told git to overlook
    // (assume-unchanged, skip-worktree) and whose files differ from the
    // index: git would write over those changes without a word.
    const std::vector<std::string>& overlooked() const { return overlooked_; }

    // The files the user had changed that the merge does not write, from
    // the repository's top: git sets them aside while it merges, so the
    // put-back may write them too.
    std::vector<std::string> userChanges() const;

    // After a merge that did not go through: every path it writes, and every
    // file the user had changed that git set back to the index's version, is
    // put back as its file was (removed where there was none, taken from
    // HEAD where it was as there, else from the bytes kept before), and
    // `left` names those that still differ. False with error when git could
    // not tell.
    bool putBack(std::vector<std::string>& left, std::string& error) const;

private:
    struct Entry {
        // "-" absent, "d" a folder, "f" + blob id (+ "x" when executable) a
        // file, "l" + blob id of its target a link, "?" anything else.
        std::string state;
        bool asHead = false;  // the file is HEAD's version of the path
        std::string raw;      // else, for a file: the blob of its bytes as they are
        std::string target;   // for a link: where it points
        std::string indexed;  // of the user's own changes: the index's version, as `state` reads it
    };

    // Keeps the bytes of each file in `entries` that HEAD cannot give back
    // in git's object store, so that it can be put back.
    bool keepTexts(std::map<std::string, Entry>& entries, std::string& error) const;

    // Puts back a file from the bytes keepTexts kept, or a link; false when
    // it cannot.
    bool putBackText(const std::string& name, const Entry& was, const ksproc::Options& o) const;

    static std::set<std::string> keys(const std::map<std::string, Entry>& entries);

    // How each path's file stands now, by its text as git would store it.
    bool stateOf(const std::set<std::string>& paths, ksproc::Options options, std::map<std::string, Entry>& out,
                 std::string& error) const;

    bool findOverlooked(const std::set<std::string>& paths, std::string& error);

    std::string top_;
    std::map<std::string, Entry> before_;
    std::map<std::string, Entry> own_;  // the user's changes to files the merge does not write
    std::set<std::string> made_;  // folders git makes for what it adds
    std::vector<std::string> overlooked_;
};

}  // namespace ksdispatch
