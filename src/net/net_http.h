// HTTP/1.1 messages as pure functions over bytes: finding and parsing a
// request head, the body's framing, keep-alive, and the reply head. The
// server's connection loop only moves bytes between these and the socket,
// so they can be tested and fuzzed without one.
#pragma once

#include "net.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ksnet {
namespace http {

// Where the blank line ending a request head lies in what has arrived.
struct HeadScan {
    enum State { Complete, Incomplete, TooLarge } state = Incomplete;
    std::size_t end = 0;     // Complete: position of the "\r\n\r\n"
    std::size_t resume = 0;  // Incomplete: where to search again once more bytes are in
};
// Searches from `from`; a head longer than kMaxHeadBytes (without its blank
// line) is TooLarge, whether or not its end is in the buffer yet.
HeadScan scanHead(std::string_view buffer, std::size_t from);

// Parses a head (without its blank line) into method, target (path, query,
// params) and headers; `version` gets the third word of the request line,
// or "". Lines without ':' are skipped. A repeated Content-Length or
// Transfer-Encoding gets its values joined into one list (", "), as the
// standard reads them; any other repeated header keeps its last value.
// False when the request line has no space. A field line that begins with
// a blank (a folded continuation, or blanks before the first field), has
// blanks before its colon or a name that is not a token sets *badFieldLine
// when given; the rest of the head is parsed all the same.
bool parseHead(std::string_view head, Request& req, std::string& version, bool* badFieldLine = nullptr);

// The query's parameters, decoded; a name without '=' gets "", the last of
// a repeated name wins.
void parseQuery(const std::string& query, std::map<std::string, std::string>& params);

// A Content-Length value (blanks around it already trimmed): decimal digits
// only, or a comma-separated list of the same number (what a repeated
// header becomes), blanks around the members allowed. False for anything
// else: a sign, another byte, an empty member, two different numbers. A
// value beyond 64 bits is UINT64_MAX (it must not be taken as a short
// body, whose bytes would then be read as requests).
bool parseContentLength(const std::string& text, std::uint64_t& value);

// Whether the request opens a WebSocket: a GET with "Upgrade: websocket".
bool wantsWebSocket(const Request& req);
// Whether the connection stays open after the reply: HTTP/1.1 unless
// "Connection: close", anything else only with "Connection: keep-alive".
bool keepAlive(const std::string& version, const Request& req);
// Whether an HTTP/1.1 client waits for "100 Continue" before its body.
bool expectsContinue(const std::string& version, const Request& req);
// The interim reply that lets such a client send its body.
constexpr char kContinueReply[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Takes requests one at a time from the front of a connection's bytes.
class RequestReader {
public:
    enum class Step {
        NeedHead,        // read more bytes, then call again
        NeedBody,        // the buffer must hold need() bytes, then call again
        Ready,           // req and version filled, the request's bytes left the buffer
        Upgrade,         // a WebSocket upgrade head; the buffer is emptied
        HeadTooLarge,    // a head longer than kMaxHeadBytes
        BadRequestLine,  // the request line has no space
        BodyTooLarge,    // Content-Length, or the chunks decoded so far, above kMaxBodyBytes
        BadChunk,        // a chunked body whose sizes or line ends are malformed
        BothLengths,     // Content-Length and Transfer-Encoding in one head
        UnknownCoding,   // a Transfer-Encoding other than chunked
        BadFieldLine,    // a folded line, blanks before a header's colon, a name that is not a token
        BadLength,       // a Content-Length not digits only, or two different ones
        CodingInOldVersion,  // a Transfer-Encoding in a request that is not HTTP/1.1
    };

    // A chunked body is decoded as its bytes arrive: they leave the buffer
    // as they are decoded, and what follows the last chunk stays there.
    // A request refused for its framing or size (BodyTooLarge, BadChunk,
    // BothLengths, UnknownCoding, BadFieldLine, BadLength,
    // CodingInOldVersion) leaves its head, without a body, in req, so that
    // the refusal fits the request (no body for a HEAD).
    Step next(std::string& buffer, Request& req, std::string& version);
    // After NeedBody: the buffer size to wait for. A chunked body's end is
    // unknown, so for one this only asks for more bytes, however many.
    std::size_t need() const { return need_; }
    // After NeedBody: whether the awaited body is chunked.
    bool chunked() const { return chunked_; }
    // After NeedBody: the parsed head of the request whose body is awaited.
    const Request* head() const { return haveHead_ ? &pending_ : nullptr; }
    // After NeedBody: its version.
    const std::string& headVersion() const { return version_; }

private:
    void reset();
    // Hands the refused request's head to the caller, then resets.
    Step refuse(Request& req, Request& head, Step step);
    Step decodeChunks(std::string& buffer, Request& req, std::string& version);

    // Where a chunked body's decoding stands.
    enum class Chunk { Size, Data, DataEnd, Trailer };

    std::size_t searched_ = 0;  // head search resumes here
    bool haveHead_ = false;     // pending_ holds a parsed head whose body is awaited
    Request pending_;
    std::string version_;
    std::size_t bodyStart_ = 0;
    std::size_t length_ = 0;
    std::size_t need_ = 0;
    bool chunked_ = false;
    Chunk chunk_ = Chunk::Size;
    std::uint64_t chunkLeft_ = 0;     // data bytes of the current chunk still to come
    std::size_t trailerBytes_ = 0;    // of the trailer lines so far
    std::string decoded_;
};

// The reason phrase of a status line ("OK" for codes without one of their own).
const char* reasonPhrase(int status);
// Appends the decimal digits of v.
void appendDecimal(std::string& out, std::uint64_t v);
// Whether a reply with this status carries a body (204 and 304 do not).
bool replyHasBody(int status);
// Appends the reply's head, blank line included.
void appendReplyHead(std::string& out, const Response& res, bool keep);
// The fixed whole reply to a body above kMaxBodyBytes; its head alone for
// a HEAD request.
std::string bodyTooLargeReply(bool headOnly = false);
// The reply to a request whose body framing cannot be read (BadChunk,
// BothLengths, UnknownCoding, BadFieldLine, BadLength, CodingInOldVersion);
// the connection ends after it.
Response framingRefusal(RequestReader::Step step);

}  // namespace http
}  // namespace ksnet
