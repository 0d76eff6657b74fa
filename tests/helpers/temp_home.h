// Environment changes for one test, undone after it, and a home folder of
// the test's own (HOME and the XDG folders in a temporary folder).
#pragma once

#include "fixture.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace kstest {

// Sets or removes environment variables and restores them when it goes away.
class EnvGuard {
public:
    EnvGuard() = default;
    // One variable for a scope: set to value, or removed when value is null.
    EnvGuard(const std::string& name, const char* value) {
        if (value)
            set(name, value);
        else
            unset(name);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->set)
                ::setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                ::unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name;
        bool set;
        std::string value;
    };
    void remember(const std::string& name) {
        const char* v = ::getenv(name.c_str());
        saved_.push_back({name, v != nullptr, v ? v : ""});
    }
    std::vector<Saved> saved_;
};

// HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME inside a fresh
// temporary folder for the object's lifetime.
struct TempHome {
    TempDir dir;
    EnvGuard env;
    TempHome() {
        env.set("HOME", dir.path());
        env.set("XDG_CONFIG_HOME", dir.at(".config"));
        env.set("XDG_DATA_HOME", dir.at(".local/share"));
        env.set("XDG_CACHE_HOME", dir.at(".cache"));
    }
};

}  // namespace kstest
