// libFuzzer target: arbitrary bytes as the settings file. It is loaded,
// saved and loaded again; the second load gives the same settings as the
// first, and a file that cannot be loaded leaves the record as it was.
#include "json.h"
#include "workspace.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

void check(bool fact) {
    if (!fact) std::abort();
}

const std::string& folder();

// The files one input may leave, then the folder, at the end of the run.
void removeFolder() {
    for (const char* name : {"/kestrova.json", "/kestrova.json.bad", "/saved.json"})
        ::unlink((folder() + name).c_str());
    ::rmdir(folder().c_str());
}

// One private folder for the whole run.
const std::string& folder() {
    static const std::string path = [] {
        char name[] = "/tmp/ks-settings-fuzz-XXXXXX";
        const char* made = ::mkdtemp(name);
        if (!made) std::abort();
        return std::string(made);
    }();
    static const bool removed = std::atexit(removeFolder) == 0;
    (void)removed;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = folder() + "/kestrova.json";
    const std::string saved = folder() + "/saved.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ksws::Workspace first;
    const std::string defaults = first.config.toJson().dump();
    bool loaded = first.loadConfig(file);
    ::unlink(file.c_str());
    ::unlink((file + ".bad").c_str());
    if (!loaded) {
        check(first.config.toJson().dump() == defaults);
        return 0;
    }
    check(first.saveConfig(saved));
    ksws::Workspace second;
    check(second.loadConfig(saved));
    check(second.config.toJson().dump() == first.config.toJson().dump());
    ::unlink(saved.c_str());
    return 0;
}
