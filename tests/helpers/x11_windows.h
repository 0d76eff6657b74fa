// The test display seen from outside the program, the way a window manager
// sees it: top-level windows by title, and the close request of a title
// bar's close button.
#pragma once

#include <string>
#include <vector>

namespace kstest {

// Mapped windows of the display ($DISPLAY) whose title is exactly `title`;
// with a `pid`, only those of that process (_NET_WM_PID), since tests that
// run at once share the display.
std::vector<unsigned long> viewableWindowsTitled(const std::string& title, long pid = 0);
// Sends the window WM_DELETE_WINDOW, as a window manager's close button does;
// false when the display cannot be opened.
bool sendCloseButton(unsigned long window);

}  // namespace kstest
