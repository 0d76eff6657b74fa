/*
 * Decides JSON syntax one byte at a time with a state machine, without building any value. feed
 * scans plain string bytes in bulk and hands every other byte to step, which moves state_ by the
 * grammar. beginValue starts any value, and valueDone picks Done or After as each value ends,
 * using open_ as the stack of open brackets. A number has no closing byte, so it ends only when a
 * byte that cannot extend it arrives. That is why complete accepts a top-level number still open
 * at the end. After a refusal state_ stays Failed until reset.
 */
#include "json_check.h"

namespace ksjson {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Clears every field, so one object can check text after text; this is the only way out of Failed.
void SyntaxCheck::reset() {
    state_ = State::Value;
    open_.clear();
    key_ = false;
    literal_ = nullptr;
    hexLeft_ = 0;
}

bool SyntaxCheck::complete() const {
    switch (state_) {
    case State::Done: return true;
    // A number at the top level ends with the text.
    case State::Zero:
    case State::Int:
    case State::Frac:
    // Inside an open array or object a closing bracket is still due. Minus, Dot, ExpMark and
    // ExpSign reach the default, so "-", "1." and "1e+" are incomplete.
    case State::Exp: return open_.empty();
    default: return false;
    }
}

bool SyntaxCheck::feed(const char* data, std::size_t size) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = p + size;
    while (p < end) {
        if (state_ == State::String) {
            // The bulk of a message: plain string bytes, taken in a tight loop.
            while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
            // The rest of this piece is plain string bytes; state_ stays String for the next
            // piece.
            if (p == end) break;
        }
        // In Failed, step refuses every byte, so feeding after a refusal keeps returning false.
        if (!step(*p++)) {
            state_ = State::Failed;
            return false;
        }
    }
    return true;
}

void SyntaxCheck::valueDone() { state_ = open_.empty() ? State::Done : State::After; }

bool SyntaxCheck::beginValue(unsigned char c) {
    switch (c) {
    case '{':
        open_ += '{';
        state_ = State::KeyOrClose;
        return true;
    case '[':
        open_ += '[';
        state_ = State::ValueOrClose;
        return true;
    case '"':
        key_ = false;
        state_ = State::String;
        return true;
    // literal_ keeps the word minus its first letter: after 't' it is "rue", and Literal then
    // matches 'r', 'u', 'e' one byte each.
    case 't': literal_ = "rue"; break;
    case 'f': literal_ = "alse"; break;
    case 'n': literal_ = "ull"; break;
    case '-': state_ = State::Minus; return true;
    case '0': state_ = State::Zero; return true;
    default:
        // Any other byte, such as '+', '.' or '}', cannot start a value.
        if (!isDigit(c)) return false;
        state_ = State::Int;
        return true;
    }
    state_ = State::Literal;
    return true;
}

bool SyntaxCheck::step(unsigned char c) {
    switch (state_) {
    case State::Value:
        return isSpace(c) || beginValue(c);
    case State::ValueOrClose:
        if (isSpace(c)) return true;
        // A ']' closes an array only right after '['; after ',' the state is Value, so "[1,]" is
        // refused.
        if (c != ']') return beginValue(c);
        open_.pop_back();
        valueDone();
        return true;
    case State::KeyOrClose:
        if (isSpace(c)) return true;
        if (c == '}') {
            open_.pop_back();
            valueDone();
            return true;
        }
        // After '{' anything but '}' must begin a key, as after ','.
        [[fallthrough]];
    case State::Key:
        if (isSpace(c)) return true;
        if (c != '"') return false;
        key_ = true;
        state_ = State::String;
        return true;
    case State::Colon:
        if (isSpace(c)) return true;
        if (c != ':') return false;
        state_ = State::Value;
        return true;
    case State::After:
        if (isSpace(c)) return true;
        if (c == ',') {
            // open_ is not empty here, since valueDone chooses After only while a bracket is open.
            state_ = open_.back() == '[' ? State::Value : State::Key;
            return true;
        }
        if (c != (open_.back() == '[' ? ']' : '}')) return false;
        open_.pop_back();
        valueDone();
        return true;
    case State::Done:
        return isSpace(c);
    case State::String:
        if (c == '"') {
            if (key_)
                state_ = State::Colon;
            else
                valueDone();
            return true;
        }
        if (c == '\\') {
            state_ = State::Escape;
            return true;
        }
        // Bytes below 0x20 are refused; bytes from 0x80 pass untested.
        return c >= 0x20;
    case State::Escape:
        if (c == 'u') {
            hexLeft_ = 4;
            state_ = State::Unicode;
            return true;
        }
        state_ = State::String;
        return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
    case State::Unicode:
        if (!isHex(c)) return false;
        if (--hexLeft_ == 0) state_ = State::String;
        return true;
    case State::Literal:
        if (c != static_cast<unsigned char>(*literal_)) return false;
        if (*++literal_ == '\0') valueDone();
        return true;
    case State::Minus:
        if (!isDigit(c)) return false;
        // "-0" goes to Zero, which accepts no digit, so "-01" is refused.
        state_ = c == '0' ? State::Zero : State::Int;
        return true;
    case State::Dot:
        if (!isDigit(c)) return false;
        state_ = State::Frac;
        return true;
    case State::ExpMark:
        if (c == '+' || c == '-') {
            state_ = State::ExpSign;
            return true;
        }
        [[fallthrough]];
    case State::ExpSign:
        if (!isDigit(c)) return false;
        state_ = State::Exp;
        return true;
    case State::Int:
        if (isDigit(c)) return true;
        [[fallthrough]];
    case State::Zero:
        if (c == '.') {
            state_ = State::Dot;
            return true;
        }
        [[fallthrough]];
    case State::Frac:
        // Int and Zero also fall through here, so a digit after a leading 0 reaches valueDone and
        // is refused by the state that follows.
        if (state_ == State::Frac && isDigit(c)) return true;
        if (c == 'e' || c == 'E') {
            state_ = State::ExpMark;
            return true;
        }
        [[fallthrough]];
    case State::Exp:
        if (state_ == State::Exp && isDigit(c)) return true;
        // The byte after a number belongs to what follows it.
        valueDone();
        // The byte is stepped again in Done or After, e.g. the ']' of "[1]" ends the number and
        // then the array; these states never recurse, so it goes one level deep.
        return step(c);
    case State::Failed:
        return false;
    }
    return false;
}

}  // namespace ksjson
