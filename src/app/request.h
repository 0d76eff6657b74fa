// Reading a request: its JSON body, its members by kind (text, flag, whole
// number under a rule named at the call), its query numbers, and the
// workspace root or repository it names. Every handler reads its input
// through these, so that one kind of field follows one rule everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json.h"

struct App;
namespace ksnet {
struct Request;
}

// The JSON value of a request body; anything that is not one valid JSON
// value gives an empty Object.
ksjson::Json parseBody(const ksnet::Request& request);

// ---- members of a JSON object ----------------------------------------------
// A lookup on anything but an Object finds no member.

// The text of a string member; `fallback` when it is missing or not a string.
std::string textMember(const ksjson::Json& object, const std::string& key,
                       const std::string& fallback = std::string());

// The items of an array member, one entry per element: a string gives its
// text, anything else "". Empty when the member is not an array.
std::vector<std::string> textItems(const ksjson::Json& object, const std::string& key);

// The value of a boolean member; `fallback` when it is missing or not a
// boolean (a string "true" or a number is not a flag).
bool flagMember(const ksjson::Json& object, const std::string& key, bool fallback = false);

// What an integer outside its range becomes; each field names its rule.
enum class OutOfRange {
    Refuse,    // the fallback, as if the member were missing (the infinities too)
    Saturate,  // the nearer bound (the infinities too)
};

// The whole part, cut toward zero, of a number member kept within [lo, hi]
// by `rule`; `fallback` when the member is missing, not a number or NaN.
int64_t intMember(const ksjson::Json& object, const std::string& key, int64_t lo, int64_t hi, OutOfRange rule,
                  int64_t fallback);

// A number as a whole number, cut toward zero; false for NaN, the
// infinities and values whose whole part lies outside [lo, hi].
bool wholeNumber(double value, int64_t lo, int64_t hi, int64_t& out);

// ---- query parameters ------------------------------------------------------

// The decoded query parameter read like the standard string-to-integer
// conversion: leading blanks, an optional sign, then the digits up to the
// first other character; kept within [lo, hi] by `rule`. `fallback` when
// the parameter is missing or does not start with a number.
int64_t intParam(const ksnet::Request& request, const std::string& key, int64_t lo, int64_t hi, OutOfRange rule,
                 int64_t fallback);

// The refusal of a name read from a body that is not UTF-8 ("" when there
// is none). Such a body's strings carry U+FFFD in place of its bad bytes, so
// a name holding U+FFFD may stand for another item than the one the client
// named: a route that creates, changes or discards items by name refuses it.
std::string badBytesRefusal(const ksnet::Request& request, const std::vector<std::string>& names);

// ---- what a request names ----------------------------------------------------

// Path of the first root named name, else of the first root, else "".
std::string rootPathFor(App& app, const std::string& name);

// The repository a git request names: the entry of that name; for a root
// without an entry, that root's own repository when it is listed ("" when
// it lies in none or in one not listed); for a name no root bears, the
// first entry's. "" when there is none.
std::string gitRepoForRequest(App& app, const std::string& name);
// The top folder of the repository that holds folder when the git status
// lists it (an entry of App::repos); "" for any other, such as one nested
// inside a root or behind a root added since start-up. Its configuration
// may name programs for git to run (core.fsmonitor, diff and filter
// commands), so git never runs in a repository the user did not open.
std::string listedRepoFor(App& app, const std::string& folder);
