// libFuzzer target: arbitrary bytes as what a client sends on one HTTP
// connection (heads, pipelined requests, bodies with a length or in chunks,
// upgrades), read by the same request reader as the server's connection
// loop. The bytes are read twice, whole and in small pieces as a slow peer
// sends them; both readings must give the same requests, and every request
// gets a reply head built.
#include "net_http.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Step = ksnet::http::RequestReader::Step;

void check(bool fact) {
    if (!fact) std::abort();
}

// One line per request read, and the step the reading ended on.
std::vector<std::string> readAll(const std::string& bytes, std::size_t piece) {
    std::vector<std::string> seen;
    ksnet::http::RequestReader reader;
    std::string buffer;
    std::size_t fed = 0;
    for (;;) {
        ksnet::Request req;
        std::string version;
        Step step = reader.next(buffer, req, version);
        if (step == Step::NeedHead || step == Step::NeedBody) {
            // The chunk decoder keeps no more than a line it has not decoded yet.
            if (step == Step::NeedBody && reader.chunked()) check(buffer.size() <= ksnet::kMaxHeadBytes + 2);
            if (fed == bytes.size()) {
                seen.push_back("end " + std::to_string(static_cast<int>(step)));
                return seen;
            }
            // A body with a length is read up to its end and no further, as
            // the server does; chunks are read as they come, past their end too.
            std::size_t n = piece;
            if (step == Step::NeedBody && !reader.chunked()) {
                check(reader.need() > buffer.size());
                n = std::min(n, reader.need() - buffer.size());
            }
            n = std::min(n, bytes.size() - fed);
            buffer.append(bytes, fed, n);
            fed += n;
            continue;
        }
        if (step != Step::Ready) {
            seen.push_back("stop " + std::to_string(static_cast<int>(step)));
            return seen;
        }
        bool keep = ksnet::http::keepAlive(version, req);
        ksnet::Response res = ksnet::Response::json(req.body);
        res.headers["X-Path"] = req.path;
        std::string head;
        ksnet::http::appendReplyHead(head, res, keep);
        check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
        seen.push_back(req.method + ' ' + req.path + ' ' + req.query + ' ' + version + ' ' +
                       std::to_string(req.headers.size()) + ' ' + std::to_string(req.params.size()) + ' ' +
                       std::to_string(req.body.size()) + (keep ? " keep" : " close"));
        if (!keep) return seen;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Below the head limit, a head's end is found however the bytes are cut.
    if (size < 1 || size > ksnet::kMaxHeadBytes) return 0;
    std::size_t piece = 1 + data[0] % 61;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    check(readAll(bytes, bytes.size() + 1) == readAll(bytes, piece));
    return 0;
}
