// Background Claude tasks: the task manager, its queue and the turns of its
// tasks, and each task's worktree with its diff, merge and discard.
//
// The manager knows nothing of the application: it reads the Claude options
// through `optionsFor` and reaches the interface through `emit`, both
// installed once at start-up.
//
// Locking: `mutex` guards all of the manager's state. While it is held no
// event is delivered, nothing is written to an agent and no session is
// stopped or destroyed: events go to an outbox that `flush` delivers after
// the lock is released, writes are handed out as numbered turns per task and
// made after the lock is released, and sessions are detached under the lock
// and stopped after it. The lock may be held while the options provider takes
// the application's settings lock, never the reverse.
#pragma once

#include "agent.h"
#include "git.h"
#include "json.h"
#include "output_room.h"
#include "proc.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ksdispatch {

constexpr int kDefaultLimit = 2;
constexpr int kMinLimit = 1;
constexpr int kMaxLimit = 8;
constexpr int kMaxTries = 4;
constexpr uint32_t kGitMs = 60000;       // most git commands
constexpr uint32_t kGitLongMs = 120000;  // worktree add and remove, merge
constexpr std::size_t kPatchLimit = 400000;
constexpr std::size_t kSubjectLimit = 68;  // longer subjects are cut to kSubjectCut bytes + "..."
constexpr std::size_t kSubjectCut = 65;

// Where a task stands. The names are what the interface is sent.
enum class Status { Queued, Running, Done, Failed, Stopped, Merged, Discarded };
const char* statusName(Status status);

// What create makes tasks from.
struct CreateRequest {
    std::string task;       // the description; becomes the first user message
    std::string title;
    std::string root;       // an absolute folder
    bool worktree = true;   // a worktree and branch of its own per task
    int tries = 1;          // parallel tries (1..4; one for a task in the folder itself)
    bool plan = false;      // run in the "plan" permission mode
    std::string model;
    std::string mode = "acceptEdits";
};

struct Manager {
    struct Task {
        std::string id;          // "t<sequence>-<creation ms % 100000>"
        std::string title;
        std::string repoRoot;    // the folder the task was made for
        std::string directory;   // where the agent works: the worktree, or repoRoot
        std::string branch;      // "" for a task in the folder itself
        std::string baseCommit;  // what diff and merge compare against; "" without one
        std::string baseBranch;  // shown
        // The full name of the branch the main checkout was on when the task
        // was made ("refs/heads/main"): the only branch it merges onto. ""
        // when that checkout was on a detached HEAD.
        std::string baseRef;
        std::string model;
        std::string mode;
        Status status = Status::Queued;
        std::string sessionId;   // the Claude conversation, once reported
        std::string error;
        std::string prompt;      // the message for the next turn's start
        double cost = 0;
        int64_t createdAt = 0;   // ms since the epoch; the queue's order
        int tryNumber = 1;
        int tries = 1;
        // The agent of the current turn; null between turns. Shared so that a
        // write made after the lock is released keeps it alive.
        std::shared_ptr<ksagent::Session> session;
        // The turn whose agent may change the task; output and the exit of an
        // agent replaced by a newer turn only reach the interface.
        int turn = 0;
        // Writes to the agent are numbered under the lock and made in that
        // order after it: the next number to hand out, the next to be made.
        uint64_t writeTicket = 0;
        uint64_t writeServed = 0;
        // The task's merge in progress, from its start until it has
        // answered: its switch, which stop and discard turn on to end the
        // merge before it writes the main checkout. Null while none runs:
        // one merge of a task at a time.
        std::shared_ptr<std::atomic<bool>> mergeCancel;
        // That merge is writing the main checkout (or removing what it
        // merged): it is no longer stopped, since such a write finishes or
        // is put back whole.
        bool mergeWriting = false;
        // Discards of the task in progress: no merge starts meanwhile, and a
        // merge they ended answers once they have.
        int discarding = 0;
    };

    // The room the tasks' Claude output waits for, as their events do;
    // none when null. Set once before any task starts; no lock guards it.
    std::shared_ptr<ksproc::OutputRoom> room;
    // Guards everything below (every field of every task included).
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Task>> tasks;  // by id, bytewise
    std::function<void(const ksjson::Json&)> emit;       // event sink; may be empty
    std::function<ksagent::StartOptions(const std::string&)> optionsFor;
    int maxRunning = kDefaultLimit;
    int sequence = 0;
    bool closed = false;  // set by shutdown: no task starts any more
    // Events waiting for delivery, in the order of the changes, and whether
    // a thread is delivering them now.
    std::vector<ksjson::Json> outbox;
    bool flushing = false;
    // Retire threads that have not ended, and detached sessions that are
    // still being stopped; shutdown and the destructor wait for both to be 0.
    int retiring = 0;
    int stopping = 0;
    // Signalled when a count above drops or a write turn is served.
    std::condition_variable wake;

    // Worktrees moved aside by removeWorktree, whose files `remover` deletes
    // after the reply (deleting a large checkout takes long): their names in
    // the worktrees folder. Guarded by removalMutex, which is taken alone.
    std::mutex removalMutex;
    std::condition_variable removalWake;
    std::vector<std::string> removals;
    bool removalStopped = false;  // set by shutdown: the thread stops between two files
    std::thread remover;

    // Settles what git writes of programs that ended in the middle left
    // (startSettling starts it; shutdown stops it between two records and
    // waits for it). Guarded by settlerMutex, taken alone.
    std::mutex settlerMutex;
    std::thread settler;
    std::shared_ptr<std::atomic<bool>> settlerStop = std::make_shared<std::atomic<bool>>(false);

    Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    // Starts settling, beside the program, what git writes of programs that
    // ended in the middle left; once, and not once shutting down.
    void startSettling();

    // Installs both callbacks; called once, before anything else.
    void init(std::function<void(const ksjson::Json&)> sink,
              std::function<ksagent::StartOptions(const std::string&)> options);

    // Makes one task per try; an empty list means failure, with error set.
    std::vector<std::string> create(const CreateRequest& request, std::string& error);
    // Starts queued tasks, oldest first, while fewer than maxRunning run.
    void pump();
    // All tasks in id order, and the current limit.
    ksjson::Json list();
    int limit();
    // Stores the limit clamped to 1..8, then pumps.
    void setMaxRunning(int limit);

    // A follow-up message: to the live agent, or queued for a new turn that
    // resumes the conversation.
    bool send(const std::string& id, const std::string& text, std::string& error);
    // Ends the task's agent; a running or queued task becomes "stopped".
    // A merge of the task in progress ends before it writes the main
    // checkout; one that writes it already is not stopped, and the answer
    // is false with why.
    bool stop(const std::string& id, std::string& error);
    // A control request (compact JSON) or a control response (compact JSON)
    // to the task's agent.
    bool control(const std::string& id, const std::string& request, std::string& error);
    bool respond(const std::string& id, const std::string& response, std::string& error);
    // Stops every agent and waits for the retire threads; no task starts
    // afterwards. Any number of times.
    void shutdown();

    // The task's changes against its base commit; null with error on failure.
    ksjson::Json diff(const std::string& id, std::string& error);
    // Commits what the agent left in the worktree and merges the branch.
    // `note`, when given, says what of the worktree was left in place.
    // Refused while another merge of the task runs.
    bool merge(const std::string& id, std::string& error, std::string* note = nullptr);
    // Drops the worktree and the branch; `note` as for merge. A merge of the
    // task in progress is ended first when it has not begun to write the
    // main checkout, and waited for when it has; a task merged is not
    // discarded.
    bool discard(const std::string& id, std::string& error, std::string* note = nullptr);

private:
    enum class WriteKind { User, Control, Response };
    struct Write {
        Task* task = nullptr;
        std::shared_ptr<ksagent::Session> session;
        uint64_t ticket = 0;
        WriteKind kind = WriteKind::User;
        std::string text;
    };

    // What a merge reads of its task, copied under the lock.
    struct MergeOf {
        std::string id, title, repoRoot, directory, branch, base, baseRef;
    };

    // With the lock held.
    Task* find(const std::string& id);
    ksjson::Json describe(const Task& task) const;
    void publish(const Task& task);
    bool launch(Task& task, std::string& error, std::vector<Write>& writes,
                std::vector<std::shared_ptr<ksagent::Session>>& old,
                std::vector<std::shared_ptr<ksagent::Session>>& unused);
    Write takeTurn(Task& task, WriteKind kind, std::string text);

    // Without the lock.
    void flush();
    bool deliver(Write& write);
    // A control request or response to a task whose session runs.
    bool writeToRunning(const std::string& id, WriteKind kind, const std::string& text, std::string& error);
    void finishStopped(std::vector<std::shared_ptr<ksagent::Session>>& sessions);
    // Stop's work: the task's agent, and with `merge` also its merge in
    // progress (refused while that merge writes the main checkout).
    bool stopTask(const std::string& id, bool merge, std::string& error);
    // A merge registered under the lock, until it answers: its steps, which
    // end before the main checkout is written once `cancel` is turned on.
    bool mergeSteps(const MergeOf& task, const std::shared_ptr<std::atomic<bool>>& cancel, std::string& error,
                    std::string* note);
    void onLine(const std::string& id, int turn, const std::string& line);
    void onExit(const std::string& id, int turn, int code);
    void emitStderr(const std::string& id, const std::string& chunk);
    void startRetire(const std::string& id);  // after ++retiring under the lock
    void retire(const std::string& id);
    void waitIdle();
    // Removes a task's worktree; "" once removed (or for a task without
    // one), else why it was kept. `checked`: it is already known to hold no
    // repository of the agent's. `left` says what of it stays where it is
    // (another file system mounted inside); untouched when nothing does.
    std::string removeWorktree(const std::string& repoRoot, const std::string& directory, const std::string& branch,
                               bool checked = false, std::string* left = nullptr);
    // After a restart, the task whose merge a killed program left committed
    // as `merged`: its worktree and branch go only when they hold exactly
    // that commit. What was kept and why, with the commands that remove
    // them ("" when nothing needs saying); `kept` when something was.
    std::string finishMerged(const std::string& repoRoot, const std::string& directory, const std::string& branch,
                             const std::string& merged, bool& kept);
    // The settler's work, and what it holds for each record: what a git
    // write into that checkout holds.
    void settleLeft();
    void settleCheckout(const std::string& top, const std::vector<std::function<void()>>& judges);
    enum class Hold { Judge, Later, Stop };
    Hold holdForSettling(const std::string& top, std::shared_ptr<void>& held);
    // Hands a worktree moved aside to `remover`, starting it at the first.
    void removeLater(const std::string& name);
    void removeMovedAside();
    void stopRemoving();
};

// Removes the private index copies that diffs of programs no longer running
// left behind (a program killed in the middle of a diff); those of a running
// program stay. At start-up.
void removeLeftoverIndexCopies();

// The text trimmed, cut before its first LF, and trimmed again: the first
// line of what git printed, as the git layer reads it, and of a title.
using ksgit::firstLine;
// The readable piece of a task's branch name: at most four words of ASCII
// letters and digits, lower case, joined by "-"; "task" when there are none.
std::string slug(const std::string& title);
// The subject of a merged task's commit: the title's first line, cut to
// kSubjectCut bytes + "..." when longer than kSubjectLimit.
std::string commitSubject(const std::string& title);

}  // namespace ksdispatch
