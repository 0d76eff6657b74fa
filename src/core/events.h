// The events the application pushes to the interface: one builder per event
// type, each giving the JSON object with its "type". They reach the
// WebSocket clients through App::publish only.
#pragma once

#include <cstddef>
#include <string>

#include "json.h"

namespace ksupdate {
struct Status;
}

// "open.request": targets (objects with "path" and "directory") to open.
ksjson::Json openRequestEvent(const ksjson::Json& targets, bool rootsChanged);
// "index.progress": a phase of an index run; `stats` goes with the last
// report only (phase "done"), Null leaves it out.
ksjson::Json indexProgressEvent(const std::string& phase, int done, int total,
                                const ksjson::Json& stats);
// "fs.changed": the first of the changed paths (an array) and how many
// there were in all.
ksjson::Json fsChangedEvent(const ksjson::Json& paths, size_t count);
// The updater's status as the interface sees it (the package's address and
// digest and the skipped version stay inside): the reply of /api/update.
ksjson::Json updateStatusJson(const ksupdate::Status& status);
// "update.state": the status object with its "type".
ksjson::Json updateStateEvent(const ksupdate::Status& status);
// "terminal.data" and "terminal.exit".
ksjson::Json terminalDataEvent(const std::string& id, const std::string& data);
ksjson::Json terminalExitEvent(const std::string& id, int code);
