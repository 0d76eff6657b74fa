// The test display seen from outside the program, the way a window manager
// sees it: top-level windows by title, and the close request of a title
// bar's close button.
#pragma once

#include <string>
#include <vector>

namespace kstest {

// Mapped windows of the display ($DISPLAY) whose title is exactly `title`.
std::vector<unsigned long> viewableWindowsTitled(const std::string& title);
// Sends the window WM_DELETE_WINDOW, as a window manager's close button does;
// false when the display cannot be opened.
bool sendCloseButton(unsigned long window);

}  // namespace kstest
