// The user's desktop entry, and the parent window of the folder chooser.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace ksshell {

// Installs kestrova.desktop and the application icon for the user and
// refreshes the desktop databases. False with error set on failure.
bool registerShell(std::string& error);
// Removes the user's desktop entry and icon and refreshes the databases.
bool unregisterShell(std::string& error);
// Keeps the window as the parent of the native folder chooser.
void setDialogParent(GtkWidget* window);
GtkWidget* dialogParent();

// Full paths of the entry and the icon (under the XDG data folder).
std::string desktopEntryPath();
std::string iconPath();

}  // namespace ksshell
