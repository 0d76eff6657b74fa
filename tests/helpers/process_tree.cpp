/*
 * Reads /proc to find, reap and kill this process's children and descendants, and to read memory
 * figures. Each stat line is parsed after the last ")", because the command name in parentheses
 * may itself hold spaces or ")". adoptOrphans has to run first for grandchildren whose parent
 * ended to appear among childPids and be reaped by killChildren or noChildrenLeft.
 */
#include "process_tree.h"

#include "eventually.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kstest {

namespace {

int parentOf(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    // After ") " come the state character and then the parent pid: "123 (a b) S 45 ..." gives 45.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

}  // namespace

// Descendants whose parent dies are then handed to this process rather than to init, so they can
// be reaped here.
void adoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

std::vector<int> childPids() {
    std::vector<int> out;
    const int self = ::getpid();
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Non-numeric entries such as "self" are skipped; end reaches the terminator only when the
        // whole name is digits.
        if (!end || *end != '\0' || pid <= 0) continue;
        if (parentOf(int(pid)) == self) out.push_back(int(pid));
    }
    ::closedir(dir);
    return out;
}

void killChildren() {
    for (int pid : childPids()) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

void reapOrphan(int pid) {
    // waitpid with WNOHANG returns the pid once the process has ended; eventually retries until
    // its time runs out.
    eventually([pid] {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == pid;
    });
}

bool noChildrenLeft(int timeoutMs) {
    return eventually([] {
        for (int pid : childPids()) {
            // A dead group member handed to us as an orphan: reap it.
            int status = 0;
            // A living child fails the check at once; a zombie is reaped here, so it is gone on
            // the next try.
            if (processAlive(pid) || ::waitpid(pid, &status, WNOHANG) != pid) return false;
        }
        return true;
    }, timeoutMs);
}

bool processAlive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t close = line.rfind(')');
    // The state character follows ") ", and "Z" marks a zombie; a process whose stat file is gone
    // also gives false.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<int> livingDescendants() {
    std::map<int, int> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            size_t close = line.rfind(')');
            // Zombies are skipped, so they are not listed, and their children cannot be traced up
            // through them.
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
            // close + 3 skips ") " and the state character.
            std::istringstream rest(line.substr(close + 3));
            int ppid = 0;
            rest >> ppid;
            parent[pid] = ppid;
        }
        ::closedir(d);
    }
    std::vector<int> out;
    const int self = ::getpid();
    for (const auto& p : parent) {
        int up = p.second;
        // The walk up stops at pid 1 or at an unknown parent (0). The 64-hop bound keeps it finite
        // even if pids changed during the scan.
        for (int hops = 0; up > 1 && hops < 64; ++hops) {
            if (up == self) {
                out.push_back(p.first);
                break;
            }
            auto it = parent.find(up);
            up = it == parent.end() ? 0 : it->second;
        }
    }
    return out;
}

}  // namespace kstest

namespace kstest {

long deadPid() {
    pid_t child = ::fork();
    // The child exits at once; once it is reaped its pid is free, though the kernel may give it to
    // a new process later.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<long>(child);
}

unsigned long long residentBytes(int pid) {
    std::ifstream statm(pid > 0 ? "/proc/" + std::to_string(pid) + "/statm" : std::string("/proc/self/statm"));
    unsigned long long pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    // The second field of statm is resident pages, multiplied by the page size.
    return resident * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
}

unsigned long long peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

bool resetPeakResident() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

}  // namespace kstest
