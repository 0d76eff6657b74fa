// HTTP/1.1 messages: request heads, body framing, keep-alive, reply heads,
// and the Request/Response helpers.
#include "net_http.h"

#include "util.h"

#include <algorithm>
#include <cstdint>

namespace ksnet {

namespace {

// Trimmed [b, e) of s.
void trimRange(std::string_view s, std::size_t& b, std::size_t& e) {
    while (b < e && ksutil::isBlank(s[b])) ++b;
    while (e > b && ksutil::isBlank(s[e - 1])) --e;
}

// A field name's byte: RFC 9110's tchar.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- messages -----------------------------------------------------------------

std::string Request::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string Request::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

Response Response::json(const std::string& body) {
    Response res;
    res.body = body;
    return res;
}

Response Response::error(int status, const std::string& message) {
    static const char kHex[] = "0123456789abcdef";
    Response res;
    res.status = status;
    std::string& out = res.body;
    out.reserve(message.size() + 32);
    out += "{\"ok\":false,\"error\":\"";
    for (char ch : message) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += ' '; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += "\"}";
    return res;
}

std::string urlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

namespace http {

// ---- request heads ----------------------------------------------------------------

namespace {

// How many of the buffer's last bytes may begin a blank line ("\r\n\r\n").
std::size_t partialBlankLine(std::string_view buffer) {
    for (std::size_t k = 3; k > 0; --k)
        if (buffer.size() >= k && buffer.substr(buffer.size() - k) == std::string_view("\r\n\r", k)) return k;
    return 0;
}

}  // namespace

HeadScan scanHead(std::string_view buffer, std::size_t from) {
    HeadScan scan;
    std::size_t end = buffer.find("\r\n\r\n", from);
    // The limit holds for the head's own bytes, however they arrived: a head
    // whose end came in the same read as its excess is refused as well.
    if (end != std::string_view::npos) {
        scan.state = end > kMaxHeadBytes ? HeadScan::TooLarge : HeadScan::Complete;
        scan.end = end;
    } else if (buffer.size() - partialBlankLine(buffer) > kMaxHeadBytes) {
        // Even if the blank line begins in the last bytes at hand, the head is too long.
        scan.state = HeadScan::TooLarge;
    } else {
        // The blank line may start in the last three bytes at hand.
        scan.resume = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    }
    return scan;
}

void parseQuery(const std::string& query, std::map<std::string, std::string>& params) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        if (amp > start) {
            std::size_t eq = query.find('=', start);
            if (eq != std::string::npos && eq < amp)
                params[urlDecode(query.substr(start, eq - start))] = urlDecode(query.substr(eq + 1, amp - eq - 1));
            else
                params[urlDecode(query.substr(start, amp - start))] = std::string();
        }
        start = amp + 1;
    }
}

bool parseHead(std::string_view head, Request& req, std::string& version, bool* badFieldLine) {
    const std::size_t headEnd = head.size();
    version.clear();

    // Request line: the first line of the head, trimmed, split at single spaces.
    std::size_t lineEnd = head.find('\n');
    if (lineEnd == std::string_view::npos) lineEnd = headEnd;
    std::size_t b = 0, e = lineEnd;
    trimRange(head, b, e);
    std::size_t sp1 = head.find(' ', b);
    if (sp1 == std::string_view::npos || sp1 >= e) return false;
    req.method.assign(head, b, sp1 - b);
    std::size_t sp2 = head.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 > e) sp2 = e;
    std::string target(head.substr(sp1 + 1, sp2 - sp1 - 1));
    if (sp2 < e) {
        std::size_t sp3 = head.find(' ', sp2 + 1);
        if (sp3 == std::string_view::npos || sp3 > e) sp3 = e;
        version.assign(head, sp2 + 1, sp3 - sp2 - 1);
    }

    std::size_t q = target.find('?');
    if (q != std::string::npos) {
        req.query = target.substr(q + 1);
        target.resize(q);
        parseQuery(req.query, req.params);
    }
    req.path = urlDecode(target);

    // Header lines. Another reader of the same bytes may take a folded line
    // for part of the one before, or a name with blanks before its colon
    // for another name (or none): such a head cannot be read one way only.
    bool bad = false;
    std::size_t pos = lineEnd < headEnd ? lineEnd + 1 : headEnd;
    while (pos < headEnd) {
        std::size_t nl = head.find('\n', pos);
        if (nl == std::string_view::npos) nl = headEnd;
        if (head[pos] == ' ' || head[pos] == '\t') bad = true;
        std::size_t lb = pos, le = nl;
        trimRange(head, lb, le);
        pos = nl + 1;
        if (lb == le) continue;
        std::size_t colon = head.find(':', lb);
        if (colon == std::string_view::npos || colon >= le) continue;
        if (colon > lb && (head[colon - 1] == ' ' || head[colon - 1] == '\t')) bad = true;
        std::size_t nb = lb, ne = colon, vb = colon + 1, ve = le;
        trimRange(head, nb, ne);
        // A name is a token: "Bad Name" is neither "Bad" nor "Bad Name" to every reader.
        if (nb == ne) bad = true;
        for (std::size_t i = nb; i < ne && !bad; ++i)
            if (!isTokenChar(head[i])) bad = true;
        trimRange(head, vb, ve);
        std::string name = ksutil::lowerAscii(std::string(head.substr(nb, ne - nb)));
        std::string value(head.substr(vb, ve - vb));
        auto it = req.headers.find(name);
        if (it == req.headers.end()) {
            req.headers.emplace(std::move(name), std::move(value));
        } else if (name == "content-length" || name == "transfer-encoding") {
            // The framing headers are lists: every line counts.
            it->second += ", ";
            it->second += value;
        } else {
            it->second = std::move(value);
        }
    }
    if (badFieldLine) *badFieldLine = bad;
    return true;
}

bool parseContentLength(const std::string& text, std::uint64_t& value) {
    // Members must be the same digits: "15, 015" is not taken as one length.
    std::string_view first;
    bool haveFirst = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::size_t b = start, e = comma;
        while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
        const std::string_view member(text.data() + b, e - b);
        if (member.empty() || member.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (!haveFirst) {
            first = member;
            haveFirst = true;
        } else if (member != first) {
            return false;
        }
        if (comma == text.size()) break;
        start = comma + 1;
    }
    value = 0;
    for (char c : first) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (value > (UINT64_MAX - d) / 10) {
            value = UINT64_MAX;
            break;
        }
        value = value * 10 + d;
    }
    return true;
}

bool wantsWebSocket(const Request& req) {
    // A WebSocket opens with GET alone; any other method asking for one is
    // answered as that method, in HTTP.
    return req.method == "GET" && ksutil::lowerAscii(req.header("upgrade")) == "websocket";
}

bool keepAlive(const std::string& version, const Request& req) {
    std::string connection = ksutil::lowerAscii(req.header("connection"));
    return version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
}

bool expectsContinue(const std::string& version, const Request& req) {
    return version == "HTTP/1.1" && ksutil::lowerAscii(req.header("expect")) == "100-continue";
}

// ---- one request after another ------------------------------------------------------

void RequestReader::reset() {
    searched_ = 0;
    haveHead_ = false;
    pending_ = Request();
    version_.clear();
    bodyStart_ = length_ = need_ = 0;
    chunked_ = false;
    chunk_ = Chunk::Size;
    chunkLeft_ = 0;
    trailerBytes_ = 0;
    decoded_ = std::string();
}

RequestReader::Step RequestReader::refuse(Request& req, Request& head, Step step) {
    req = std::move(head);
    reset();
    return step;
}

RequestReader::Step RequestReader::next(std::string& buffer, Request& req, std::string& version) {
    if (!haveHead_) {
        HeadScan scan = scanHead(buffer, searched_);
        if (scan.state == HeadScan::TooLarge) return Step::HeadTooLarge;
        if (scan.state == HeadScan::Incomplete) {
            searched_ = scan.resume;
            return Step::NeedHead;
        }
        Request parsed;
        std::string parsedVersion;
        bool badFieldLine = false;
        if (!parseHead(std::string_view(buffer).substr(0, scan.end), parsed, parsedVersion, &badFieldLine)) {
            reset();
            return Step::BadRequestLine;
        }
        if (badFieldLine)
            return refuse(req, parsed, Step::BadFieldLine);
        if (wantsWebSocket(parsed)) {
            // The connection never returns to HTTP; bytes after the head are dropped.
            buffer.clear();
            req = std::move(parsed);
            version = std::move(parsedVersion);
            reset();
            return Step::Upgrade;
        }
        std::uint64_t length = 0;
        auto cl = parsed.headers.find("content-length");
        auto te = parsed.headers.find("transfer-encoding");
        if (te != parsed.headers.end()) {
            // An HTTP/1.0 reader knows no chunks: where such a body ends
            // depends on who reads it.
            if (parsedVersion != "HTTP/1.1")
                return refuse(req, parsed, Step::CodingInOldVersion);
            // Two framings that may disagree: which bytes are the body is
            // unknowable, so neither is trusted.
            if (cl != parsed.headers.end())
                return refuse(req, parsed, Step::BothLengths);
            if (ksutil::lowerAscii(te->second) != "chunked")
                return refuse(req, parsed, Step::UnknownCoding);
            pending_ = std::move(parsed);
            version_ = std::move(parsedVersion);
            haveHead_ = true;
            chunked_ = true;
            buffer.erase(0, scan.end + 4);
            return decodeChunks(buffer, req, version);
        }
        if (cl != parsed.headers.end() && !parseContentLength(cl->second, length))
            return refuse(req, parsed, Step::BadLength);
        if (length > kMaxBodyBytes)
            return refuse(req, parsed, Step::BodyTooLarge);
        pending_ = std::move(parsed);
        version_ = std::move(parsedVersion);
        haveHead_ = true;
        bodyStart_ = scan.end + 4;
        length_ = static_cast<std::size_t>(length);
        need_ = bodyStart_ + length_;
    }
    if (chunked_) return decodeChunks(buffer, req, version);
    if (buffer.size() < need_) return Step::NeedBody;

    req = std::move(pending_);
    version = std::move(version_);
    if (buffer.size() == need_ && length_ > kRecvChunk) {
        // Nothing follows a large body: hand the buffer over instead of copying it.
        buffer.erase(0, bodyStart_);
        req.body.swap(buffer);
        buffer.clear();
    } else {
        req.body.assign(buffer, bodyStart_, length_);
        buffer.erase(0, need_);
    }
    reset();
    return Step::Ready;
}

namespace {

// The chunk size at the start of a size line (without its CRLF): hex
// digits, then nothing, or blanks and ";" extensions, which are skipped.
// False when malformed or beyond 64 bits.
bool parseChunkSize(std::string_view line, std::uint64_t& size) {
    std::size_t i = 0;
    size = 0;
    for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
        if (size > (UINT64_MAX >> 4)) return false;
        size = size * 16 + static_cast<unsigned>(hexValue(line[i]));
    }
    if (i == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] != ';') return false;
    // A line end inside would let two parsers split the stream differently.
    return line.find_first_of("\r\n", i) == std::string_view::npos;
}

}  // namespace

RequestReader::Step RequestReader::decodeChunks(std::string& buffer, Request& req, std::string& version) {
    std::size_t pos = 0;
    for (;;) {
        if (chunk_ == Chunk::Data) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, buffer.size() - pos));
            decoded_.append(buffer, pos, take);
            pos += take;
            chunkLeft_ -= take;
            if (chunkLeft_ > 0) break;
            chunk_ = Chunk::DataEnd;
        } else if (chunk_ == Chunk::DataEnd) {
            if (buffer.size() - pos < 2) break;
            if (buffer.compare(pos, 2, "\r\n") != 0) return refuse(req, pending_, Step::BadChunk);
            pos += 2;
            chunk_ = Chunk::Size;
        } else {
            const std::size_t eol = buffer.find("\r\n", pos);
            std::size_t lineBytes = (eol == std::string::npos ? buffer.size() : eol) - pos;
            // A CR at the end may begin the line's CRLF.
            if (eol == std::string::npos && lineBytes > 0 && buffer.back() == '\r') --lineBytes;
            const bool tooLong = chunk_ == Chunk::Size ? lineBytes > kMaxChunkLineBytes
                                                       : trailerBytes_ + lineBytes + 2 > kMaxHeadBytes;
            if (tooLong) return refuse(req, pending_, Step::BadChunk);
            if (eol == std::string::npos) break;
            std::string_view line(buffer.data() + pos, lineBytes);
            pos = eol + 2;
            if (chunk_ == Chunk::Trailer) {
                // Trailer fields are not used; the empty line ends the body.
                trailerBytes_ += lineBytes + 2;
                if (lineBytes > 0) continue;
                buffer.erase(0, pos);
                req = std::move(pending_);
                req.body = std::move(decoded_);
                version = std::move(version_);
                reset();
                return Step::Ready;
            }
            std::uint64_t size = 0;
            if (!parseChunkSize(line, size)) return refuse(req, pending_, Step::BadChunk);
            // The cap holds for the decoded body, before the chunk's data comes.
            if (size > kMaxBodyBytes - decoded_.size()) return refuse(req, pending_, Step::BodyTooLarge);
            chunkLeft_ = size;
            chunk_ = size == 0 ? Chunk::Trailer : Chunk::Data;
        }
    }
    buffer.erase(0, pos);
    need_ = buffer.size() + 1;
    return Step::NeedBody;
}

// ---- replies --------------------------------------------------------------------------

const char* reasonPhrase(int status) {
    switch (status) {
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "OK";
    }
}

void appendDecimal(std::string& out, std::uint64_t v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) out.push_back(digits[--n]);
}

bool replyHasBody(int status) { return status != 204 && status != 304; }

void appendReplyHead(std::string& out, const Response& res, bool keep) {
    out += "HTTP/1.1 ";
    appendDecimal(out, static_cast<std::uint64_t>(res.status < 0 ? 0 : res.status));
    out += ' ';
    out += reasonPhrase(res.status);
    out += "\r\n";
    if (replyHasBody(res.status)) {
        out += "Content-Type: ";
        out += res.contentType;
        out += "\r\nContent-Length: ";
        appendDecimal(out, res.bodySize());
        out += "\r\n";
    }
    out += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const auto& h : res.headers) {
        out += h.first;
        out += ": ";
        out += h.second;
        out += "\r\n";
    }
    out += "\r\n";
}

std::string bodyTooLargeReply(bool headOnly) {
    std::string body = Response::error(413, "request body too large").body;
    std::string out = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: ";
    appendDecimal(out, body.size());
    out += "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    if (!headOnly) out += body;
    return out;
}

Response framingRefusal(RequestReader::Step step) {
    switch (step) {
    case RequestReader::Step::UnknownCoding: return Response::error(501, "transfer coding not supported");
    case RequestReader::Step::BothLengths: return Response::error(400, "both Content-Length and Transfer-Encoding given");
    case RequestReader::Step::BadFieldLine: return Response::error(400, "malformed header line");
    case RequestReader::Step::BadLength: return Response::error(400, "malformed Content-Length");
    case RequestReader::Step::CodingInOldVersion:
        return Response::error(400, "Transfer-Encoding in an HTTP/1.0 request");
    default: return Response::error(400, "malformed chunked body");
    }
}

}  // namespace http
}  // namespace ksnet
