/*
 * Builds throwaway git repositories for tests, each with a bare origin beside its work tree inside
 * one TempDir. The constructor calls isolateGitConfig first and then creates both repositories
 * with one shell script. git() and cloneRemote run further commands, with every path single-quoted
 * by q.
 */
#include "git_repo.h"

#include <cstdlib>
#include <stdexcept>

namespace kstest {

namespace {

std::string q(const std::string& s) {
    std::string out = "'";
    // Each quote inside closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

void isolateGitConfig() {
    // Function-local statics: the folder and the environment changes are made on the first call
    // only, and the folder lasts until the process exits.
    static TempDir home;  // removed at exit
    static const bool done = [] {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home.at(".config").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::unsetenv("GIT_DIR");
        ::unsetenv("GIT_WORK_TREE");
        return true;
    }();
    (void)done;
}

GitRepo::GitRepo(bool withCommit) {
    isolateGitConfig();
    root_ = dir_.at("work");
    // set -e stops the script at its first failing step, so a nonzero status from sh means some
    // step failed.
    std::string cmd = "set -e; git init -q --bare -b main " + q(remote()) + "; git init -q -b main " + q(root_) +
                      "; cd " + q(root_) +
                      "; git config user.name Tester; git config user.email tester@example.com"
                      "; git config commit.gpgsign false; git remote add origin " +
                      q(remote());
    if (withCommit)
        cmd += "; printf 'hello\\n' > README; git add README; git commit -q -m init"
               "; git push -q -u origin main 2>/dev/null";
    if (sh(cmd) != 0) throw std::runtime_error("could not make the test repository");
}

std::string GitRepo::write(const std::string& rel, const std::string& content) const {
    return dir_.write("work/" + rel, content);
}

std::string GitRepo::git(const std::string& args, int* status) const {
    std::string marker = dir_.at(".status");
    // popen gives back only the output, so the same shell writes git's exit status to a marker
    // file, which is then read back.
    std::string out = shOut("cd " + q(root_) + " && git " + args + "; echo $? > " + q(marker));
    if (status) *status = std::atoi(readFile(marker).c_str());
    return out;
}

std::string GitRepo::cloneRemote(const std::string& name) const {
    std::string path = dir_.at(name);
    sh("git clone -q " + q(remote()) + " " + q(path) + " 2>/dev/null && cd " + q(path) +
       " && git config user.name Other && git config user.email other@example.com");
    return path;
}

}  // namespace kstest
