// The git layer: stateless free functions that each take a repository's top
// folder and run the git program through one runner.
//
//   runner and discovery   git, available, discoverRoot and the small text
//                          helpers every parser shares (git.cpp)
//   git's messages         the one reader of what git says, for every
//                          route (git_messages.cpp)
//   working-tree status    status, addLineCounts, statusJson (git_status.cpp)
//   write operations       stage ... merge (git.cpp)
//   diffs and branches     pendingDiff, showFile, branches, unpushed
//                          (git_diff.cpp)
//   history                log, graph, refs, commitDetail (git_history.cpp)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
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

// The time limit of push, pull and fetch: kRemoteTimeoutMs in use; tests
// shorten it.
uint32_t remoteTimeoutMs();
void setRemoteTimeoutMs(uint32_t ms);
// The time limit of a local change that runs the user's hooks (commit,
// checkout, merge, a pull's merge step): ownMs, the command's own limit,
// unless tests have set a shorter one for every such change (0 clears it).
uint32_t changeTimeoutMs(uint32_t ownMs);
void setChangeTimeoutMs(uint32_t ms);

// The environment that keeps any git run (and gh's, which runs git) from
// asking for a password: no terminal prompt, no password program (git's
// GIT_ASKPASS and core.askPass, ssh's SSH_ASKPASS, a credential manager's
// window). A run that needs credentials then fails at once with git's own
// reason. Added to env; every runner of git uses it.
void addNoPromptEnvironment(std::map<std::string, std::string>& env);

// The variables that point git at another repository, object store, index
// or work tree, or change how it reads a path. An editor started from a
// hook or a git alias may have some of them; no run of git (nor of gh,
// which runs git) gets them, so that every route acts on the named files of
// the repository it was given. git gives its hooks its own.
extern const char* const kRepositoryVariables[];
// The environment of every run of git and gh: addNoPromptEnvironment,
// messages in English (LC_ALL=C.UTF-8, without LANGUAGE), and none of
// kRepositoryVariables that it inherits (a value the caller sets itself
// stays).
void addGitEnvironment(ksproc::Options& options);

// Caps of what git prints, applied as it arrives. Data (a status, a log, a
// list) stops git past kGitOutputCap; a message (the error text, what an
// action such as a commit or a push reports) keeps its last kGitTextTail
// bytes and lets git finish its work.
constexpr size_t kGitOutputCap = size_t(32) << 20;
constexpr size_t kStatusOutputCap = size_t(64) << 20;
constexpr size_t kGitTextTail = size_t(64) << 10;

// Runs "git <fixed options> " + args in root ("" keeps our working folder).
// The fixed options keep the output in one form whatever the user's
// configuration: no colour, git's a/ and b/ prefixes, and for diff, show
// and log no external diff program or text conversion.
// The caller quotes every value it inserts into args (a path with
// literalPath). Nothing ever prompts, and the user's variables that would
// move git elsewhere are left out (addGitEnvironment). Standard
// output is data (kGitOutputCap, then git is stopped), standard error a
// message (its last kGitTextTail bytes). Internal to the git layer.
ksproc::Result git(const std::string& root, const std::string& args, uint32_t timeoutMs);
// Same, with text on git's standard input.
ksproc::Result git(const std::string& root, const std::string& args, uint32_t timeoutMs,
                   const std::string& input);
// Same, with the caller's options (its own caps, say); the folder and the
// environment without prompts are set here.
ksproc::Result git(const std::string& root, const std::string& args, ksproc::Options options);
// The options of a command that does the user's work and reports on both
// outputs (commit, push, merge ...): it runs to its end, and of each output
// only the last kGitTextTail bytes are kept.
ksproc::Options messageOptions(uint32_t timeoutMs, const std::string& input = std::string());
// messageOptions for a run that writes the user's checkout, index or refs
// (checkout, merge, commit, stage, unstage, discard): a shutdown that comes
// while it runs lets it finish, within ksproc::kShutdownWriteBoundMs, so
// that no ending leaves a checkout half switched.
ksproc::Options changeOptions(uint32_t timeoutMs, const std::string& input = std::string());

// One path for a command line, always read by git as exactly that path:
// quoted, and marked literal so that pathspec magic (":!x", ":(exclude)x")
// and wildcards ("[id].tsx", "*.txt") name the one file. An empty path
// stays empty, which git refuses (marked, it would mean every file).
std::string literalPath(const std::string& path);

// The pathspec, quoted, that keeps every save's temporary file
// (ksutil::isSaveTempName) out of a git command that walks the working
// tree: "add -A -- . " + saveTempExclusion(). It is a pattern, so git
// passes such a file by however briefly it exists: a save running beside
// the command never makes it fail, and its temporary is never staged,
// committed or listed. Every command that walks the working tree (adds of
// everything or of a folder, status, listings of untracked files) ends
// with it.
std::string saveTempExclusion();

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

// Cuts git's output into records at a separator byte (LF, or NUL for -z
// output) while it arrives, so that a listing of any length is read one
// record at a time and never held whole. At most one record is held, and
// of it at most maxBytes: a longer record is handed over as its first
// maxBytes with `cut` true, the rest of it dropped. A record is only valid
// during the call. Every separator ends a record, so two in a row make an
// empty one; the text after the last separator is a record of its own when
// it is not empty (finish). Internal to the git layer.
class RecordReader {
public:
    using Handler = std::function<void(std::string_view record, bool cut)>;
    RecordReader(char separator, size_t maxBytes, Handler onRecord)
        : separator_(separator), max_(maxBytes), onRecord_(std::move(onRecord)) {}
    void feed(const char* data, size_t size);
    void finish();
    // Options for a git run whose standard output is fed here as it
    // arrives, stopped past `cap` bytes; the reader must outlive the run.
    ksproc::Options feeding(uint32_t timeoutMs, size_t cap);

private:
    char separator_;
    size_t max_;
    Handler onRecord_;
    std::string pending_;  // the start of a record whose end has not arrived
    bool cut_ = false;     // pending_ is full: the rest of the record is dropped
};

// Base-10 reading like strtoll: leading blanks, a sign, digits up to the
// first non-digit; 0 without digits or out of range. Internal.
int64_t toNumber(const std::string& text);

// ===================================================== git's messages
//
// The one reader of what git says, for every route (git_messages.cpp): the
// whole texts that the git routes reply with, the first lines that the
// task manager puts in its replies, and the reasons of runs that ended
// before git said anything. A run that was made but could not run git (its
// folder is not one, say) has the reason of that start, never an empty
// text.

// One output as a message: trimmed, and marked "[...]" when only its end
// was kept (which then starts at a line's start, when there is one).
// Internal.
std::string messageText(const std::string& text, bool cut);
// The standard error text when there is one, else the standard output,
// trimmed. Internal.
std::string errText(const ksproc::Result& r);
// The standard output when there is one, else the standard error, trimmed.
std::string outText(const ksproc::Result& r);
// Why our runner ended a run, as "git <first word of args> ...": its time
// limit, a cap it printed past, or the program shutting down; "" when git
// ended on its own.
std::string stopReason(const ksproc::Result& r, const std::string& args, uint32_t timeoutMs);
// Why a run failed: stopReason when there is one, else outText
// (outputFirst) or errText. Internal.
std::string failureText(const ksproc::Result& r, const std::string& args, uint32_t timeoutMs, bool outputFirst);

// The text trimmed, cut before its first LF, and trimmed again.
std::string firstLine(const std::string& text);
// The first whole line of one of git's outputs, valid UTF-8. When only its
// tail was kept (`cut`), the line the cut fell in is no line of git's: it is
// dropped.
std::string wholeFirstLine(const std::string& text, bool cut);
// Why a check could not tell its answer: it ran out of time, or the first
// whole line of its error output, else of its output, else why it did not
// run.
std::string unfinished(const ksproc::Result& r);
// Why a git run of `args` failed, for a message: the reason our runner
// stopped it, else the first whole line of its output (or, with
// outputFirst false, of its error output) or of the other one, else why it
// did not run, else how it ended.
std::string failureLine(const ksproc::Result& r, bool outputFirst, const std::string& args, uint32_t timeoutMs);
// The first "CONFLICT ..." line of a merge's output, trimmed; "" when none.
std::string conflictLine(const ksproc::Result& r);
// The run with the lines of its output that only note what git did
// before it stopped (autostash, auto-merging, removing) left out, so that
// failureLine finds the reason; unchanged when its output was cut.
ksproc::Result withoutProgressNotes(const ksproc::Result& r);
// The names git lists below `line` (a first line as failureLine gives it)
// in either output, one a line, indented by a tab or by spaces as each of
// its messages has it ("... would be overwritten by merge:"), up to the
// first line that is not indented. The names of the first output that has
// any. A line that git fills with several names joined by spaces (the
// staged changes in a merge's way) is kept whole: a name may hold a space.
std::vector<std::string> namesBelow(const ksproc::Result& r, const std::string& line);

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
    std::string origPath;  // a rename's or copy's path before; not shown, only for its line counts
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
    // Changed paths git listed past kStatusMaxFiles (or unmerged ones past
    // kStatusMaxConflicts), left out of files.
    int64_t filesOmitted = 0;
    // Unmerged paths git listed, those left out included.
    int64_t conflicts = 0;
};

// The most paths one status lists: the first ones in path order. git's
// whole listing is read, one record at a time, so the count of the rest
// (Status::filesOmitted) is exact, but no more than this is ever held.
constexpr size_t kStatusMaxFiles = 5000;
// The unmerged paths are listed on top of those, the first ones in path
// order up to this many, so that other changes never hide a conflict.
constexpr size_t kStatusMaxConflicts = 5000;
// The longest record of a status or a line-count listing that is read: a
// path of a few KiB at most. A longer one names no file and is skipped.
constexpr size_t kStatusRecordCap = size_t(64) << 10;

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
// Only the listed files are counted: when the status leaves paths out, git
// is asked about the listed ones alone.
void addLineCounts(const std::string& root, Status& status);
// A status as the interface reads it. "filesOmitted" is there only when
// paths were left out, "conflicts" only when paths are unmerged.
ksjson::Json statusJson(const Status& status);

// Internal to the git layer; exposed for tests.
// Reads "status --porcelain=v2 --branch -z" output into status (branch
// fields and the first kStatusMaxFiles files, sorted, with the count of
// the rest).
void parseStatus(const std::string& output, Status& status);
// Reads "diff --numstat -z" output.
LineCountTable parseNumstat(const std::string& output);
// The counts of the paths in `only` (of every path when it is null). With
// nameThem, git is given those paths, so it diffs them alone; otherwise it
// lists every change and the rest are dropped as they are read.
LineCountTable numstat(const std::string& root, bool cached, const std::set<std::string>* only = nullptr,
                       bool nameThem = false);
// Counts an untracked file's lines: false (no count) when it is not a
// regular file, is larger than the limit, cannot be read or is binary.
bool countFileLines(const std::string& file, int& lines);

// ===================================================== write operations

// Each takes the repository's top folder and returns true on success; on
// failure error holds git's text ("" when there is none to give).
//
// A change that runs the user's hooks (commit, checkout, merge, a pull's
// merge) and passes its time limit may have been stopped in the hook that
// follows the change. Then HEAD tells: when the change was made, the
// result is success with a note saying so ("committed as 1a2b3c4; the
// post-commit hook was stopped after 60 s"); otherwise the time-out is the
// failure.
// note: what an earlier write cut short left, for the reply.
bool stage(const std::string& root, const std::vector<std::string>& paths, std::string& note, std::string& error);
bool unstage(const std::string& root, const std::vector<std::string>& paths, std::string& note, std::string& error);
// A discard that git made but could not record in its index (a full disk)
// is made: true, with a note that says so.
bool discard(const std::string& root, const std::vector<std::string>& paths, std::string& note, std::string& error);
bool commit(const std::string& root, const std::string& message, bool amend, bool stageAll,
            std::string& output, std::string& note, std::string& error);
bool push(const std::string& root, bool setUpstream, std::string& output, std::string& error);
bool fetch(const std::string& root, std::string& output, std::string& error);
bool checkout(const std::string& root, const std::string& branch, bool create, std::string& output,
              std::string& note, std::string& error);
bool merge(const std::string& root, const std::string& branch, std::string& output, std::string& note,
           std::string& error);

// A pull ends as git's own "pull --ff-only" would, in every configuration,
// made in git's own steps so that its wait for the remote holds up no
// other change and never the program's end (git_pull.cpp):
//   pullStart      what the pull starts from, read with nothing held but
//                  the fetch lock; read again once the write lock is held
//                  when the fetch needs it (movesHead, refusesFirst).
//   fetchForPull   the fetch git's pull makes, which a shutdown ends at
//                  once; only one that holds the write lock may write the
//                  checked-out branch ("--update-head-ok"), so git refuses
//                  any other that would (headRefused) and the pull fetches
//                  again holding it. Or, where git refuses the pull before
//                  it fetches, git's own pull for its reason.
//   pullFetched    holding the write lock: a fetch that moved the checkout's
//                  branch (read from the branch itself, before and after)
//                  brings the working tree and index along, even while the
//                  program ends, or sets the branch back; then the
//                  one branch the fetch marked for merging is fast-forwarded
//                  to; only these changes finish at shutdown. When it marked
//                  none or several, git's own pull runs and refuses in its
//                  own words (it changes nothing, so a shutdown ends it too).
struct PullSource {
    std::string branch;  // HEAD's branch, full name, as the pull began; "" on no branch
    std::string orig;    // its commit then; "" before the first one
    // The fetch may write that branch (a fetch refspec names it): it runs
    // holding the write lock, with --update-head-ok, and the working tree
    // follows the branch where it moved. Without it, git's fetch refuses
    // to write a checked-out branch.
    bool movesHead = false;
    // The fetch, made without movesHead, was refused for writing a branch
    // that is checked out: the pull fetches again with it.
    bool headRefused = false;
    // Git refuses this pull before it fetches (unmerged files, a merge not
    // concluded, a rebase setting with changes in the checkout).
    bool refusesFirst = false;
    std::string mergeOptions;       // what git's pull adds to its merge (a rebase setting's autostash)
    bool recurseSubmodules = false;  // submodule.recurse: the submodules are updated after the merge
    bool finished = false;           // git's own pull ran whole, and went through
    std::string out, err;            // what the fetch printed
};
PullSource pullStart(const std::string& root);
bool fetchForPull(const std::string& root, PullSource& source, std::string& output, std::string& error);
// Whether HEAD is still on the branch (or on no branch) the fetch was made for.
bool pullHeadUnmoved(const std::string& root, const PullSource& source);
// The refusal of pullFetched when HEAD has moved to another branch since
// the fetch.
constexpr const char* kPullHeadMoved = "the branch was switched while the pull fetched; pull again";
bool pullFetched(const std::string& root, const PullSource& source, std::string& output, std::string& note,
                 std::string& error);
// The reflog's name of every change a pull makes, as git's own pull names it.
constexpr const char* kPullReflogAction = "pull --ff-only";

// HEAD as a change found or left it: the branch it names ("" when
// detached) and its commit ("" before the first one). Internal.
struct HeadState {
    std::string ref;
    std::string commit;
    bool operator==(const HeadState& o) const { return ref == o.ref && commit == o.commit; }
};
HeadState readHead(const std::string& root);
// A change stopped at its time limit may have been stopped in the hook git
// runs once the change is made (HEAD is the last thing git moves before
// it): the note that says so, naming the hook ("" when it is not known).
// Internal.
std::string hookStopped(const std::string& hook, uint32_t timeoutMs);
// Whether a merge of `merged` was made before git was stopped: HEAD moved
// on the same branch to a commit that holds it. Internal.
bool mergeMade(const std::string& root, const HeadState& before, const std::string& merged);

// Whether a merge is in progress (MERGE_HEAD stands); true when git
// cannot tell. Internal.
bool mergeInProgress(const std::string& root);

// The full id of the commit a revision names; "" when it names none.
std::string commitOf(const std::string& root, const std::string& revision);

// The start of the reply to a path that names no single file.
constexpr const char* kBadPathSegment = "a path may not have an empty, \".\" or \"..\" segment: ";
// Why a path from a request is refused ("" when it is not): an empty, "."
// or ".." segment, after the leading "/" of an absolute path. git folds
// such a path into its folder (or the whole repository) before reading it
// literally. An empty path is left to git, which refuses it.
std::string pathRefusal(const std::string& path);
// Why a path in the repository at root is refused ("" when it is not): it
// stands for a name that is not UTF-8 (ksutil::nameNotUtf8On), which the
// status shows with U+FFFD; git would take that text for another file.
std::string nameRefusal(const std::string& root, const std::string& path);

// Whether HEAD names a branch with no commit yet.
bool unbornHead(const std::string& root);

// The paths with unmerged entries in the index, each once, in git's order.
// False with error set when git fails.
bool unmergedPaths(const std::string& root, std::vector<std::string>& paths, std::string& error);
// The reply to a commit while paths are unmerged: "resolve the conflicts in
// a.txt, b.txt first", the first kConflictNamesShown names and a count of
// the rest.
constexpr size_t kConflictNamesShown = 20;
std::string conflictRefusal(const std::vector<std::string>& paths);

// Runs command followed by the quoted paths, then `after`. Internal.
bool runPaths(const std::string& root, const std::string& command, const std::vector<std::string>& paths,
              std::string& error, const std::string& after = std::string());

// ===================================================== diffs, file versions, branches

constexpr uint32_t kDiffTimeoutMs = 25000;
constexpr uint32_t kNewFilesTimeoutMs = 15000;
constexpr uint32_t kUnpushedTimeoutMs = 15000;
constexpr uint32_t kBranchesTimeoutMs = 15000;
constexpr uint32_t kShowTimeoutMs = 20000;
// Most bytes of either side of a file diff: the file at a revision, and its
// working copy.
constexpr size_t kDiffFileMaxBytes = 8u << 20;
// The replies to a side beyond that, and to a working copy that is no
// regular file.
constexpr const char* kTooLargeToCompare = "the file is too large to compare";
constexpr const char* kNotRegularFile = "not a regular file";

// The reply to a revision or branch that git would read as an option.
constexpr const char* kBadRevision = "invalid revision";
constexpr const char* kBadBranch = "a branch name may not begin with -";

// A revision, branch or id that begins with "-": git would take it for an
// option, so it is refused before git runs.
bool looksLikeOption(const std::string& text);

// The change waiting to be committed: the staged changes, or with
// everything the staged and unstaged changes against HEAD followed by a
// list of the new files. Reads at most `limit` bytes of the diff (git is
// stopped past them), so a caller that uses N bytes asks for N + 1 and
// still tells a longer diff. False with error set when git fails.
bool pendingDiff(const std::string& root, bool everything, size_t limit, std::string& diff, std::string& error);

// The file at a revision. A path or revision that git reports missing
// gives "" and true, so that side of a diff shows empty; a file larger than
// kDiffFileMaxBytes false with kTooLargeToCompare; any other failure false
// with git's text.
bool showFile(const std::string& root, const std::string& revision, const std::string& path,
              std::string& content, std::string& error);

// Local branch names, with all the remote-tracking ones too; empty when git
// fails.
std::vector<std::string> branches(const std::string& root, bool all);

// The full ids of the commits on HEAD that its upstream lacks. False (and
// an empty list) when there is no upstream.
bool unpushed(const std::string& root, std::vector<std::string>& hashes);

// ===================================================== history

constexpr uint32_t kLogTimeoutMs = 20000;
constexpr uint32_t kGraphTimeoutMs = 30000;
constexpr uint32_t kRefsTimeoutMs = 20000;
constexpr uint32_t kDetailTimeoutMs = 20000;
// Most commits one history request reads.
constexpr int kHistoryMaxCount = 5000;
// Most branches and tags one graph lists: the newest ones. git's whole
// list is read, one line at a time, so the count of the rest
// (RefList::omitted) is exact, but no more than this is ever held.
constexpr size_t kGraphMaxRefs = 2000;
// Most ref names the decoration of one commit of the graph keeps (a commit
// that thousands of branches point at would carry every name);
// GraphCommit::refsOmitted counts the rest.
constexpr size_t kCommitMaxRefNames = 100;
// The longest line of the graph, and of the refs list, that is held; the
// rest of a longer one is dropped as it arrives. A graph line past it is a
// decoration of a few hundred thousand names: its omitted count then
// covers only the names read. A ref line past it has a subject cut short.
constexpr size_t kGraphLineCap = size_t(4) << 20;
constexpr size_t kRefLineCap = size_t(8) << 10;

struct Commit {
    std::string hash;
    std::string shortHash;
    std::string author;
    std::string date;  // relative, as git writes it
    std::string subject;
    std::string refs;
};

struct GraphCommit {
    std::string hash;
    std::string shortHash;
    std::vector<std::string> parents;
    std::string author;
    std::string email;
    int64_t time = 0;
    std::string subject;
    std::string refs;
    int64_t refsOmitted = 0;  // names left out of refs (kCommitMaxRefNames)
};

struct RefInfo {
    std::string name;
    std::string kind;  // "local", "remote" or "tag"
    std::string hash;  // the tagged commit for an annotated tag
    bool current = false;
    std::string upstream;
    int ahead = 0;
    int behind = 0;
    int64_t time = 0;
    std::string subject;
};

// The branches and tags of a graph: the first kGraphMaxRefs in git's
// order, the checked-out branch wherever it comes, and how many more git
// listed.
struct RefList {
    std::vector<RefInfo> refs;
    int64_t omitted = 0;
};

struct CommitFile {
    std::string path;
    std::string oldPath;  // of a rename or copy
    std::string status;   // one letter
    int additions = -1;   // -1: binary, or no count
    int deletions = -1;
};

struct CommitDetail {
    std::string hash;
    std::vector<std::string> parents;
    std::string author;
    std::string email;
    int64_t time = 0;
    std::string committer;
    std::string message;
    std::string refs;
    std::vector<CommitFile> files;
};

// Newest first; path ("" for all) limits it to one path. A count below 0
// or above kHistoryMaxCount reads kHistoryMaxCount commits.
std::vector<Commit> log(const std::string& root, int count, const std::string& path);
// Every ref's commits in date order; count is clamped to 1..kHistoryMaxCount.
std::vector<GraphCommit> graph(const std::string& root, int count);
// Branches and tags, newest first by the date each stands for (a branch's
// commit, an annotated tag's own date): the first kGraphMaxRefs of them and
// the checked-out branch, with the count of the rest.
RefList refs(const std::string& root);
bool commitDetail(const std::string& root, const std::string& id, CommitDetail& detail, std::string& error);

// Parsers of git's output; internal, exposed for tests.
std::vector<Commit> parseLog(const std::string& output);
std::vector<GraphCommit> parseGraph(const std::string& output);
// The first kGraphMaxRefs refs of the output.
std::vector<RefInfo> parseRefs(const std::string& output);
bool parseShow(const std::string& output, CommitDetail& detail, std::string& error);
// Reads "diff-tree -z --name-status" output into files.
void parseNameStatus(const std::string& output, std::vector<CommitFile>& files);
// Gives each of files the counts of "diff-tree -z --numstat" output for its
// path (the new one of a rename).
void applyNumstat(const std::string& output, std::vector<CommitFile>& files);

}  // namespace ksgit
