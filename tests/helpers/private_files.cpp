/*
 * Judges who besides the owner reaches files below a folder, in two ways: from the modes found by
 * a recursive lstat walk, and by running ls or grep as the other account. filesHolding, run here
 * through a shell, and foundByOtherAccount build the same grep command, so their results compare
 * like for like.
 */
#include "private_files.h"

#include "fixture.h"
#include "other_account.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>

namespace kstest {

namespace {

std::string withMode(const std::string& path, mode_t mode) {
    char text[16];
    // mode & 07777 keeps the permission and special bits: 0100644 gives " 0644".
    std::snprintf(text, sizeof text, " %04o", static_cast<unsigned>(mode & 07777));
    return path + text;
}

// Walks `path` (already lstat'ed into st), reached by others when
// `reachable`.
// `top` itself is not named: others are meant to enter it.
void walk(const std::string& path, const struct stat& st, bool reachable, std::vector<std::string>& out,
          bool top = false) {
    // Symbolic links are neither followed nor reported.
    if (S_ISLNK(st.st_mode)) return;
    if (reachable && !top && (st.st_mode & S_IROTH)) out.push_back(withMode(path, st.st_mode));
    if (!S_ISDIR(st.st_mode)) return;
    // Children count as reachable only if this folder was reachable and others may search it.
    // Below a 0750 folder nothing is reported, although the walk still goes on.
    const bool inside = reachable && (st.st_mode & S_IXOTH);
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = path + "/" + name;
        struct stat cs;
        if (::lstat(child.c_str(), &cs) == 0) walk(child, cs, inside, out);
    }
    ::closedir(dir);
}

}  // namespace

bool openToOthers(const std::string& folder) {
    // Only the folder itself gets 0755; the folders above must already let others through, and the
    // ls run shows whether they do.
    if (::chmod(folder.c_str(), 0755) != 0) return false;
    return runAsOtherAccount({"ls", folder}).status == 0;
}

std::vector<std::string> readableByOthers(const std::string& top) {
    std::vector<std::string> out;
    struct stat st;
    if (::lstat(top.c_str(), &st) == 0) walk(top, st, true, out, true);
    return out;
}

std::vector<std::string> notPrivate(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            out.push_back(path + " missing");
        else if (st.st_mode & 077)
            out.push_back(withMode(path, st.st_mode));
    }
    return out;
}

namespace {

// A grep pattern (Perl syntax, bytes) for `text` as it is or as UTF-16LE,
// the form a web view's storage keeps strings in.
std::string bothForms(const std::string& text) {
    std::string plain, wide;
    char hex[16];
    for (unsigned char c : text) {
        // Every byte is written as \xHH, so pattern characters in the text match literally. "ab"
        // gives \x61\x62|\x61\x00\x62\x00, with a zero byte after each byte in the wide form.
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        plain += hex;
        wide += std::string(hex) + "\\x00";
    }
    return plain + "|" + wide;
}

std::vector<std::string> grepFor(const std::string& top, const std::string& text) {
    // LC_ALL=C makes grep match bytes; -r recurses, -l prints only names, -a reads binary files as
    // text, and -P accepts the \x escapes.
    return {"env", "LC_ALL=C", "grep", "-rlaP", "--", bothForms(text), top};
}

}  // namespace

std::string filesHolding(const std::string& top, const std::string& text) {
    std::string command;
    // Each argument is single-quoted. The pattern holds only escapes, but top must contain no
    // single quote.
    for (const std::string& arg : grepFor(top, text)) command += "'" + arg + "' ";
    return shOut(command + "2>/dev/null");
}

std::string foundByOtherAccount(const std::string& top, const std::string& text) {
    return runAsOtherAccount(grepFor(top, text)).out;
}

}  // namespace kstest
