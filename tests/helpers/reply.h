// Reading JSON replies and writing query strings in tests.
#pragma once

#include "http_client.h"
#include "json.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace kstest {

// Parses a JSON text; a text that is not JSON fails the current test (with
// the text in the message) and gives a null value.
ksjson::Json parseJson(const std::string& text);
// The same for a reply's body.
ksjson::Json parseJson(const HttpReply& reply);

// Percent-encodes a query value: every byte but letters, digits, "-", "_",
// ".", "~" and "/" (kept so that paths stay readable).
std::string urlEncode(const std::string& text);

// The failure reply as the server writes it: {"ok":false,"error":message}.
std::string errorBody(const std::string& message);

// A JSON object of the given members, for request bodies.
ksjson::Json object(std::initializer_list<std::pair<const char*, ksjson::Json>> members);

}  // namespace kstest
