/*
 * Opens a path or web address in the desktop's default handler. A bare path is first turned into a
 * file URI through GIO, and GIO's default-application launch is tried. If that fails, xdg-open is
 * spawned through a shell with its output thrown away. The child's pipes are closed at once, and a
 * detached thread reaps it, polling for at most a minute.
 */
#include "desktop.h"

#include "proc.h"

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto kReapLimit = std::chrono::seconds(60);

// Reaps the fallback child; a child still running after a minute is left
// alone rather than keeping a thread for ever.
void reapLater(int pid) {
    std::thread([pid] {
        auto deadline = std::chrono::steady_clock::now() + kReapLimit;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return;
            // Any wait failure other than an interruption ends the poll at once.
            if (r < 0 && errno != EINTR) return;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }).detach();
}

}  // namespace

void openWithDesktop(const std::string& target) {
    std::string address = target;
    // Anything without "://" is treated as a path; if GIO yields no URI, the raw target is passed
    // on unchanged.
    if (target.find("://") == std::string::npos) {
        GFile* file = g_file_new_for_path(target.c_str());
        char* uri = file ? g_file_get_uri(file) : nullptr;
        if (uri) address = uri;
        g_free(uri);
        if (file) g_object_unref(file);
    }
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return;
    if (error) g_error_free(error);

    ksproc::Child child;
    std::string err;
    if (!ksproc::spawnPiped("xdg-open " + ksproc::quote(address) + " >/dev/null 2>&1", "", {},
                            false, child, err))
        return;
    // Nothing is exchanged with the child, so every pipe end it returned is closed here.
    if (child.stdoutFd >= 0) ::close(child.stdoutFd);
    if (child.stderrFd >= 0) ::close(child.stderrFd);
    if (child.stdinFd >= 0) ::close(child.stdinFd);
    reapLater(child.pid);
}
