#include "desktop.h"

#include "proc.h"

#include <gio/gio.h>

namespace {

// A fallback opener still running after a minute is left alone rather than
// keeping a thread for ever.
constexpr int kReapLimitMs = 60000;

}  // namespace

void openWithDesktop(const std::string& target) {
    std::string address = target;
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
    ksproc::reapInBackground(child.pid, kReapLimitMs);
}
