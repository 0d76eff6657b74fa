// Bytes as readable test-failure text: printable ASCII as is, the rest as \xHH.
#pragma once

#include <cstdio>
#include <string>

namespace kstest {

inline std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace kstest
