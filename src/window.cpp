// Window host (being built).
#include "window.h"

namespace kswin {

// Sets closing, then writes false through alive; alive must point to a flag when the host is
// destroyed, since it is written without a check.
Host::~Host() {
    closing = true;
    *alive = false;
}

// Always fails, whatever the options: err gets one fixed message and false is returned.
bool Host::create(const HostOptions&, std::string& err) {
    err = "could not create the window";
    return false;
}
// Returns 0 at once, without waiting for anything.
int Host::run() { return 0; }
void Host::quit() {}
void Host::windowCommand(const std::string&) {}
void Host::browserCommand(const std::string&) {}
void Host::handleOpenPaths(const std::vector<std::string>&) {}
void Host::handleClose() {}
void Host::handleWindowState(bool, bool) {}
void Host::runBrowserCommand(const std::string&) {}
void Host::createBrowser() {}
void Host::reportBrowser(const std::string&, const std::string&) {}
void Host::handleDragMotion(int, int) {}
void Host::handleDragLeave() {}
void Host::handleDrop(const std::vector<std::string>&) {}
void Host::deferDragLeave() {}
void Host::cancelDeferredDragLeave() {}
void Host::listenForInstances() {}
// Drops the given callable without ever calling it, as postToHost does too.
void Host::post(std::function<void()>) {}
void Host::postToHost(std::function<void(Host&)>) {}
void showError(const std::string&) {}

}  // namespace kswin
