// Git configurations that change the form of git's output (colour, an
// external diff program, other path prefixes, a text conversion), each made
// for real: in the global configuration file, through an include, or in
// the environment. A route that shows or relays git's text must give the
// same text under every one of them.
#pragma once

#include "fixture.h"
#include "temp_home.h"

#include <map>
#include <string>
#include <vector>

namespace kstest {

struct HostileGitConfig {
    std::string name;
    std::string globalFile;                  // the global configuration's text ("" for none)
    std::map<std::string, std::string> env;  // variables set beside it
};

// The configurations, with the programs and files they name written in dir.
std::vector<HostileGitConfig> hostileGitConfigs(TempDir& dir);

// Puts one configuration in force for a scope: GIT_CONFIG_GLOBAL names a
// file of its text, and its variables are set.
class HostileGitConfigScope {
public:
    HostileGitConfigScope(TempDir& dir, const HostileGitConfig& config);

private:
    EnvGuard env_;
};

// What is wrong with a patch git printed under a hostile configuration
// ("" when nothing): colour escapes, the external program's "EXT", a file
// header without git's a/ and b/ prefixes, or an added line changed by a
// text conversion. `file` is a path the patch changes, `added` the text of
// one line it adds.
std::string patchFault(const std::string& patch, const std::string& file, const std::string& added);

// Colour escapes or the external program's words in a text git printed.
std::string textFault(const std::string& text);

}  // namespace kstest
