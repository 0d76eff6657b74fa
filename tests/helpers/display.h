// Whether a window test can run: it skips without a display, except in CI,
// where it fails.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace kstest {

inline bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// GTK started once per process on the test display.
inline bool displayOpens() {
    static const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
    return ready;
}

}  // namespace kstest

#define KS_REQUIRE_DISPLAY_WHEN(ready)                                    \
    do {                                                                  \
        if (!(ready)) {                                                   \
            if (kstest::underCi()) FAIL() << "no display could be opened"; \
            GTEST_SKIP() << "no display";                                 \
        }                                                                 \
    } while (0)
