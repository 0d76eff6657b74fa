// A tiny git repository for tests: a working repository with a user name and
// address, and a local bare repository as its "origin". The first one made
// in a process points HOME and XDG_CONFIG_HOME at a private folder and turns
// the system git configuration off, so nothing of the machine's is read.
#pragma once

#include "fixture.h"

#include <string>

namespace kstest {

class GitRepo {
public:
    // withCommit: one commit of README ("hello\n") on branch main, pushed to
    // origin with main tracking origin/main.
    explicit GitRepo(bool withCommit = true);

    TempDir& dir() { return dir_; }
    // The working repository's top folder.
    const std::string& root() const { return root_; }
    // The bare remote.
    std::string remote() const { return dir_.at("remote.git"); }
    // Writes a file inside the working repository.
    std::string write(const std::string& rel, const std::string& content) const;
    // Runs "git <args>" in the working repository (args are shell text);
    // returns its standard output, and its exit status in `status`.
    std::string git(const std::string& args, int* status = nullptr) const;
    // A second clone of the remote (for commits the working one lacks).
    std::string cloneRemote(const std::string& name) const;

private:
    TempDir dir_;
    std::string root_;
};

// Points HOME and XDG_CONFIG_HOME at a private folder and sets
// GIT_CONFIG_NOSYSTEM, once per process; GitRepo calls it.
void isolateGitConfig();

}  // namespace kstest
