// A task's merge through the task manager against the same steps by hand.
// Each run starts from a copy of one committed repository; the task's
// worktree gets the change, left uncommitted as an agent leaves it, while
// the main branch moves on with a commit of its own; a twin copy gets the
// same change in a worktree of its own and the same commit on main. Then the
// manager's merge (checks, staging and the commit in the task's checkout,
// git's merge, the worktree's removal) and the steps by hand (`add -A` and
// `commit` in the worktree, `git merge --no-ff`, `worktree remove`,
// `branch -d`) are timed, alternating which goes first, and both merge
// commits must hold the same tree before any figure is printed.
// Usage: merge_bench [RUNS] [SCENARIO]  (1 or 2 runs only that one)
#include "dispatch.h"
#include "proc.h"
#include "util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Scenario {
    const char* name;
    int files;    // in the repository
    int changed;  // of those, changed by the task
    int added;    // new files of the task
};

const Scenario kScenarios[] = {
    {"3,000 files, 100 changed and 100 added", 3000, 100, 100},
    {"20,000 changed paths", 20000, 20000, 0},
};

std::string q(const std::string& s) { return ksproc::quote(s); }

// Runs a shell command; stops the bench when it fails.
std::string sh(const std::string& command, uint32_t timeoutMs = 600000) {
    ksproc::Options o;
    o.timeoutMs = timeoutMs;
    o.out = o.err = {size_t(64) << 20, ksproc::OverCap::Stop};
    const ksproc::Result r = ksproc::run(command, o);
    if (!r.ok || r.exitCode != 0) {
        std::fprintf(stderr, "failed (%d): %s\n%s%s\n", r.exitCode, command.c_str(), r.out.c_str(), r.err.c_str());
        std::exit(1);
    }
    return r.out;
}

std::string fileName(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "src/d%03d/file%05d.txt", i / 100, i);
    return name;
}

void writeFile(const std::string& path, const std::string& text) {
    ksutil::ensureDir(ksutil::dirName(path));
    if (!ksutil::writeFileRaw(path, text)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// The repository every run copies: `files` files of a few lines, committed.
void makeTemplate(const std::string& dir, const Scenario& s) {
    for (int i = 0; i < s.files; ++i)
        writeFile(dir + "/" + fileName(i), "line one of " + std::to_string(i) + "\nline two\nline three\n");
    writeFile(dir + "/main.txt", "main\n");
    // Packed, as a repository that has lived a while is.
    sh("cd " + q(dir) + " && git init -q -b main && git add -A && git commit -qm base && git gc -q");
}

// The task's change in the checkout at dir, left uncommitted.
void taskChange(const std::string& dir, const Scenario& s) {
    for (int i = 0; i < s.changed; ++i) {
        const std::string path = dir + "/" + fileName(i);
        std::string text;
        ksutil::readFileRaw(path, text);
        writeFile(path, text + "changed by the task\n");
    }
    for (int i = 0; i < s.added; ++i) writeFile(dir + "/new/added" + std::to_string(i) + ".txt", "added\n");
}

// The main branch moves on meanwhile.
void mainChange(const std::string& dir) {
    writeFile(dir + "/main.txt", "main moved on\n");
    sh("cd " + q(dir) + " && git commit -qam 'main moves on'");
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Git reads file times to the second: files written in the second their
// index was written are read again by every later git run until the index
// is written in a later one. A task's work takes longer than that, so the
// change is made a second after the checkout on both sides.
void aSecondLater() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

std::string treeOf(const std::string& repo) { return ksutil::trim(sh("git -C " + q(repo) + " rev-parse HEAD^{tree}")); }

// The manager's merge of a task made in a copy of the template.
double programMerge(const std::string& work, const std::string& tmpl, const Scenario& s, int run, std::string& tree) {
    const std::string repo = work + "/program" + std::to_string(run);
    sh("cp -a " + q(tmpl) + " " + q(repo));
    ksdispatch::Manager manager;
    // The agent is a program that ends at once: the bench writes its change.
    manager.init([](const ksjson::Json&) {},
                 [](const std::string&) {
                     ksagent::StartOptions o;
                     o.command = "/bin/true";
                     return o;
                 });
    ksdispatch::CreateRequest request;
    request.task = "bench";
    request.root = repo;
    std::string error;
    const std::vector<std::string> ids = manager.create(request, error);
    if (ids.empty()) {
        std::fprintf(stderr, "no task: %s\n", error.c_str());
        std::exit(1);
    }
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        directory = manager.tasks[ids[0]]->directory;
    }
    aSecondLater();
    taskChange(directory, s);
    mainChange(repo);
    const auto t0 = std::chrono::steady_clock::now();
    const bool merged = manager.merge(ids[0], error);
    const double ms = msSince(t0);
    if (!merged) {
        std::fprintf(stderr, "the task did not merge: %s\n", error.c_str());
        std::exit(1);
    }
    tree = treeOf(repo);
    manager.shutdown();
    // The checkout the manager moved aside and deletes after its reply goes
    // before the next run is timed, as the plain side's removal does.
    sh("rm -rf " + q(repo) + " " + q(work) + "/data/kestrova/worktrees/.removing-*");
    return ms;
}

// By hand: the same change in a worktree of a copy and the same commit on
// main; then, timed, the task's commit in its worktree (`add -A`, `commit`)
// as `commitMs`, `git merge --no-ff` (the return value), and what follows
// the merge, the worktree and the branch removed, as `cleanupMs`.
double plainMerge(const std::string& work, const std::string& tmpl, const Scenario& s, int run, std::string& tree,
                  double& commitMs, double& cleanupMs) {
    const std::string repo = work + "/plain" + std::to_string(run), wt = work + "/plain-wt" + std::to_string(run);
    sh("cp -a " + q(tmpl) + " " + q(repo) + " && git -C " + q(repo) + " worktree add -q -b task " + q(wt) + " HEAD");
    aSecondLater();
    taskChange(wt, s);
    mainChange(repo);
    auto t0 = std::chrono::steady_clock::now();
    sh("cd " + q(wt) + " && git add -A && git commit -qm 'work of the task'");
    commitMs = msSince(t0);
    t0 = std::chrono::steady_clock::now();
    sh("git -C " + q(repo) + " merge -q --no-ff --no-edit task");
    const double ms = msSince(t0);
    t0 = std::chrono::steady_clock::now();
    sh("git -C " + q(repo) + " worktree remove --force " + q(wt) + " && git -C " + q(repo) + " branch -q -d task");
    cleanupMs = msSince(t0);
    tree = treeOf(repo);
    sh("rm -rf " + q(repo));
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;
    char tmpl[] = "/tmp/merge-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string work = tmpl;
    // Git and the manager's worktrees in the bench's own folders.
    ::setenv("HOME", work.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work + "/data").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // No background gc started by one run holds up the next or its copy.
    sh("git config --global user.name bench && git config --global user.email bench@example.com && "
       "git config --global gc.auto 0");

    for (const Scenario& s : kScenarios) {
        if (only && &s != &kScenarios[only - 1]) continue;
        const std::string base = work + "/template";
        makeTemplate(base, s);
        std::vector<double> program, plain, plainAll;
        for (int run = 0; run < runs; ++run) {
            std::string programTree, plainTree;
            double commit = 0, cleanup = 0;
            if (run % 2 == 0) {
                program.push_back(programMerge(work, base, s, run, programTree));
                plain.push_back(plainMerge(work, base, s, run, plainTree, commit, cleanup));
            } else {
                plain.push_back(plainMerge(work, base, s, run, plainTree, commit, cleanup));
                program.push_back(programMerge(work, base, s, run, programTree));
            }
            plainAll.push_back(commit + plain.back() + cleanup);
            if (programTree != plainTree || programTree.empty()) {
                std::fprintf(stderr, "%s: the merges differ (%s against %s)\n", s.name, programTree.c_str(),
                             plainTree.c_str());
                return 1;
            }
        }
        sh("rm -rf " + q(base));
        const double p = median(program), g = median(plain), a = median(plainAll);
        std::printf("%s (median of %d, same tree each run):\n", s.name, runs);
        std::printf("  task merge %.0f ms; git merge --no-ff %.0f ms: ratio %.2f\n", p, g, p / g);
        std::printf("  by hand: add -A and commit in the task's worktree, git merge --no-ff, worktree remove, "
                    "branch -d: %.0f ms: ratio %.2f\n",
                    a, p / a);
        auto list = [](const char* what, const std::vector<double>& v) {
            std::printf("  %s (ms):", what);
            for (double x : v) std::printf(" %.0f", x);
            std::printf("\n");
        };
        list("task merge runs", program);
        list("git merge runs", plain);
        list("by hand runs", plainAll);
        std::fflush(stdout);
    }
    sh("rm -rf " + q(work));
    return 0;
}
