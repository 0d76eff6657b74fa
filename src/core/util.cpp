// The parts of ksutil that need OpenSSL or the process helpers: kept out of
// util.h so that its many includers do not pull those headers in.
#include "util.h"

#include "proc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace ksutil {

BoundedRead readBoundedFile(const std::string& path, size_t limit, std::string& out, bool followLinks) {
    out.clear();
    limit = std::min(limit, std::numeric_limits<size_t>::max() - 1);
    ksproc::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW)));
    if (!fd) return BoundedRead::CannotOpen;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return BoundedRead::Failed;
    if (!S_ISREG(st.st_mode)) return BoundedRead::NotRegular;
    if (uint64_t(st.st_size) > limit) return BoundedRead::TooLarge;
    out.reserve(size_t(st.st_size));
    // One byte past the limit tells a file that grew meanwhile.
    char buf[65536];
    while (out.size() <= limit) {
        const size_t want = std::min(sizeof buf, limit + 1 - out.size());
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            return BoundedRead::Failed;
        }
        if (n == 0) return BoundedRead::Read;
        out.append(buf, size_t(n));
    }
    out.clear();
    return BoundedRead::TooLarge;
}

bool writeFileRaw(const std::string& path, const std::string& data) {
    ksproc::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    if (!ksproc::writeAll(fd.get(), data)) return false;
    return ::close(fd.release()) == 0;
}

void sha1(const std::string& data, unsigned char out[20]) {
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
}

}  // namespace ksutil
