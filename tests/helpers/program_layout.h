// The real program in a temporary flat layout (the program beside its web
// folder) with its own HOME, XDG and runtime folders.
#pragma once

#include "fixture.h"
#include "json.h"

#include <map>
#include <string>

namespace kstest {

struct ProgramLayout {
    TempDir t;
    // The environment to start the program with; OWD is the layout's folder.
    std::map<std::string, std::string> env;
    std::string program;  // the copy of the program in app/

    // `page` becomes app/web/index.html.
    explicit ProgramLayout(const std::string& page);

    // In the runtime folder, or in the cache folder when `env` has none (or
    // a relative one): the layout's, or the home folder's without
    // XDG_CACHE_HOME.
    std::string sessionFile() const {
        const auto runtime = env.find("XDG_RUNTIME_DIR");
        if (runtime != env.end() && !runtime->second.empty() && runtime->second[0] == '/')
            return runtime->second + "/kestrova/session-url.txt";
        return t.at(env.count("XDG_CACHE_HOME") ? "cache/kestrova/session-url.txt" : "home/.cache/kestrova/session-url.txt");
    }
    std::string configFolder() const { return t.at("config/kestrova"); }
    std::string socket() const;
    // The environment as "NAME=value " assignments for a shell command, with
    // OWD set to `owd`.
    std::string envPrefix(const std::string& owd) const;
};

// Settings with one root, "proj", at `proj`, and the Claude program
// `claude` when one is given.
ksjson::Json programSettings(const std::string& proj, const std::string& claude = "");

}  // namespace kstest
