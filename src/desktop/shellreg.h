// The user's desktop entry and icon, and the desktop's native folder chooser
// shown over the main window.
#pragma once

#include <cstddef>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace ksshell {

// Name of the entry file, and the MimeType value it offers to open.
constexpr const char* kEntryName = "kestrova.desktop";
extern const char* const kMimeTypes;
// Time limit of the two cache tools run after a change, together.
constexpr int kCacheToolsTimeoutMs = 10000;

struct Status {
    bool registered = false;           // an entry file was found
    std::string registeredExecutable;  // the program of its first Exec line, unquoted
    std::string currentExecutable;     // the running program
    bool stale = false;                // registered, and naming another program
};

// Writes the icon and the entry and refreshes the caches. False with error
// set when the applications folder, the icon found beside the program or
// the entry cannot be made; an icon that cannot be made stops it before the
// entry is written.
bool registerShell(std::string& error);
// Removes the entry and the icon and refreshes the caches. False with error
// set when the entry exists and cannot be removed.
bool unregisterShell(std::string& error);
Status status();

// The running program: $APPIMAGE when set, else the target of /proc/self/exe.
std::string runningProgram();
std::string entryPath();
std::string iconPath();
// A program path as one double-quoted Exec argument.
std::string execQuote(const std::string& text);
// The program of an Exec value, unquoted.
std::string execProgram(const std::string& value);

// Main thread, before the main loop runs: the parent of the folder chooser.
void setDialogParent(GtkWidget* window);
// Shows the folder chooser on the GTK main thread and waits until it closes:
// the chosen folder, or "" when cancelled. Never call it on the GTK thread.
// Answers "" at once, and ends every wait, once the server is stopping.
std::string pickFolder();
// Answers every waiting pickFolder with "" (the server stops; its handlers
// must not wait for a dialog that the ending main loop may never show).
void cancelFolderPicks();
// GTK thread, as the window closes: hides every folder chooser showing now
// and answers every waiting pickFolder with "" (cancelled). True when a
// chooser was showing: its run returns once the calling callback has.
bool endFolderChoosers();
// Waits up to timeoutMs until no pickFolder call is waiting; true then.
bool waitFolderPicksDone(int timeoutMs);
// How many pickFolder calls are waiting for their dialog now.
size_t waitingFolderPicks();

}  // namespace ksshell
