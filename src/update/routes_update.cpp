// /api/update: check, download, skip and install an update; every reply is
// the updater's status after the step was started.
#include "app.h"
#include "events.h"
#include "routes.h"

namespace {

// Declared ahead so that the route table can name it.
bool handleUpdate(App& app, const ksnet::Request& req, ksnet::Response& res);

const RouteEntry kUpdateRoutes[] = {
    {"/api/update", handleUpdate},
};

bool handleUpdate(App& app, const ksnet::Request& req, ksnet::Response& res) {
    // A missing or unknown action starts nothing and only returns the current status.
    const std::string action = req.param("action");
    ksupdate::Updater& u = app.updater;
    if (action == "check") {
        // report true makes a failed fetch end in the failed state; check-quiet passes false and
        // ends it idle.
        u.checkAsync(true);
    } else if (action == "check-quiet") {
        u.checkAsync(false);
    } else if (action == "download") {
        u.downloadAsync();
    } else if (action == "skip") {
        u.skipCurrentRelease();
    } else if (action == "apply") {
        std::string why;
        // false with an empty reason means no verified download is ready; otherwise the reason
        // given is sent.
        if (!u.applyAndRestart(&why))
            return respondError(res, 409, why.empty() ? "there is no verified download to install" : why);
    }
    return respondOk(res, updateStatusJson(u.status()));
}

}  // namespace

void registerUpdateRoutes(App& app) { registerRoutes(app, kUpdateRoutes); }
