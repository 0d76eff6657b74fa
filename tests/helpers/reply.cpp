/*
 * Helpers for tests: parsing JSON with a recorded test failure, percent-encoding query values, and
 * building the expected error body and request objects.
 */
#include "reply.h"

#include <gtest/gtest.h>

namespace kstest {

ksjson::Json parseJson(const std::string& text) {
    bool ok = false;
    ksjson::Json v = ksjson::Json::parse(text, &ok);
    // EXPECT rather than ASSERT, so the test goes on with whatever parse returned.
    EXPECT_TRUE(ok) << text;
    return v;
}

ksjson::Json parseJson(const HttpReply& reply) { return parseJson(reply.body); }

std::string urlEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble comes first: a space (0x20) gives "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string errorBody(const std::string& message) {
    // The message goes through Json, so its quotes and escapes match the server's.
    return "{\"ok\":false,\"error\":" + ksjson::Json(message).dump() + "}";
}

ksjson::Json object(std::initializer_list<std::pair<const char*, ksjson::Json>> members) {
    ksjson::Json o = ksjson::Json::object();
    for (const auto& m : members) o.set(m.first, m.second);
    return o;
}

}  // namespace kstest
