// Hand-off to the desktop: web addresses, artifacts and folders open in the
// program the desktop uses for them.
#pragma once

#include <string>

// target is an absolute path or an address "scheme://rest". Returns once the
// handler has been launched or the xdg-open fallback started; never waits
// for either to finish and reports nothing.
void openWithDesktop(const std::string& target);
