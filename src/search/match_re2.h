// The RE2 side of the search matcher: translating a pattern into RE2 syntax
// with the same meaning, and the compiled program that searches it.
#pragma once

#include "match.h"

#include <memory>
#include <string>

namespace re2 {
class RE2;
}

namespace ksmatch {
namespace detail {

// A pattern in RE2 syntax (Latin-1, case-sensitive: folding is spelled out
// as classes) plus what the search can use before running it.
struct Re2Translation {
    std::string pattern;
    int groups = 0;
    std::string required;      // every hit contains it (ASCII-folded when case-insensitive); may be empty
    bool crossesLines = true;  // a hit can contain a line feed
    bool pureLiteral = false;  // a hit is exactly `required`: no groups, no assertions, nothing else
};

// Translates `pattern` (already accepted by PCRE2). False when the pattern
// uses something this translation does not render exactly: PCRE2 runs it.
bool translateForRe2(const std::string& pattern, bool caseSensitive, Re2Translation& out);

struct Re2Program {
    Re2Translation plan;
    std::unique_ptr<re2::RE2> re;
    LiteralFinder required;
    ~Re2Program();
};

// The RE2 program for a pattern that PCRE2 compiled, or null when the
// pattern must stay on PCRE2.
std::shared_ptr<const Re2Program> buildRe2Program(const std::string& pattern, bool caseSensitive,
                                                  const pcre2_code* compiled);

}  // namespace detail
}  // namespace ksmatch
