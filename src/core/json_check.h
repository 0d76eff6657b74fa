// ksjson::SyntaxCheck: whether bytes that arrive in pieces form exactly one
// JSON text (RFC 8259: one value, white space around it allowed), decided
// as they arrive and without building the value. A reader of framed JSON
// uses it to refuse a body as soon as it cannot be JSON, without buffering
// the rest of what its header announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ksjson {

class SyntaxCheck {
public:
    // Takes the next bytes; false once the bytes so far cannot begin a JSON
    // text (and from then on). Bytes inside strings are not tested for
    // UTF-8; control characters there are refused, as the grammar says.
    bool feed(const char* data, std::size_t size);
    // True when everything fed is one whole JSON text.
    bool complete() const;
    // Starts over, for the next text.
    void reset();

private:
    enum class State : std::uint8_t {
        Value,         // a value is due
        ValueOrClose,  // just after '['
        KeyOrClose,    // just after '{'
        Key,           // after ',' in an object
        Colon,         // after a key
        After,         // after a value inside an array or object
        Done,          // after the top-level value
        String,
        Escape,
        Unicode,       // inside \uXXXX; hexLeft_ digits to go
        Literal,       // inside true, false or null
        Minus,         // '-' read, a digit is due
        Zero,          // a leading 0
        Int,
        Dot,           // '.' read, a digit is due
        Frac,
        ExpMark,       // 'e' read, a sign or digit is due
        ExpSign,       // sign read, a digit is due
        Exp,
        Failed,
    };

    bool step(unsigned char c);
    bool beginValue(unsigned char c);
    void valueDone();

    State state_ = State::Value;
    std::string open_;         // '[' or '{' for each open array and object
    bool key_ = false;         // the string being read is a member's key
    const char* literal_ = nullptr;  // the rest of the literal being read
    int hexLeft_ = 0;
};

}  // namespace ksjson
