/*
 * Builds a fake gh as a bash script inside a temporary folder and returns canned answers from
 * files. The script appends each call to "calls" and forms a key from its arguments. It then looks
 * for an answer folder named after that key, first with "@" and the working folder, then without.
 * The C++ side writes those folders (out, err, code, and a hang or signal marker) and reads back
 * what the script recorded.
 */
#include "fake_gh.h"

#include "util.h"

#include <sys/stat.h>

namespace kstest {

namespace {

// dir is the temporary root, one level above the script's folder. The key takes two arguments
// unless the first begins with "-" or is "api".
const char* const kScript = R"SH(#!/bin/bash
dir=${0%/*}/..
line="$PWD|"
for a in "$@"; do line+="[$a]"; done
printf '%s\n' "$line" >> "$dir/calls"
key="$1"
[ $# -ge 2 ] && [ "${1#-}" = "$1" ] && [ "$1" != api ] && key="$1 $2"
if [ "$1" = api ]; then
  for a in "$@"; do
    case $a in
      body=@*) f=${a#body=@}; printf '%s' "$f" > "$dir/body.path"
               cp "$f" "$dir/body.txt" && stat -c %a "$f" > "$dir/body.mode" ;;
    esac
  done
fi
slot=${key// /_}
here=${PWD//\//_}
ans=
if [ -d "$dir/answers/$slot@$here" ]; then ans="$dir/answers/$slot@$here"
elif [ -d "$dir/answers/$slot" ]; then ans="$dir/answers/$slot"
fi
[ -n "$ans" ] || exit 0
[ -e "$ans/hang" ] && exec sleep 600
if [ -e "$ans/signal" ]; then read -r sig < "$ans/signal"; ulimit -c 0; kill -s "$sig" $$; fi
cat "$ans/out"
cat "$ans/err" >&2
read -r code < "$ans/code"
exit "$code"
)SH";

// Must match the script's ${key// /_} so that the folder names agree.
std::string slot(const std::string& key) {
    std::string s = key;
    for (char& c : s)
        if (c == ' ') c = '_';
    return s;
}

}  // namespace

FakeGh::FakeGh(const std::string& folderName) : folder_(folderName) {
    std::string path = dir_.write(folder_ + "/gh", kScript);
    ::chmod(path.c_str(), 0755);
    dir_.mkdir("answers");
}

void FakeGh::answer(const std::string& key, const std::string& out, int code, const std::string& err,
                    const std::string& folder) {
    std::string name = "answers/" + slot(key);
    // Mirrors the script's ${PWD//\//_}; for example, "/tmp/w" with key "pr list" gives
    // answers/pr_list@_tmp_w.
    if (!folder.empty()) {
        std::string here = folder;
        for (char& c : here)
            if (c == '/') c = '_';
        name += "@" + here;
    }
    dir_.write(name + "/out", out);
    dir_.write(name + "/err", err);
    dir_.write(name + "/code", std::to_string(code) + "\n");
}

// The marker goes only in the key-only folder, and the script checks it before printing anything.
void FakeGh::hang(const std::string& key) {
    answer(key, "");
    dir_.write("answers/" + slot(key) + "/hang", "");
}

void FakeGh::endBySignal(const std::string& key, const std::string& signal) {
    answer(key, "");
    dir_.write("answers/" + slot(key) + "/signal", signal + "\n");
}

void FakeGh::replaceProgram(const std::string& bytes) {
    const std::string path = dir_.write(folder_ + "/gh", bytes);
    ::chmod(path.c_str(), 0755);
}

std::vector<std::string> FakeGh::calls() const {
    std::vector<std::string> out;
    for (const std::string& l : ksutil::split(dir_.read("calls"), '\n'))
        if (!l.empty()) out.push_back(l);
    return out;
}

std::vector<std::string> FakeGh::argLines() const {
    std::vector<std::string> out;
    for (const std::string& c : calls()) out.push_back(c.substr(c.find('|') + 1));
    return out;
}

// trim drops the line end that stat prints.
std::string FakeGh::bodyMode() const { return ksutil::trim(dir_.read("body.mode")); }
std::string FakeGh::bodyPath() const { return dir_.read("body.path"); }

}  // namespace kstest
