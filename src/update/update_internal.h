// The update module's HTTPS fetch, shared by the check and the download.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace ksupdate {
namespace detail {

// Takes one chunk of the body with the expected total (the Content-Length
// of the final response, else the bytes so far); false stops the transfer.
using ChunkFn = std::function<bool(const char* data, size_t size, uint64_t total)>;

// Fetches an https:// address (redirects only to https, at most 5) and hands
// the body over chunk by chunk. True when the whole body of a 200 answer
// arrived; otherwise error says why (a reason the callback left there is
// kept). caFile, when not empty, replaces the trusted authorities; the
// transfer aborts soon after *cancel becomes true.
bool httpGet(const std::string& url, const ChunkFn& onChunk, std::string& error,
             const std::string& caFile, const std::atomic<bool>* cancel);

}  // namespace detail
}  // namespace ksupdate
