/*
 * Builds a temporary tree with a copy of the program beside its web page, separate home, config,
 * cache, data and runtime folders, and the environment that points the program at them. The socket
 * path and envPrefix are derived from that tree and environment.
 */
#include "program_layout.h"

#include "proc.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kstest {

ProgramLayout::ProgramLayout(const std::string& page) {
    t.write("app/web/index.html", page);
    program = t.at("app/kestrova");
    // A copy, so that the program finds app/web beside itself.
    sh("cp " + ksproc::quote(KS_PROGRAM) + " " + ksproc::quote(program));
    t.mkdir("runtime");
    ::chmod(t.at("runtime").c_str(), 0700);
    env = {{"HOME", t.at("home")},
           {"XDG_CONFIG_HOME", t.at("config")},
           {"XDG_CACHE_HOME", t.at("cache")},
           {"XDG_DATA_HOME", t.at("data")},
           {"XDG_RUNTIME_DIR", t.at("runtime")},
           {"OWD", t.path()}};
}

std::string ProgramLayout::socket() const {
    // The name carries the real uid: uid 1000 gives runtime/kestrova-1000.sock.
    return t.at("runtime/kestrova-" + std::to_string(::getuid()) + ".sock");
}

std::string ProgramLayout::envPrefix(const std::string& owd) const {
    std::string out;
    // Each value is shell-quoted, and OWD is replaced by the owd argument.
    for (const auto& [k, v] : env) out += k + "=" + ksproc::quote(k == "OWD" ? owd : v) + " ";
    return out;
}

ksjson::Json programSettings(const std::string& proj, const std::string& claude) {
    ksjson::Json root = ksjson::Json::object();
    root.set("name", "proj");
    root.set("path", proj);
    ksjson::Json roots = ksjson::Json::array();
    roots.push(root);
    ksjson::Json settings = ksjson::Json::object();
    // An empty claude leaves the key out altogether.
    if (!claude.empty()) settings.set("claudeCommand", claude);
    settings.set("roots", roots);
    return settings;
}

}  // namespace kstest
