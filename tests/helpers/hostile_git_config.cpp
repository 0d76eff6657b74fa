/*
 * Builds git configurations that reshape git's output, and checks returned text against them.
 * hostileGitConfigs first writes the helper scripts and files into dir, because the configurations
 * name their paths. A HostileGitConfigScope then points GIT_CONFIG_GLOBAL at one configuration's
 * text and sets its variables. patchFault or textFault then inspects what a route returned.
 */
#include "hostile_git_config.h"

#include "proc.h"

namespace kstest {

std::vector<HostileGitConfig> hostileGitConfigs(TempDir& dir) {
    // Prints EXT whatever it is asked to diff, so its output is easy to spot.
    const std::string ext = dir.write("hostile/ext-diff", "#!/bin/sh\necho EXT\n");
    // Prints the file it is given in upper case, so a text conversion through it changes every
    // line.
    const std::string shout = dir.write("hostile/shout", "#!/bin/sh\ntr a-z A-Z < \"$1\"\n");
    sh("chmod +x " + ksproc::quote(ext) + " " + ksproc::quote(shout));
    // Sends every path to the diff driver named shout, which the textconv entry defines.
    const std::string attributes = dir.write("hostile/attributes", "* diff=shout\n");
    const std::string colours = dir.write("hostile/colours.inc", "[color]\n\tui = always\n\tdiff = always\n");
    return {
        {"diff.external", "[diff]\n\texternal = " + ext + "\n", {}},
        {"color.ui=always", "[color]\n\tui = always\n", {}},
        {"color.diff=always", "[color]\n\tdiff = always\n", {}},
        {"colour through includeIf", "[includeIf \"gitdir:/\"]\n\tpath = " + colours + "\n", {}},
        {"GIT_CONFIG_COUNT",
         "",
         {{"GIT_CONFIG_COUNT", "3"},
          {"GIT_CONFIG_KEY_0", "color.ui"},
          {"GIT_CONFIG_VALUE_0", "always"},
          {"GIT_CONFIG_KEY_1", "diff.external"},
          {"GIT_CONFIG_VALUE_1", ext},
          {"GIT_CONFIG_KEY_2", "diff.noprefix"},
          {"GIT_CONFIG_VALUE_2", "true"}}},
        {"diff.noprefix", "[diff]\n\tnoprefix = true\n", {}},
        {"diff.mnemonicPrefix", "[diff]\n\tmnemonicPrefix = true\n", {}},
        {"textconv", "[core]\n\tattributesFile = " + attributes + "\n[diff \"shout\"]\n\ttextconv = " + shout + "\n",
         {}},
    };
}

HostileGitConfigScope::HostileGitConfigScope(TempDir& dir, const HostileGitConfig& config) {
    // Every configuration is written to the same file, replacing the one before; an empty
    // globalFile gives an empty configuration.
    env_.set("GIT_CONFIG_GLOBAL", dir.write("hostile/global-config", config.globalFile));
    for (const auto& [name, value] : config.env) env_.set(name, value);
}

std::string textFault(const std::string& text) {
    if (text.find('\x1b') != std::string::npos) return "colour escapes";
    if (text.find("EXT") != std::string::npos) return "the external diff program's output";
    return "";
}

// Checks in order and reports the first fault. For file "a.txt" and added "x", the patch must hold
// "diff --git a/a.txt b/a.txt\n", "+++ b/a.txt\n" and "\n+x\n". With noprefix the header loses a/
// and b/, and the shout text conversion turns the added line into "+X".
std::string patchFault(const std::string& patch, const std::string& file, const std::string& added) {
    const std::string fault = textFault(patch);
    if (!fault.empty()) return fault;
    if (patch.find("diff --git a/" + file + " b/" + file + "\n") == std::string::npos)
        return "no header with the a/ and b/ prefixes";
    if (patch.find("+++ b/" + file + "\n") == std::string::npos) return "no +++ b/ line";
    if (patch.find("\n+" + added + "\n") == std::string::npos) return "the added line is not as written";
    return "";
}

}  // namespace kstest
