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

// ---- background tasks, language servers and the Claude session --------

// "dispatch.state": one task as the task list describes it.
ksjson::Json dispatchStateEvent(const ksjson::Json& task);
// "dispatch.event": one line of a task's agent output, unread.
ksjson::Json dispatchLineEvent(const std::string& id, const std::string& line);
// "dispatch.stderr": error output of a task's agent, or a note about it.
ksjson::Json dispatchStderrEvent(const std::string& id, const std::string& text);
// "lsp.message": one message body (valid UTF-8) from a language server.
ksjson::Json lspMessageEvent(const std::string& server, const std::string& message);
// "lsp.exit": a language server ended with that code.
ksjson::Json lspExitEvent(const std::string& server, int code);
// "agent.event": one line of the Claude session's output, unread.
ksjson::Json agentLineEvent(const std::string& line);
// "agent.stderr": error output of the Claude session, or a note about it.
ksjson::Json agentStderrEvent(const std::string& text);
// "agent.exit": the Claude session ended with that code.
ksjson::Json agentExitEvent(int code);
