// The events the application pushes to the interface: one builder per event
// type, each giving the JSON object with its "type". They reach the
// WebSocket clients through App::publish only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "json.h"

namespace ksupdate {
struct Status;
}

// The window's state as the interface sees it, {"active","frameless",
// "maximized","ok"}: the reply of /api/window's "state".
ksjson::Json windowStateJson(bool maximized, bool active);
// "window.state": the state object with its "type".
ksjson::Json windowStateEvent(bool maximized, bool active);
// "browser.event": the browser panel's report (the text of a JSON object)
// with its "type"; a report that is not an object gives the "type" alone.
ksjson::Json browserEventFromReport(const std::string& report);
// "drag.state": an outside file drag over the window began or ended.
ksjson::Json dragStateEvent(bool active);
// "drag.over": where the drag is, in the page view's coordinates.
ksjson::Json dragOverEvent(int x, int y);
// "files.dropped": the dropped local files, as forward-slash paths, and
// where they were dropped (-1 when no position came with the drop).
ksjson::Json filesDroppedEvent(const std::vector<std::string>& paths, int x, int y);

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

// ---- background tasks, language servers and the Claude session --------

// "dispatch.state": one task as the task list describes it.
ksjson::Json dispatchStateEvent(const ksjson::Json& task);
// "dispatch.event": one line of a task's agent output, unread.
ksjson::Json dispatchLineEvent(const std::string& id, const std::string& line);
// "dispatch.stderr": error output of a task's agent, or a note about it.
ksjson::Json dispatchStderrEvent(const std::string& id, const std::string& text);
// "lsp.message": one message body (valid UTF-8) from a language server.
// The body and the agent's line below are taken, not copied: they may be
// tens of megabytes.
ksjson::Json lspMessageEvent(const std::string& server, std::string message);
// "lsp.exit": a language server ended with that code.
ksjson::Json lspExitEvent(const std::string& server, int code);
// "agent.event": one line of the Claude session's output, unread.
ksjson::Json agentLineEvent(std::string line);
// "agent.stderr": error output of the Claude session, or a note about it.
ksjson::Json agentStderrEvent(const std::string& text);
// "agent.exit": the Claude session ended with that code.
ksjson::Json agentExitEvent(int code);
