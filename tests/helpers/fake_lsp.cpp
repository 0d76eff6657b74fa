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

// Writes `bytes` bytes of filler (SIZE_MAX: for ever).
void writeFiller(size_t bytes) {
    const std::string chunk(65536, 'x');
    while (bytes > 0) {
        const size_t n = bytes < chunk.size() ? bytes : chunk.size();
        if (!ksproc::writeAll(1, chunk.data(), n)) return;
        if (bytes != SIZE_MAX) bytes -= n;
    }
}

// giant LENGTH: a header announcing LENGTH bytes and that many bytes
// (endless when LENGTH is "endless"), then echoes.
int runGiant(const std::vector<std::string>& args) {
    const bool endless = args.empty() || args[0] == "endless";
    const std::string length = endless ? "99999999999999999" : args[0];
    ksproc::writeAll(1, "Content-Length: " + length + "\r\n\r\n");
    writeFiller(endless ? SIZE_MAX : std::strtoull(length.c_str(), nullptr, 10));
    return runEcho({});
}

// A header that never ends; with BYTES, one that ends in nothing after that
// many filler bytes, the server then echoing.
int runEndlessHeader(const std::vector<std::string>& args) {
    ksproc::writeAll(1, "Content-Length: 2\r\nX-Filler: ");
    if (args.empty()) {
        writeFiller(SIZE_MAX);
        return 0;
    }
    writeFiller(std::strtoull(args[0].c_str(), nullptr, 10));
    return runEcho({});
}

// fork PIDFILE [exit]: starts a child in its group that ignores SIGTERM and
// writes its pid to PIDFILE; then echoes, or with "exit" ends at once.
int runFork(const std::vector<std::string>& args) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGTERM, SIG_IGN);
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        for (;;) ::pause();
    }
    if (child < 0) return 5;
    const std::string tmp = args[0] + ".tmp";
    ksproc::writeAll(2, "forked " + std::to_string(child) + "\n");
    std::ofstream(tmp) << child;
    std::rename(tmp.c_str(), args[0].c_str());
    if (args.size() > 1 && args[1] == "exit") return 0;
    return runEcho({});
}

// burst COUNT SIZE: that many big messages at once, then echoes.
int runBurst(const std::vector<std::string>& args) {
    const int count = args.empty() ? 0 : std::atoi(args[0].c_str());
    const size_t size = args.size() < 2 ? 0 : std::strtoull(args[1].c_str(), nullptr, 10);
    for (int n = 0; n < count; ++n) {
        const std::string body = fakeLspBigBody(n, size);
        if (!ksproc::writeAll(1, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) return 4;
    }
    return runEcho({});
}

// bodies SIZE...: message n of the nth size, all at once, then echoes.
int runBodies(const std::vector<std::string>& args) {
    for (size_t n = 0; n < args.size(); ++n) {
        const std::string body = fakeLspBigBody(int(n), std::strtoull(args[n].c_str(), nullptr, 10));
        if (!ksproc::writeAll(1, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) return 4;
    }
    return runEcho({});
}

// stubborn: ignores SIGTERM and the end of its input, says so, and waits
// for SIGKILL.
int runStubborn() {
    ::signal(SIGTERM, SIG_IGN);
    ksproc::writeAll(2, "stubborn " + std::to_string(::getpid()) + "\n");
    for (;;) ::pause();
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
        int code = mode == "echo"            ? runEcho(rest)
                   : mode == "giant"         ? runGiant(rest)
                   : mode == "endless-header" ? runEndlessHeader(rest)
                   : mode == "fork"          ? runFork(rest)
                   : mode == "stubborn"      ? runStubborn()
                   : mode == "burst"         ? runBurst(rest)
                   : mode == "bodies"        ? runBodies(rest)
                                             : 2;
        ::_exit(code);
    }
} fakeHook;

std::string selfPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}


}  // namespace

std::string fakeLspBigBody(int n, size_t size) {
    const std::string head = "{\"jsonrpc\":\"2.0\",\"method\":\"big\",\"params\":{\"n\":" + std::to_string(n) + ",\"text\":\"";
    const std::string tail = "\"}}";
    // An escaped quote, a backslash, a tab and two-byte characters, which the
    // event escapes again or carries as they are.
    const std::string unit = "n" + std::to_string(n) + " \\\"quoted\\\" caf\xC3\xA9 \\\\ \\t na\xC3\xAFve; ";
    std::string body = head;
    body.reserve(size + unit.size() + tail.size());
    while (body.size() + unit.size() + tail.size() <= size) body += unit;
    body += tail;
    return body;
}

std::string fakeLspCommand(const std::string& mode, const std::vector<std::string>& args) {
    std::string line = ksproc::quote(selfPath()) + " " + kMarker + " " + ksproc::quote(mode);
    for (const std::string& a : args) line += " " + ksproc::quote(a);
    return line;
}

}  // namespace kstest
