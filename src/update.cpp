/*
 * Checks a signed update manifest and holds the updater's settings and state.
 * verifyManifestSignature turns the Base64 key record into an OpenSSL public key through
 * publicKeyFromRecord and the raw r||s signature into DER through derSignature, then verifies the
 * SHA-256 digest of the manifest bytes. Updater's methods each take its mutex to store settings or
 * copy state into a Status; checkAsync starts nothing.
 */
#include "update.h"

#include "util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <vector>

namespace ksupdate {

namespace {

constexpr size_t kCoordBytes = 32;
// The 4-byte "ECS1" tag and the 4-byte length come first, so the record is 8 + 64 = 72 bytes.
constexpr size_t kKeyRecordBytes = 8 + 2 * kCoordBytes;  // "ECS1", length, X, Y
constexpr size_t kSignatureBytes = 2 * kCoordBytes;      // r, s

// The free function is a template argument, so each smart pointer holds only the pointer, and
// every early return below frees what was made so far.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Builds the P-256 public key from the "ECS1" record (tag, 32 as a
// little-endian 32-bit length, X and Y big-endian). Null when the record has
// another size or form, or the point is not on the curve.
PkeyPtr publicKeyFromRecord(const std::vector<unsigned char>& rec) {
    if (rec.size() != kKeyRecordBytes) return nullptr;
    if (std::memcmp(rec.data(), "ECS1", 4) != 0) return nullptr;
    // The length is little-endian: bytes 20 00 00 00 give 32, and any other value rejects the
    // record.
    uint32_t len = uint32_t(rec[4]) | uint32_t(rec[5]) << 8 | uint32_t(rec[6]) << 16 |
                   uint32_t(rec[7]) << 24;
    if (len != kCoordBytes) return nullptr;

    // 65 bytes: the 0x04 prefix, then X and Y as they stand in the record, which is the
    // uncompressed form the public-key parameter takes.
    unsigned char point[1 + 2 * kCoordBytes];
    point[0] = 0x04;  // uncompressed point
    std::memcpy(point + 1, rec.data() + 8, 2 * kCoordBytes);

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
        return nullptr;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* raw = nullptr;
    // EVP_PKEY_PUBLIC_KEY builds a key that has only the public point.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !raw)
        return nullptr;
    PkeyPtr key(raw);

    // fromdata does not insist that the point lies on the curve.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Only a result of exactly 1 passes; 0 and negative results, unsupported included, reject the
    // key.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// DER form of the raw r||s signature, as OpenSSL's verifier wants it.
bool derSignature(const std::vector<unsigned char>& raw, std::vector<unsigned char>& der) {
    if (raw.size() != kSignatureBytes) return false;
    SigPtr sig(ECDSA_SIG_new());
    if (!sig) return false;
    // Each half is read as a 32-byte big-endian number, r from bytes 0..31 and s from bytes
    // 32..63.
    BIGNUM* r = BN_bin2bn(raw.data(), int(kCoordBytes), nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + kCoordBytes, int(kCoordBytes), nullptr);
    // ECDSA_SIG_set0 takes r and s only when it succeeds, so they are freed here only on failure;
    // BN_free ignores a null.
    if (!r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // The first call with a null output only measures the DER length; the second writes it and
    // moves p past the end.
    int n = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (n <= 0) return false;
    der.resize(size_t(n));
    unsigned char* p = der.data();
    return i2d_ECDSA_SIG(sig.get(), &p) == n;
}

}  // namespace

bool verifyManifestSignature(const std::string& publicKeyText, const std::string& manifestBytes,
                             const std::string& signatureText) {
    // Whitespace such as a trailing newline is trimmed before decoding; a bad decode fails through
    // the size check in publicKeyFromRecord.
    std::vector<unsigned char> rec = ksutil::base64Decode(ksutil::trim(publicKeyText));
    PkeyPtr key = publicKeyFromRecord(rec);
    if (!key) return false;

    std::vector<unsigned char> der;
    if (!derSignature(ksutil::base64Decode(ksutil::trim(signatureText)), der)) return false;

    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) return false;
    // Any result other than 1 counts as a failure, including errors inside OpenSSL.
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(md.get(), der.data(), der.size(),
                            reinterpret_cast<const unsigned char*>(manifestBytes.data()),
                            manifestBytes.size()) == 1;
}

const char* stateName(State state) {
    switch (state) {
        case State::Idle: return "idle";
        case State::Checking: return "checking";
        case State::UpToDate: return "uptodate";
        case State::Available: return "available";
        case State::Downloading: return "downloading";
        case State::Ready: return "ready";
        case State::Failed: return "failed";
    }
    // Reached only for a value outside the enum, such as one cast from an int.
    return "idle";
}

void Updater::configure(const std::string& base, const std::string& key, const std::string& version,
                        const std::string& dir, InstallKind kind, const std::string& target) {
    // Every trailing '/' goes, so "base//" is stored as "base"; this is done before the lock is
    // taken.
    std::string trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::lock_guard<std::mutex> lock(mutex);
    baseUrl = trimmed;
    publicKey = key;
    currentVersion = version;
    downloadDir = dir;
    installKind = kind;
    installTarget = target;
}

void Updater::setChannel(Channel c) {
    std::lock_guard<std::mutex> lock(mutex);
    channel = c;
}

bool Updater::configured() {
    std::lock_guard<std::mutex> lock(mutex);
    // The public key is not checked here; a base address and an install kind other than None are
    // enough.
    return !baseUrl.empty() && installKind != InstallKind::None;
}

void Updater::checkAsync(bool report) {
    (void)report;
    // Nothing is fetched yet: an unconfigured updater ignores the request,
    // and a configured one stays idle without starting a thread, so no
    // thread can outlive the application object.
}

// Every field is copied under one lock, so the caller gets a consistent snapshot even while other
// threads change the updater.
Status Updater::status() {
    std::lock_guard<std::mutex> lock(mutex);
    Status s;
    s.state = state;
    s.currentVersion = currentVersion;
    s.version = release.version;
    s.notes = release.notes;
    s.url = release.url;
    s.sha256 = release.sha256;
    s.size = release.size;
    s.published = release.published;
    s.progress = progress;
    s.error = error;
    s.skippedVersion = skippedVersion;
    s.lastCheck = lastCheck;
    return s;
}

}  // namespace ksupdate
