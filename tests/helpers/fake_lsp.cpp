#include "fake_lsp.h"

#include "eventually.h"
#include "proc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kstest {

namespace {

constexpr const char kMarker[] = "--kstest-fake-lsp";

// Deliberately simple and separate from the code under test.
int runEcho(const std::vector<std::string>& args) {
    int record = -1;
    if (!args.empty()) record = ::open(args[0].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    char cwd[4096] = "?";
    if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "?");
    ksproc::writeAll(2, "started " + std::to_string(::getpid()) + " " + cwd + "\n");
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (record >= 0) ksproc::writeAll(record, std::string(chunk, size_t(n)));
        buf.append(chunk, size_t(n));
        for (;;) {
            size_t sep = buf.find("\r\n\r\n");
            if (sep == std::string::npos) break;
            size_t at = buf.find("Content-Length: ");
            if (at == std::string::npos || at > sep) return 3;
            size_t length = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
            if (buf.size() < sep + 4 + length) break;
            std::string body = buf.substr(sep + 4, length);
            buf.erase(0, sep + 4 + length);
            if (!ksproc::writeAll(1, "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body)) return 4;
        }
    }
    return 0;
}

std::vector<std::string> ownArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

// Runs before main: the fake, when this process was started as one.
struct FakeHook {
    FakeHook() {
        std::vector<std::string> args = ownArguments();
        if (args.size() < 3 || args[1] != kMarker) return;
        ::signal(SIGPIPE, SIG_DFL);
        const std::string mode = args[2];
        std::vector<std::string> rest(args.begin() + 3, args.end());
        int code = mode == "echo" ? runEcho(rest) : 2;
        ::_exit(code);
    }
} fakeHook;

std::string selfPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}


}  // namespace

std::string fakeLspCommand(const std::string& mode, const std::vector<std::string>& args) {
    std::string line = ksproc::quote(selfPath()) + " " + kMarker + " " + ksproc::quote(mode);
    for (const std::string& a : args) line += " " + ksproc::quote(a);
    return line;
}

}  // namespace kstest
