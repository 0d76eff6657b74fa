// Reply size, memory and CPU of the git listings of a very large
// repository, through the real server: /api/git/status of a repository with
// UNTRACKED untracked files (300,000), with and without line counts, and
// /api/git/graph of a repository with BRANCHES branches (50,000) on one
// commit. Beside each, the plain git command run on the same repository:
// `git status --porcelain -z --untracked-files=all`, and `git for-each-ref`.
// Each reply is checked against what git itself lists before any figure is
// printed: its entries are the first ones of git's list, and the entries
// shown plus the count left out make git's whole list.
// Not part of CI.
//   listing_bench [UNTRACKED] [BRANCHES] [RUNS]
// Resident growth: the peak during the request (VmHWM, lowered to the
// present before each request) over the resident memory before it (VmRSS),
// and what is still held after it (memory freed before is given back to
// the system first). CPU: the program's own (user + system,
// every thread; the client here only writes the reply to a file), and that
// of the git children it ran.
#include "app.h"
#include "json.h"
#include "startup.h"
#include "util.h"

// The tests' readers of resident memory, compiled in (the benchmark links
// only the library).
#include "../../tests/helpers/process_tree.cpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using ksjson::Json;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "set-up failed: %s\n", command.c_str());
        std::exit(2);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

double cpuSeconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One measured piece of work.
struct Figures {
    int status = 0;
    size_t bytes = 0;
    double seconds = 0;
    double peakMb = 0;   // peak resident growth
    double heldMb = 0;   // resident growth still there afterwards
    double ownCpu = 0;   // this process
    double childCpu = 0; // its reaped children (git)
};

template <typename F>
Figures measure(F&& work) {
    Figures f;
    // Memory freed earlier (a checked reply, an earlier request) is given
    // back first, so that this request's growth is its own.
    ::malloc_trim(0);
    kstest::resetPeakResident();
    const double before = double(kstest::residentBytes());
    const double own = cpuSeconds(RUSAGE_SELF), children = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    work(f);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.ownCpu = cpuSeconds(RUSAGE_SELF) - own;
    f.childCpu = cpuSeconds(RUSAGE_CHILDREN) - children;
    f.peakMb = (double(kstest::peakResidentBytes()) - before) / 1048576.0;
    f.heldMb = (double(kstest::residentBytes()) - before) / 1048576.0;
    return f;
}

// One GET; the body goes to a file as it arrives, so the client holds
// nothing of it.
void get(int port, const std::string& token, const std::string& target, const std::string& bodyFile, Figures& f) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return;
    }
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-token: " + token +
                             "\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, head.data(), head.size());
    const int out = ::open(bodyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string headText;
    bool inBody = false;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        if (inBody) {
            f.bytes += size_t(n);
            (void)!::write(out, buf, size_t(n));
            continue;
        }
        headText.append(buf, size_t(n));
        const size_t end = headText.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        f.status = std::atoi(headText.c_str() + 9);
        const std::string rest = headText.substr(end + 4);
        f.bytes += rest.size();
        (void)!::write(out, rest.data(), rest.size());
        inBody = true;
    }
    ::close(out);
    ::close(fd);
}

// The plain git command, its output to a file.
void plain(const std::string& repo, const std::string& args, const std::string& outFile, Figures& f) {
    const int code = std::system(("cd '" + repo + "' && git " + args + " > '" + outFile + "'").c_str());
    f.status = code == 0 ? 0 : 1;
    struct stat st {};
    f.bytes = ::stat(outFile.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

std::vector<std::string> splitAt(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t at = text.find(sep, start);
        if (at == std::string::npos) at = text.size();
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return out;
}

int64_t number(const Json& j, const char* key) { return j.has(key) ? int64_t(j[key].number) : 0; }

// The status reply against git's own list: the first paths of it, and with
// the count left out, all of it. "" when it matches, else why not.
std::string checkStatus(const std::string& body, const std::string& porcelain) {
    std::vector<std::string> git;
    const std::vector<std::string> recs = splitAt(porcelain, '\0');
    for (size_t i = 0; i < recs.size(); ++i) {
        git.push_back(recs[i].substr(3));
        if (recs[i][0] == 'R' || recs[i][0] == 'C') ++i;
    }
    std::sort(git.begin(), git.end());
    const Json j = Json::parse(body);
    const Json& st = j["repos"][0];
    if (!st["isRepo"].boolean) return "no status: " + body.substr(0, 200);
    const std::vector<Json>& files = st["files"].asArray();
    if (files.size() > git.size()) return "more paths than git lists";
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i]["path"].asString() != git[i]) return "path " + std::to_string(i) + " is not git's";
    const int64_t omitted = number(st, "filesOmitted");
    if (int64_t(files.size()) + omitted != int64_t(git.size()))
        return "listed " + std::to_string(files.size()) + " + omitted " + std::to_string(omitted) + " != git's " +
               std::to_string(git.size());
    return "";
}

// The graph reply's refs against git's own list, as for the status.
std::string checkGraph(const std::string& body, const std::string& refList) {
    std::vector<std::string> git;
    for (const std::string& line : splitAt(refList, '\n')) {
        const size_t tab = line.find('\t');
        const std::string full = line.substr(0, tab);
        if (ksutil::startsWith(full, "refs/remotes/") && full.size() > 5 && full.substr(full.size() - 5) == "/HEAD")
            continue;
        git.push_back(line.substr(tab + 1));
    }
    const Json j = Json::parse(body);
    if (!j["ok"].boolean) return "no graph: " + body.substr(0, 200);
    const std::vector<Json>& refs = j["refs"].asArray();
    if (refs.size() > git.size()) return "more refs than git lists";
    for (size_t i = 0; i < refs.size(); ++i)
        if (refs[i]["name"].asString() != git[i]) return "ref " + std::to_string(i) + " is not git's";
    const int64_t omitted = number(j, "refsOmitted");
    if (int64_t(refs.size()) + omitted != int64_t(git.size()))
        return "listed " + std::to_string(refs.size()) + " + omitted " + std::to_string(omitted) + " != git's " +
               std::to_string(git.size());
    if (j["commits"].size() == 0) return "no commits";
    return "";
}

void print(const char* what, const Figures& f, const char* unit = "reply") {
    std::printf("  %-44s %s %9.2f MB  %6.2f s  peak +%7.1f MB  held +%7.1f MB  own CPU %6.2f s  git CPU %6.2f s\n",
                what, unit, double(f.bytes) / 1e6, f.seconds, f.peakMb, f.heldMb, f.ownCpu, f.childCpu);
}

}  // namespace

int main(int argc, char** argv) {
    const long untracked = argc > 1 ? std::atol(argv[1]) : 300000;
    const long branches = argc > 2 ? std::atol(argv[2]) : 50000;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    char tmpl[] = "/tmp/ks-listing-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string statusRepo = dir + "/untracked", graphRepo = dir + "/branches";
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const std::string init = "git init -q -b main '%s' && cd '%s' && git config user.name b && "
                             "git config user.email b@example.com && echo hello > README && git add README && "
                             "git commit -qm first";
    for (const std::string& repo : {statusRepo, graphRepo}) {
        std::string command = init;
        for (size_t at; (at = command.find("%s")) != std::string::npos;) command.replace(at, 2, repo);
        run(command);
    }

    // The untracked files, a thousand to a folder.
    std::fprintf(stderr, "making %ld untracked files and %ld branches in %s ...\n", untracked, branches, dir.c_str());
    for (long i = 0; i < untracked; ++i) {
        char folder[64], file[96];
        std::snprintf(folder, sizeof folder, "%s/d%03ld", statusRepo.c_str(), i / 1000);
        if (i % 1000 == 0) ::mkdir(folder, 0755);
        std::snprintf(file, sizeof file, "%s/file%06ld.txt", folder, i);
        std::ofstream(file) << "line " << i << "\n";
    }
    // The branches, all on the newest of a few commits, packed as git gc leaves them.
    run("cd '" + graphRepo + "' && for i in 1 2 3 4 5; do git commit -q --allow-empty -m \"commit $i\"; done");
    {
        std::ofstream refs(dir + "/refs.txt");
        for (long i = 0; i < branches; ++i) refs << "create refs/heads/branch-" << i << " HEAD\n";
    }
    run("cd '" + graphRepo + "' && git update-ref --stdin < '" + dir + "/refs.txt' && git pack-refs --all");

    const std::string porcelainFile = dir + "/porcelain.out", refsFile = dir + "/refs.out", body = dir + "/body.json";
    {
        App app;
        app.configPath = dir + "/kestrova.json";
        std::ofstream(app.configPath) << "{\"roots\":[{\"name\":\"untracked\",\"path\":\"" << statusRepo
                                      << "\"},{\"name\":\"branches\",\"path\":\"" << graphRepo << "\"}]}";
        loadSettings(app, dir);
        buildRepos(app);
        app.server.token = ksutil::randomToken(24);
        prepareApp(app, dir);
        const int port = app.server.start(0);
        if (port == 0) return 1;

        struct Request {
            const char* name;
            std::string target;
            bool graph;
        };
        const std::vector<Request> requests = {
            {"/api/git/status", "/api/git/status?repo=untracked", false},
            {"/api/git/status?stats=1", "/api/git/status?repo=untracked&stats=1", false},
            {"/api/git/graph", "/api/git/graph?repo=branches", true},
        };
        // What git itself lists, once for the checks (and to warm the cache).
        Figures ignored;
        plain(statusRepo, "status --porcelain -z --untracked-files=all", porcelainFile, ignored);
        plain(graphRepo, "for-each-ref --sort=-creatordate '--format=%(refname)\t%(refname:short)' "
                         "refs/heads refs/remotes refs/tags",
              refsFile, ignored);
        const std::string porcelain = readFile(porcelainFile), refList = readFile(refsFile);

        std::printf("%ld untracked files, %ld branches; %d runs of each\n", untracked, branches, runs);
        for (const Request& r : requests) {
            std::printf("%s\n", r.name);
            for (int i = 0; i < runs; ++i) {
                const Figures f = measure([&](Figures& into) { get(port, app.server.token, r.target, body, into); });
                if (f.status != 200) {
                    std::printf("  status %d: %s\n", f.status, readFile(body).substr(0, 300).c_str());
                    return 1;
                }
                const std::string why =
                    r.graph ? checkGraph(readFile(body), refList) : checkStatus(readFile(body), porcelain);
                if (!why.empty()) {
                    std::printf("  the reply is not what git lists: %s\n", why.c_str());
                    return 1;
                }
                print("route (checked against git's list)", f);
            }
            const Figures ref = measure([&](Figures& into) {
                if (r.graph)
                    plain(graphRepo, "for-each-ref", refsFile + ".plain", into);
                else
                    plain(statusRepo, "status --porcelain -z --untracked-files=all", porcelainFile + ".plain", into);
            });
            print(r.graph ? "reference: git for-each-ref" : "reference: git status --porcelain -z -uall", ref,
                  "output");
        }
        const Json last = Json::parse(readFile(body));
        std::printf("graph reply: %zu refs listed, refsOmitted %lld\n", last["refs"].size(),
                    (long long)number(last, "refsOmitted"));
        stopAll(app);
        finishIndex(app);
    }
    run("rm -rf '" + dir + "'");
    return 0;
}
