/*
 * Gives tests a private temporary folder plus small file and shell helpers. TempDir makes a unique
 * folder when built and removes the whole tree through the shell when destroyed. Its write, mkdir,
 * read and exists all resolve relative names through at(). readFile and numberIn read files whole,
 * while sh and shOut run shell commands through system and popen.
 */
#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kstest {

namespace {

// Creates each prefix in turn, so "/a/b/c" makes /a, /a/b and /a/b/c; mkdir's result is ignored,
// so folders that already exist are passed over.
void mkdirs(const std::string& path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/') cur = "";
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        ::mkdir(cur.c_str(), 0755);
    }
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR falls back to /tmp just as an unset one does; mkdtemp replaces the six X in
    // the buffer and creates the folder.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kstest-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        // chmod first so folders a test made unreadable can still be removed;
        // what a test made immutable loses that only when it stays behind.
        const std::string q = "'" + path_ + "'";
        std::string cmd = "chmod -R u+rwx " + q + " 2>/dev/null; rm -rf " + q + " 2>/dev/null || { chattr -R -i " + q +
                          " 2>/dev/null; rm -rf " + q + "; }";
        int rc = std::system(cmd.c_str());
        (void)rc;
    }
}

std::string TempDir::at(const std::string& rel) const {
    if (rel.empty()) return path_;
    return path_ + "/" + rel;
}

std::string TempDir::write(const std::string& rel, const std::string& content) const {
    std::string full = at(rel);
    auto slash = full.rfind('/');
    // Only the parent folders are made, from the text before the last slash; the file itself is
    // then created or truncated.
    if (slash != std::string::npos) mkdirs(full.substr(0, slash));
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full;
}

std::string TempDir::mkdir(const std::string& rel) const {
    std::string full = at(rel);
    mkdirs(full);
    return full;
}

std::string TempDir::read(const std::string& rel) const { return readFile(at(rel)); }

bool TempDir::exists(const std::string& rel) const {
    struct stat st;
    // lstat does not follow links, so a link counts as present even when its target is missing.
    return ::lstat(at(rel).c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int numberIn(const std::string& path) {
    const std::string text = readFile(path);
    // Accepts 1 to 9 digits and then a newline: "4321\n" (5 bytes) gives 4321, while "43" without
    // its newline, or "4x\n", gives -1. Nine digits at most keep atoi inside int.
    if (text.size() < 2 || text.size() > 10 || text.back() != '\n') return -1;
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return -1;
    return std::atoi(text.c_str());
}

int sh(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc == -1) return -1;
    // A command killed by a signal reports 128 plus the signal number, as the shell does: SIGKILL
    // (9) gives 137.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
}

std::string shOut(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace kstest
