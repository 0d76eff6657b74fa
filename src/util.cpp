// The parts of ksutil that need OpenSSL or the process helpers: kept out of
// util.h so that its many includers do not pull those headers in.
#include "util.h"

#include "proc.h"

#include <openssl/evp.h>

namespace ksutil {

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
