// The task manager: making tasks, the queue, the start of a turn, and what
// happens while a turn runs and when it ends.
#include "dispatch.h"
#include "record.h"
#include "write_record.h"
#include "dispatch_git.h"

#include "events.h"
#include "git.h"
#include "own_folder.h"
#include "door.h"
#include "repo_lock.h"
#include "util.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <memory>
#include <chrono>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ksdispatch {

namespace {

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Where worktrees go: $XDG_DATA_HOME, else ~/.local/share, + /kestrova/worktrees;
// "" when neither names a private place (never a shared folder such as /tmp).
std::string worktreeBase() { return ksutil::ownFolderPath(ksutil::Place::Data, {"worktrees"}); }

// Makes the worktree `name` in the worktrees folder: the user's alone, on a
// way from the data folder that no other account can change, since git
// checks a worktree out by its path and a checkout of a private repository
// must be neither readable nor movable by others. `directory` receives its
// path: the real one the checked way reached, so that git, given it, lands
// in the folder checked. "" or why not.
std::string privateWorktreeFolder(const std::string& name, std::string& directory) {
    const ksutil::OwnFolder folder = ksutil::ownFolder(ksutil::Place::Data, {"worktrees"});
    if (!folder) return folder.error();
    directory = ksutil::pathJoin(folder.real(), name);
    // git checks out into an empty folder that exists.
    if (::mkdirat(folder.fd(), name.c_str(), 0700) != 0) return directory + ": " + ksutil::errnoText(errno);
    return std::string();
}

// Put in the task's output when the program reports an id that could be
// read as something else on a later turn's command line.
constexpr const char* kIgnoredConversationId =
    "Claude reported a conversation id that is not valid; it is ignored, and no later message resumes that "
    "conversation.\n";

}  // namespace

// ---- helpers ------------------------------------------------------------

std::string slug(const std::string& title) {
    std::string out;
    bool pending = false;
    int dashes = 0;
    for (char ch : title) {
        const bool lower = ch >= 'a' && ch <= 'z', upper = ch >= 'A' && ch <= 'Z', digit = ch >= '0' && ch <= '9';
        if (!lower && !upper && !digit) {
            pending = true;
            continue;
        }
        if (pending && !out.empty()) {
            out += '-';
            if (++dashes == 4) break;
        }
        out += upper ? char(ch - 'A' + 'a') : ch;
        pending = false;
        if (out.size() > 31) break;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "task" : out;
}

std::string commitSubject(const std::string& title) {
    std::string subject = firstLine(title);
    if (subject.size() <= kSubjectLimit) return subject;
    size_t cut = kSubjectCut;
    // Never split a character.
    while (cut > 0 && (static_cast<unsigned char>(subject[cut]) & 0xC0) == 0x80) --cut;
    return subject.substr(0, cut) + "...";
}

// ---- the manager ----------------------------------------------------------

const char* statusName(Status status) {
    switch (status) {
        case Status::Queued: return "queued";
        case Status::Running: return "running";
        case Status::Done: return "done";
        case Status::Failed: return "failed";
        case Status::Stopped: return "stopped";
        case Status::Merged: return "merged";
        case Status::Discarded: return "discarded";
    }
    return "failed";
}

Manager::~Manager() {
    kscheckout::setMergedTask(this, nullptr);
    {
        // What the sink reaches (the application's server) may be gone by
        // now; the owner's own shutdown has already told the interface.
        std::lock_guard<std::mutex> lock(mutex);
        emit = nullptr;
    }
    shutdown();
    std::vector<std::unique_ptr<Task>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex);
        optionsFor = nullptr;
        for (auto& entry : tasks) gone.push_back(std::move(entry.second));
        tasks.clear();
    }
}

void Manager::init(std::function<void(const ksjson::Json&)> sink,
                   std::function<ksagent::StartOptions(const std::string&)> options) {
    // A merge a program killed in the middle committed is finished as
    // after a merge, but for the user's work in the task's checkout.
    kscheckout::setMergedTask(this, [this](const kscheckout::MergeState& s) {
        kscheckout::TaskLeft left;
        left.said = finishMerged(s.top, s.worktree, s.branch, s.theirs, left.kept);
        return left;
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        emit = std::move(sink);
        optionsFor = std::move(options);
    }
}

void Manager::startSettling() {
    // Beside the program, not before it: each record may cost seconds of
    // git, and a checkout on a hung mount would hold the window and the
    // server.
    std::lock_guard<std::mutex> lock(settlerMutex);
    if (settler.joinable() || settlerStop->load()) return;
    try {
        settler = std::thread([this] { settleLeft(); });
    } catch (...) {
        // No thread: the next start looks at them.
    }
}

namespace {

// Below the window and the server, which start beside it; the git runs the
// thread starts inherit this.
void lowerThisThread() {
    constexpr int kSettlerNice = 10;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kSettlerNice);
}

}  // namespace

void Manager::settleLeft() {
    lowerThisThread();
    // Each record is judged holding its checkout, in the records' order
    // within a checkout; "" gathers those that name none.
    std::vector<std::pair<std::string, std::vector<std::function<void()>>>> byTop;
    std::map<std::string, size_t> slot;
    kscheckout::Settling how;
    how.atStart = true;
    how.each = [&](const std::string& top, std::function<void()> judge) {
        auto it = slot.find(top);
        if (it == slot.end()) {
            it = slot.emplace(top, byTop.size()).first;
            byTop.emplace_back(top, std::vector<std::function<void()>>());
        }
        byTop[it->second].second.push_back(std::move(judge));
    };
    // What merges of a program killed in the middle left in a checkout,
    // told on the error output as each is judged.
    how.found = [](const kscheckout::Leftover& l) {
        if (!l.said.empty()) std::fprintf(stderr, "Kestrova: %s\n", l.said.c_str());
    };
    kscheckout::settleLeftovers(std::string(), how);
    // And what the user's own git writes left.
    how.found = [](const kscheckout::Leftover& l) {
        if (!l.said.empty() && !l.kept) std::fprintf(stderr, "Kestrova: %s.\n", l.said.c_str());
    };
    kscheckout::settleWrites(std::string(), how);
    // A few checkouts side by side: a slow one, or one on a disk that no
    // longer answers, holds back only its own records.
    std::atomic<size_t> next{0};
    const auto work = [&] {
        lowerThisThread();
        for (size_t i = next++; i < byTop.size(); i = next++) settleCheckout(byTop[i].first, byTop[i].second);
    };
    std::vector<std::thread> helpers;
    for (size_t n = 1; n < std::min<size_t>(byTop.size(), 4); ++n) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;  // fewer side by side
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
}

void Manager::settleCheckout(const std::string& top, const std::vector<std::function<void()>>& judges) {
    for (const std::function<void()>& judge : judges) {
        std::shared_ptr<void> held;
        const Hold h = holdForSettling(top, held);
        if (h != Hold::Judge) return;  // the rest stay for the next write there or the next start
        judge();
    }
}

Manager::Hold Manager::holdForSettling(const std::string& top, std::shared_ptr<void>& held) {
    if (settlerStop->load() || ksproc::terminating()) return Hold::Stop;
    struct stat st;
    // Nothing stands there to hold: the record is judged as away.
    if (::stat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Hold::Judge;
    struct Held {
        ksgit::RepoWriteLock lock;
        std::unique_ptr<kscheckout::DoorClosed> door;
        Held(const std::string& folder, const std::shared_ptr<const std::atomic<bool>>& stop)
            : lock(folder, ksgit::kRepoLockWaitMs, stop) {}
    };
    auto h = std::make_shared<Held>(top, settlerStop);
    if (h->lock.locked()) {
        // As a git write there holds it: the whole checkout.
        h->door.reset(new kscheckout::DoorClosed(top, {}, kscheckout::kDoorWaitMs, kscheckout::kGitWriting, false, true));
        if (h->door->closed()) {
            held = std::move(h);
            return Hold::Judge;
        }
    }
    if (settlerStop->load() || ksproc::terminating()) return Hold::Stop;
    const std::string why = h->lock.locked() ? std::string(h->door->refusal()) : h->lock.refusal();
    std::fprintf(stderr,
                 "Kestrova: %s: what a run of the program that ended in the middle left there is looked at by the "
                 "next git write there or the next start (%s).\n",
                 ksutil::validUtf8(top).c_str(), why.c_str());
    return Hold::Later;
}

Manager::Task* Manager::find(const std::string& id) {
    auto it = tasks.find(id);
    return it == tasks.end() ? nullptr : it->second.get();
}

ksjson::Json Manager::describe(const Task& t) const {
    ksjson::Json o = ksjson::Json::object();
    o.set("id", t.id);
    o.set("title", t.title);
    o.set("status", statusName(t.status));
    o.set("directory", t.directory);
    o.set("repoRoot", t.repoRoot);
    o.set("branch", t.branch);
    o.set("baseBranch", t.baseBranch);
    o.set("worktree", !t.branch.empty());
    o.set("model", t.model);
    o.set("mode", t.mode);
    o.set("sessionId", t.sessionId);
    o.set("error", t.error);
    o.set("cost", t.cost);
    o.set("createdAt", static_cast<double>(t.createdAt));
    o.set("try", t.tryNumber);
    o.set("tries", t.tries);
    o.set("live", t.session != nullptr);
    return o;
}

void Manager::publish(const Task& t) {
    outbox.push_back(dispatchStateEvent(describe(t)));
}

void Manager::flush() {
    std::unique_lock<std::mutex> lock(mutex);
    // Whoever is delivering already takes what was added meanwhile, in order.
    if (flushing) return;
    flushing = true;
    while (!outbox.empty()) {
        std::vector<ksjson::Json> batch;
        batch.swap(outbox);
        auto sink = emit;
        lock.unlock();
        if (sink) {
            for (const auto& event : batch) {
                try {
                    sink(event);
                } catch (...) {
                    // An event that cannot be delivered is dropped; the rest still go.
                }
            }
        }
        lock.lock();
    }
    flushing = false;
}

ksjson::Json Manager::list() {
    std::lock_guard<std::mutex> lock(mutex);
    ksjson::Json out = ksjson::Json::array();
    for (const auto& entry : tasks) out.push(describe(*entry.second));
    return out;
}

int Manager::limit() {
    std::lock_guard<std::mutex> lock(mutex);
    return maxRunning;
}

void Manager::setMaxRunning(int n) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        maxRunning = std::min(kMaxLimit, std::max(kMinLimit, n));
    }
    pump();
}

// ---- create -----------------------------------------------------------------

std::vector<std::string> Manager::create(const CreateRequest& req, std::string& error) {
    std::vector<std::string> ids;
    const std::string prompt = ksutil::trim(req.task);
    if (prompt.empty()) {
        error = "describe the task first";
        return ids;
    }
    if (req.root.empty() || !ksutil::dirExists(req.root)) {
        error = "that folder does not exist";
        return ids;
    }
    std::string base, baseBranch, baseRef;
    // Worktrees are added under the main checkout's lock: they change its
    // refs and its list of worktrees.
    std::unique_ptr<ksgit::RepoWriteLock> writer;
    if (req.worktree) {
        writer.reset(new ksgit::RepoWriteLock(req.root));
        if (!writer->locked()) {
            error = std::string("could not create a worktree: ") + writer->refusal();
            return ids;
        }
        ksproc::Result head = ksgit::git(req.root, "rev-parse -q --verify HEAD", kGitMs);
        base = firstLine(head.out);
        if (!succeeded(head) || !safeRef(base)) {
            // No commit yet, or no repository: -q leaves git silent on the
            // first, and the second is what this reply says too. Anything
            // else (a repository git refuses to read, say) is git's reason.
            const std::string why = ksutil::trim(head.err);
            if (succeeded(head) || (head.ok && !head.timedOut && head.exitCode == 1 && why.empty()) ||
                why.find("not a git repository") != std::string::npos)
                error = "a worktree needs a git repository with at least one commit";
            else
                error = "could not create a worktree: " + ksutil::validUtf8(why.empty() ? unfinished(head) : why);
            return ids;
        }
        baseBranch = ksutil::validUtf8(firstLine(ksgit::git(req.root, "rev-parse --abbrev-ref HEAD", kGitMs).out));
        const ksproc::Result ref = ksgit::git(req.root, "symbolic-ref -q HEAD", kGitMs);
        if (succeeded(ref)) baseRef = firstLine(ref.out);
    } else {
        ksproc::Result head = ksgit::git(req.root, "rev-parse HEAD", kGitMs);
        if (succeeded(head) && safeRef(firstLine(head.out))) base = firstLine(head.out);
    }
    // Several tries in one folder would overwrite each other's edits.
    const int tries = req.worktree ? std::min(kMaxTries, std::max(1, req.tries)) : 1;

    for (int k = 1; k <= tries; ++k) {
        auto task = std::make_unique<Task>();
        {
            std::lock_guard<std::mutex> lock(mutex);
            const int64_t now = nowMs();
            ++sequence;
            task->id = "t" + std::to_string(sequence) + "-" + std::to_string(now % 100000);
        }
        Task& t = *task;
        const std::string title = ksutil::trim(req.title);
        t.title = title.empty() ? prompt : title;
        t.repoRoot = req.root;
        t.baseCommit = base;
        t.baseBranch = baseBranch;
        t.baseRef = baseRef;
        t.model = req.model;
        t.mode = req.plan ? "plan" : req.mode;
        t.status = Status::Queued;
        t.prompt = prompt;
        t.createdAt = nowMs();
        t.tryNumber = k;
        t.tries = tries;
        if (req.worktree) {
            const std::string folder = worktreeBase();
            if (folder.empty()) {
                error = "could not create a worktree: neither XDG_DATA_HOME nor HOME is set";
                break;
            }
            t.branch = "kestrova/" + slug(t.title) + "-" + t.id;
            const std::string unmade = privateWorktreeFolder(t.id, t.directory);
            if (!unmade.empty()) {
                error = "could not create a worktree: " + ksutil::validUtf8(unmade);
                break;
            }
            // Git makes the branch before it writes the checkout: a branch
            // that was not there before is ours to take back if that fails.
            const std::string ref = "refs/heads/" + t.branch;
            const ksproc::Result had = ksgit::git(req.root, "rev-parse -q --verify " + ksproc::quote(ref), kGitMs);
            const bool branchWasThere = !(had.ok && !had.timedOut && had.exitCode == 1);
            ksproc::Result add = ksgit::git(req.root,
                                     "worktree add -b " + ksproc::quote(t.branch) + " " + ksproc::quote(t.directory) +
                                         " " + ksproc::quote(base),
                                     kGitLongMs);
            if (!succeeded(add)) {
                // What git left of it (a run ended before its own clean-up):
                // its record and checkout, then the branch, still at the start.
                ksgit::git(req.root, "worktree remove --force " + ksproc::quote(t.directory), kGitMs);
                if (!branchWasThere)
                    ksgit::git(req.root, "update-ref -d " + ksproc::quote(ref) + " " + ksproc::quote(base), kGitMs);
                ::rmdir(t.directory.c_str());  // only when git left it empty
                error = "could not create a worktree: " + failureLine(add, false, "worktree", kGitLongMs);
                break;
            }
        } else {
            t.directory = req.root;
        }
        ids.push_back(t.id);
        {
            std::lock_guard<std::mutex> lock(mutex);
            publish(t);
            tasks[t.id] = std::move(task);
        }
        flush();
    }
    writer.reset();
    pump();
    return ids;
}

// ---- queue and launch -------------------------------------------------------

void Manager::pump() {
    std::vector<Write> writes;
    std::vector<std::shared_ptr<ksagent::Session>> old, unused;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        int running = 0;
        std::vector<Task*> queued;
        for (auto& entry : tasks) {
            if (entry.second->status == Status::Running) ++running;
            if (entry.second->status == Status::Queued) queued.push_back(entry.second.get());
        }
        std::stable_sort(queued.begin(), queued.end(),
                         [](const Task* a, const Task* b) { return a->createdAt < b->createdAt; });
        for (Task* t : queued) {
            if (running >= maxRunning) break;
            std::string error;
            if (launch(*t, error, writes, old, unused)) {
                ++running;
            } else {
                t->status = Status::Failed;
                t->error = error;
            }
            publish(*t);
        }
        stopping += int(old.size());
    }
    flush();
    for (auto& w : writes) deliver(w);
    unused.clear();  // never started: nothing to stop
    for (auto& s : old) s->stop();
    finishStopped(old);
}

bool Manager::launch(Task& t, std::string& error, std::vector<Write>& writes,
                     std::vector<std::shared_ptr<ksagent::Session>>& old,
                     std::vector<std::shared_ptr<ksagent::Session>>& unused) {
    ksagent::StartOptions options;
    options.command.clear();
    if (optionsFor) options = optionsFor(t.directory);
    if (options.command.empty()) {
        error = "the Claude CLI could not be found";
        return false;
    }
    options.cwd = t.directory;
    if (!t.model.empty()) options.model = t.model;
    options.permissionMode = t.mode;
    options.resume = t.sessionId;

    auto session = std::make_shared<ksagent::Session>();
    const std::string id = t.id;
    const int turn = t.turn + 1;
    session->onLine = [this, id, turn](const std::string& line) { onLine(id, turn, line); };
    session->onExit = [this, id, turn](int code) { onExit(id, turn, code); };
    session->onStderr = [this, id](const std::string& chunk) { emitStderr(id, chunk); };
    session->onOverlong = [this, id] { emitStderr(id, ksagent::overlongLineNote()); };
    session->room = room;
    if (!session->start(options, error)) {
        unused.push_back(std::move(session));
        return false;
    }
    // The callbacks wait for the lock, so none has run yet.
    t.turn = turn;
    if (t.session) old.push_back(std::move(t.session));
    t.session = session;
    if (!t.prompt.empty()) {
        writes.push_back(takeTurn(t, WriteKind::User, std::move(t.prompt)));
        t.prompt.clear();
    }
    t.status = Status::Running;
    t.error.clear();
    return true;
}

// ---- writes to an agent ---------------------------------------------------------

Manager::Write Manager::takeTurn(Task& task, WriteKind kind, std::string text) {
    Write w;
    w.task = &task;
    w.session = task.session;
    w.ticket = task.writeTicket++;
    w.kind = kind;
    w.text = std::move(text);
    return w;
}

bool Manager::deliver(Write& w) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return w.task->writeServed == w.ticket; });
    }
    bool ok = false;
    if (w.session) {
        std::string requestId;
        switch (w.kind) {
        case WriteKind::User: ok = ksproc::queued(w.session->sendUserMessage(w.text)); break;
        case WriteKind::Control: ok = ksproc::queued(w.session->sendControl(w.text, requestId)); break;
        case WriteKind::Response: ok = ksproc::queued(w.session->sendControlResponse(w.text)); break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++w.task->writeServed;
    wake.notify_all();
    return ok;
}

// ---- a running turn ---------------------------------------------------------------

void Manager::onLine(const std::string& id, int turn, const std::string& line) {
    bool retireNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t) return;
        if (turn == t->turn) {
            const ksjson::Json msg = ksjson::Json::parse(line);
            const std::string& type = msg["type"].asString();
            if (type == "system" && msg["subtype"].asString() == "init") {
                const ksjson::Json& reported = msg["session_id"];
                if (reported.isString() && ksagent::isConversationId(reported.asString()))
                    t->sessionId = reported.asString();
                else if (reported.isString())
                    outbox.push_back(dispatchStderrEvent(id, kIgnoredConversationId));
            } else if (type == "result" && t->status != Status::Merged && t->status != Status::Discarded) {
                const bool failed = msg["is_error"].isBool() && msg["is_error"].boolean;
                t->status = failed ? Status::Failed : Status::Done;
                if (msg["total_cost_usd"].isNumber()) t->cost = msg["total_cost_usd"].number;
                if (failed) t->error = msg["result"].asString();
                retireNow = true;
            }
        }
        outbox.push_back(dispatchLineEvent(id, line));
        if (retireNow) {
            publish(*t);
            ++retiring;
        }
    }
    flush();
    if (retireNow) startRetire(id);
}

void Manager::onExit(const std::string& id, int turn, int code) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        // An agent that a newer turn replaced is no longer the task's.
        if (!t || turn != t->turn) return;
        if (t->status == Status::Running) {
            t->status = Status::Failed;
            t->error = "Claude stopped unexpectedly (exit code " + std::to_string(code) + ")";
            publish(*t);
        }
        ++retiring;
    }
    flush();
    startRetire(id);
}

void Manager::emitStderr(const std::string& id, const std::string& chunk) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        outbox.push_back(dispatchStderrEvent(id, chunk));
    }
    flush();
}

void Manager::startRetire(const std::string& id) {
    // The end of a turn is handled off the session's own threads, which
    // stopping the session joins.
    try {
        std::thread([this, id] {
            retire(id);
            std::lock_guard<std::mutex> lock(mutex);
            --retiring;
            wake.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        --retiring;
        wake.notify_all();
    }
}

void Manager::retire(const std::string& id) {
    std::vector<std::shared_ptr<ksagent::Session>> detached;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        // A follow-up put the agent back to work, or a new turn started.
        if (!t || t->status == Status::Running) return;
        if (t->session) {
            detached.push_back(std::move(t->session));
            ++stopping;
        }
        publish(*t);
    }
    flush();
    for (auto& s : detached) s->stop();
    pump();
    finishStopped(detached);
}

void Manager::finishStopped(std::vector<std::shared_ptr<ksagent::Session>>& sessions) {
    if (sessions.empty()) return;
    const int n = int(sessions.size());
    sessions.clear();  // destroyed here unless a write still holds one
    std::lock_guard<std::mutex> lock(mutex);
    stopping -= n;
    wake.notify_all();
}

// ---- follow-ups, stop, control ------------------------------------------------------

bool Manager::send(const std::string& id, const std::string& text, std::string& error) {
    Write w;
    bool requeued = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t) {
            error = "no such task";
            return false;
        }
        if (t->status == Status::Merged || t->status == Status::Discarded) {
            error = "that task is closed";
            return false;
        }
        // Its agent would work in the checkout the merge is committing and
        // then removes.
        if (t->mergeCancel) {
            error = "not sent: the task is being merged";
            return false;
        }
        if (!t->session || !t->session->running) {
            t->prompt = text;
            t->status = Status::Queued;
            requeued = true;
        } else {
            t->status = Status::Running;
            w = takeTurn(*t, WriteKind::User, text);
        }
        publish(*t);
    }
    flush();
    if (requeued) {
        pump();
        return true;
    }
    if (!deliver(w)) {
        error = "could not write to the session";
        return false;
    }
    return true;
}

bool Manager::stop(const std::string& id, std::string& error) { return stopTask(id, true, error); }

bool Manager::stopTask(const std::string& id, bool merge, std::string& error) {
    std::vector<std::shared_ptr<ksagent::Session>> detached;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t) {
            error = "no such task";
            return false;
        }
        if (merge && t->mergeCancel) {
            if (t->mergeWriting) {
                error = "not stopped: the task's merge is writing the checkout now";
                return false;
            }
            t->mergeCancel->store(true);
        }
        if (t->session) {
            detached.push_back(std::move(t->session));
            ++stopping;
        }
        if (t->status == Status::Running || t->status == Status::Queued) t->status = Status::Stopped;
        t->prompt.clear();
        publish(*t);
    }
    flush();
    for (auto& s : detached) s->stop();
    pump();
    finishStopped(detached);
    return true;
}

bool Manager::control(const std::string& id, const std::string& request, std::string& error) {
    return writeToRunning(id, WriteKind::Control, request, error);
}

bool Manager::respond(const std::string& id, const std::string& response, std::string& error) {
    return writeToRunning(id, WriteKind::Response, response, error);
}

bool Manager::writeToRunning(const std::string& id, WriteKind kind, const std::string& text, std::string& error) {
    Write w;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t || !t->session) {
            error = "that task is not running";
            return false;
        }
        w = takeTurn(*t, kind, text);
    }
    if (!deliver(w)) {
        error = "could not write to the session";
        return false;
    }
    return true;
}

// ---- shutdown -------------------------------------------------------------------------

void Manager::shutdown() {
    // Stops between two records (a git run there ends within its time).
    {
        std::lock_guard<std::mutex> lock(settlerMutex);
        settlerStop->store(true);
    }
    if (settler.joinable()) settler.join();
    std::vector<std::shared_ptr<ksagent::Session>> detached;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed) {
            closed = true;
            for (auto& entry : tasks)
                if (entry.second->session) detached.push_back(std::move(entry.second->session));
            stopping += int(detached.size());
        }
    }
    flush();
    // All at once: each may take its grace times before it is killed.
    std::vector<std::thread> stoppers;
    for (auto& s : detached) {
        try {
            stoppers.emplace_back([s] { s->stop(); });
        } catch (...) {
            s->stop();
        }
    }
    for (auto& th : stoppers) th.join();
    finishStopped(detached);
    waitIdle();
    stopRemoving();
}

void Manager::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return retiring == 0 && stopping == 0; });
}

}  // namespace ksdispatch
