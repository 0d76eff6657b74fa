// The parts of ksutil that need OpenSSL or the process helpers: kept out of
// util.h so that its many includers do not pull those headers in.
#include "util.h"

#include "proc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <dirent.h>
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

std::string nameNotUtf8On(const std::string& base, const std::string& absolute) {
    const std::string replacement = Utf8Stream::kReplacement;
    if (absolute.size() <= base.size() || absolute.find(replacement, base.size()) == std::string::npos)
        return std::string();
    for (size_t start = base == "/" ? 1 : base.size() + 1; start < absolute.size();) {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos) end = absolute.size();
        const std::string name = absolute.substr(start, end - start);
        if (name.find(replacement) != std::string::npos) {
            const std::string folder = start == 1 ? "/" : absolute.substr(0, start - 1);
            DIR* dir = ::opendir(folder.c_str());  // glibc opens it close-on-exec
            // A folder that cannot be read holds nothing the path could reach.
            if (!dir) return std::string();
            bool shadowed = false;
            while (struct dirent* d = ::readdir(dir)) {
                const std::string entry = d->d_name;
                if (!isValidUtf8(entry) && validUtf8(entry) == name) {
                    shadowed = true;
                    break;
                }
            }
            ::closedir(dir);
            if (shadowed) return absolute.substr(0, end);
        }
        start = end + 1;
    }
    return std::string();
}

}  // namespace ksutil
