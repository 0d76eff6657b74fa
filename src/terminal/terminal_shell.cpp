// Shell integration: bash and zsh start through small start-up files of ours
// that load the user's own files, then mark each prompt's start and end and
// the previous command's exit status with OSC 633 sequences. The files lie
// in a folder private to the user, since the shell runs what they hold.
#include "terminal.h"

#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "own_folder.h"
#include "util.h"

namespace ksterm {

namespace {

const char* const kBashInit =
    "# Written by Kestrova for its terminals; rewritten on every start.\n"
    "if [ -z \"$__ks_loaded\" ]; then\n"
    "  __ks_loaded=1\n"
    "  [ -r /etc/bash.bashrc ] && . /etc/bash.bashrc\n"
    "  [ -r ~/.bashrc ] && . ~/.bashrc\n"
    "  __ks_status() { __ks_code=$?; }\n"
    "  PROMPT_COMMAND=\"__ks_status${PROMPT_COMMAND:+; $PROMPT_COMMAND}\"\n"
    "  PS1='\\[\\e]633;D;${__ks_code}\\a\\e]633;A\\a\\]'\"$PS1\"'\\[\\e]633;B\\a\\]'\n"
    "fi\n";

const char* const kZshRc =
    "__ks_z=$ZDOTDIR; ZDOTDIR=$__ks_user_zdotdir; [ -r \"$ZDOTDIR/.zshrc\" ] && . \"$ZDOTDIR/.zshrc\"\n"
    "ZDOTDIR=$__ks_user_zdotdir\n"
    "__ks_precmd() { local c=$?; print -Pn \"\\e]633;D;$c\\a\"; }\n"
    "precmd_functions=(__ks_precmd $precmd_functions)\n"
    "PS1=$'%{\\e]633;A\\a%}'\"$PS1\"$'%{\\e]633;B\\a%}'\n";

// The line that reads the user's zsh file of that name with ZDOTDIR set to
// the user's folder, then points ZDOTDIR back at ours.
std::string zshForward(const std::string& name) {
    return "__ks_z=$ZDOTDIR; ZDOTDIR=$__ks_user_zdotdir; [ -r \"$ZDOTDIR/" + name + "\" ] && . \"$ZDOTDIR/" +
           name + "\"; ZDOTDIR=$__ks_z\n";
}

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string integrationFolder() {
    // The shell runs what these files hold: only in folders no one else can
    // change, on a way from the user's own cache folder that no one else can
    // change either. Without one the shell starts with the user's files alone.
    const ksutil::OwnFolder folder = ksutil::ownFolder(ksutil::Place::Cache, {"shell"});
    if (!folder || !folder.sub("zsh")) return "";
    return folder.path();
}

namespace {

// Replaces a file whole through a private temporary file and a rename, so a
// shell starting meanwhile reads the old file or the new one, never a part;
// written through the checked folder, never through a link.
bool replaceFile(const ksutil::OwnFolder& folder, const std::string& name, const std::string& content) {
    return folder && ksutil::replaceFileAt(folder.fd(), name, content, 0600);
}

}  // namespace

std::string chooseShell(const std::string& shellCommand) {
    if (!shellCommand.empty()) return shellCommand;
    const std::string shell = envOr("SHELL");
    if (executable(shell)) return shell;
    if (passwd* pw = ::getpwuid(::getuid())) {
        const std::string login = pw->pw_shell ? pw->pw_shell : "";
        if (executable(login)) return login;
    }
    return executable("/bin/bash") ? "/bin/bash" : "/bin/sh";
}

ShellLaunch shellLaunch(const std::string& shellCommand) {
    ShellLaunch launch;
    const std::string chosen = chooseShell(shellCommand);
    launch.command = chosen;
    const std::string t = ksutil::trim(chosen);
    if (t.empty() || t.find(' ') != std::string::npos) return launch;
    const size_t slash = t.rfind('/');
    const std::string name = slash == std::string::npos ? t : t.substr(slash + 1);
    if (name != "bash" && name != "zsh") return launch;

    // Without our files the shell still starts, with the user's own files.
    const ksutil::OwnFolder folder = ksutil::ownFolder(ksutil::Place::Cache, {"shell"});
    if (!folder) return launch;
    if (name == "bash") {
        const std::string init = folder.path() + "/bashrc";
        if (!replaceFile(folder, "bashrc", kBashInit)) return launch;
        launch.command = ksproc::quote(t) + " --init-file " + ksproc::quote(init) + " -i";
        return launch;
    }
    std::string userDir = envOr("ZDOTDIR");
    if (userDir.empty()) userDir = ksutil::homeDir();
    if (userDir.empty()) return launch;
    const ksutil::OwnFolder zdir = folder.sub("zsh");
    for (const char* file : {".zshenv", ".zprofile", ".zlogin"}) {
        if (!replaceFile(zdir, file, zshForward(file))) return launch;
    }
    if (!replaceFile(zdir, ".zshrc", kZshRc)) return launch;
    launch.env["__ks_user_zdotdir"] = userDir;
    launch.env["ZDOTDIR"] = zdir.path();
    return launch;
}

}  // namespace ksterm
