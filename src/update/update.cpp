/*
 * Checks for updates against a signed manifest and holds the updater's shared state. It verifies
 * an ECDSA P-256 signature with OpenSSL, fetches over HTTPS only with libcurl, and runs the
 * Updater's background check. checkAsync takes busy and starts a job on the worker thread. The job
 * fetches update.json and its .sig, verifies the signature with the configured key, and reads the
 * release for the install kind's asset. It then compares versions to offer the release or report
 * up to date. Fields are shared under mutex; stop sets stopping, which blocks new jobs and aborts
 * running transfers through the progress callback, then joins the worker.
 */
#include "update.h"

#include "json.h"
#include "update_internal.h"
#include "util.h"

#include <curl/curl.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace ksupdate {

namespace {

// Byte size of one P-256 coordinate or signature scalar.
constexpr size_t kCoordBytes = 32;
// 4-byte tag plus 4-byte length, then X and Y: 72 bytes in all.
constexpr size_t kKeyRecordBytes = 8 + 2 * kCoordBytes;  // "ECS1", length, X, Y
constexpr size_t kSignatureBytes = 2 * kCoordBytes;      // r, s

// Turns an OpenSSL free function into a unique_ptr deleter type, so each handle below is released
// on every early return.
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
    // Little-endian: bytes 20 00 00 00 give 32, the only accepted value.
    uint32_t len = uint32_t(rec[4]) | uint32_t(rec[5]) << 8 | uint32_t(rec[6]) << 16 |
                   uint32_t(rec[7]) << 24;
    if (len != kCoordBytes) return nullptr;

    // SEC1 uncompressed encoding, 65 bytes: the 0x04 prefix, then X, then Y as they lie in the
    // record.
    unsigned char point[1 + 2 * kCoordBytes];
    point[0] = 0x04;  // uncompressed point
    std::memcpy(point + 1, rec.data() + 8, 2 * kCoordBytes);

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    // "prime256v1" is OpenSSL's name for the P-256 curve.
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
        return nullptr;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !raw)
        return nullptr;
    // From here on key owns raw and frees it on any return.
    PkeyPtr key(raw);

    // fromdata does not insist that the point lies on the curve.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // EVP_PKEY_public_check returns 1 only for a valid point; any other result, including errors,
    // rejects the key.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// DER form of the raw r||s signature, as OpenSSL's verifier wants it.
bool derSignature(const std::vector<unsigned char>& raw, std::vector<unsigned char>& der) {
    // Exactly 64 bytes: r in the first 32, s in the last 32, each big-endian as BN_bin2bn reads
    // it.
    if (raw.size() != kSignatureBytes) return false;
    SigPtr sig(ECDSA_SIG_new());
    if (!sig) return false;
    BIGNUM* r = BN_bin2bn(raw.data(), int(kCoordBytes), nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + kCoordBytes, int(kCoordBytes), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on failure both are
    // freed here. BN_free ignores a null pointer.
    if (!r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // The first call with a null output only measures the DER length; the second writes into der
    // and advances p.
    int n = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (n <= 0) return false;
    der.resize(size_t(n));
    unsigned char* p = der.data();
    return i2d_ECDSA_SIG(sig.get(), &p) == n;
}

}  // namespace

bool verifyManifestSignature(const std::string& publicKeyText, const std::string& manifestBytes,
                             const std::string& signatureText) {
    // Whatever the decoding yields is judged by size and form in publicKeyFromRecord, so malformed
    // text ends in false.
    std::vector<unsigned char> rec = ksutil::base64Decode(ksutil::trim(publicKeyText));
    PkeyPtr key = publicKeyFromRecord(rec);
    if (!key) return false;

    std::vector<unsigned char> der;
    if (!derSignature(ksutil::base64Decode(ksutil::trim(signatureText)), der)) return false;

    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) return false;
    // SHA-256 over the exact manifest bytes; any failure to set up or verify gives false, never an
    // exception.
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(md.get(), der.data(), der.size(),
                            reinterpret_cast<const unsigned char*>(manifestBytes.data()),
                            manifestBytes.size()) == 1;
}

namespace detail {

namespace {

// At most 5 redirects are followed before the request fails.
constexpr long kMaxRedirects = 5;
constexpr long kConnectTimeoutSeconds = 15;
// With the next constant: a transfer slower than 1024 bytes per second for 120 seconds is aborted.
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 120;

// libcurl's global init runs once per process; curlReady keeps its result, so a failed init makes
// every later httpGet fail.
std::once_flag curlInitOnce;
bool curlReady = false;

// Shared by the write, header and progress callbacks through libcurl's user pointer; it lives on
// httpGet's stack for the whole transfer.
struct FetchContext {
    const ChunkFn* onChunk = nullptr;
    // Content-Length of the final response, or 0 when it sent none.
    uint64_t expected = 0;
    uint64_t received = 0;
    bool interrupted = false;
    const std::atomic<bool>* cancel = nullptr;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    FetchContext& c = *static_cast<FetchContext*>(user);
    size_t len = size * count;
    c.received += len;
    // The chunk handler's total is the announced length, else the bytes so far. Without a length,
    // chunks of 16384 and 8000 bytes report totals 16384, then 24384.
    uint64_t total = c.expected != 0 ? c.expected : c.received;
    if (!(*c.onChunk)(data, len, total)) {
        c.interrupted = true;
        return 0;  // anything short of len stops the transfer
    }
    return len;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
    FetchContext& c = *static_cast<FetchContext*>(user);
    size_t len = size * count;
    // Header names are case-insensitive, so the whole line is lowered before matching.
    std::string line = ksutil::lowerAscii(std::string(data, len));
    // Every response of a redirect chain starts again with a status line;
    // only the final response's length counts.
    if (ksutil::startsWith(line, "http/")) {
        c.expected = 0;
    } else if (ksutil::startsWith(line, "content-length:")) {
        // 15 is the length of "content-length:".
        size_t i = 15;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        uint64_t n = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            // Stops before n * 10 + 9 could pass UINT64_MAX; remaining digits are ignored and n
            // keeps the value read so far.
            if (n > (UINT64_MAX - 9) / 10) break;
            n = n * 10 + uint64_t(line[i] - '0');
        }
        // A header without digits leaves 0, the same as no length.
        c.expected = n;
    }
    return len;
}

// Called by libcurl during the transfer, also while it waits: lets stop()
// end a transfer promptly.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const FetchContext& c = *static_cast<FetchContext*>(user);
    // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    return c.cancel && c.cancel->load() ? 1 : 0;
}

}  // namespace

bool httpGet(const std::string& url, const ChunkFn& onChunk, std::string& error,
             const std::string& caFile, const std::atomic<bool>* cancel) {
    // A non-https url is refused before libcurl starts; the protocol options below also keep every
    // redirect on https.
    if (!ksutil::startsWith(url, "https://")) {
        error = "refusing a plain http update url";
        return false;
    }
    std::call_once(curlInitOnce, [] { curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    CURL* curl = curlReady ? curl_easy_init() : nullptr;
    if (!curl) {
        error = "could not start libcurl";
        return false;
    }
    FetchContext ctx;
    ctx.onChunk = &onChunk;
    ctx.cancel = cancel;

    // Asks caches along the way for a fresh copy, so a check never sees an old manifest.
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Kestrova-Updater");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    // Keeps libcurl from using signals for its timeouts, which is needed when it runs on a worker
    // thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ctx);
    // Without turning progress on, onProgress is never called and a cancel is not seen until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
    // An empty caFile leaves libcurl's default certificate authorities in place.
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());

    CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    // The code of the last response after redirects; it stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    // Only 200 succeeds; any other status, 2xx included, is a failure.
    if (rc == CURLE_OK && code == 200) return true;
    // An error the chunk handler already wrote, such as a size limit, is kept instead of the
    // generic texts below.
    if (!error.empty()) return false;
    // 404 is checked first, so it wins even when the transfer also failed.
    if (code == 404) error = "no release has been published there yet";
    else if (ctx.interrupted) error = "the download was interrupted";
    else if (rc != CURLE_OK) error = std::string("the update request failed: ") + curl_easy_strerror(rc);
    else error = "the update server answered " + std::to_string(code);
    return false;
}

}  // namespace detail

namespace {

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A chunk handler that collects the body, refusing one of kMaxManifestBytes
// or more.
detail::ChunkFn collectInto(std::string& into) {
    // Captures by reference: `into` must outlive the transfer. Reaching exactly 1048576 bytes
    // already returns false, so a file of kMaxManifestBytes fails.
    return [&into](const char* data, size_t size, uint64_t) {
        into.append(data, size);
        return into.size() < kMaxManifestBytes;
    };
}

// One piece of a version: a decimal number read from its start (blanks and
// one sign allowed), 0 without digits, held within 32 bits.
int32_t versionPiece(const std::string& piece) {
    // Reads like atoi: "3rc1" gives 3, " -2" gives -2, and "" or "rc" give 0.
    size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
    int64_t n = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        n = n * 10 + (piece[i] - '0');
        // Capping at INT32_MAX + 1 while reading keeps the int64 from overflowing. After the sign,
        // -2147483648 still fits and positives clamp to INT32_MAX.
        if (n > int64_t(INT32_MAX) + 1) n = int64_t(INT32_MAX) + 1;
    }
    if (negative) n = -n;
    if (n > INT32_MAX) n = INT32_MAX;
    return static_cast<int32_t>(n);
}

// The release of the manifest for one asset key; a relative package url is
// resolved against the channel address.
Release readRelease(const ksjson::Json& manifest, const std::string& asset, const std::string& channelUrl) {
    // Fields missing from the manifest are not rejected here; releaseComplete decides afterward
    // whether the result can be used.
    Release r;
    r.version = manifest["version"].asString();
    r.notes = manifest["notes"].asString();
    r.published = manifest["published"].asString();
    const ksjson::Json& a = manifest["assets"][asset];
    r.url = a["url"].asString();
    if (!r.url.empty() && r.url.find("://") == std::string::npos) r.url = channelUrl + "/" + r.url;
    // Lowered so it compares equal to the lower-case hex that the download's digest check
    // produces.
    r.sha256 = ksutil::lowerAscii(a["sha256"].asString());
    const ksjson::Json& size = a["size"];
    // The fraction is dropped; sizes outside what 64 bits hold count as 0.
    if (size.isNumber() && size.number >= 0 && size.number < 18446744073709551616.0)
        r.size = static_cast<uint64_t>(size.number);
    return r;
}

bool releaseComplete(const Release& r) {
    // Only the digest's length of 64 is checked here, not its characters. A relative url resolved
    // against an http channel fails the https test.
    return !r.url.empty() && !r.version.empty() && r.sha256.size() == 64 &&
           ksutil::startsWith(r.url, "https://");
}

}  // namespace

const char* stateName(State state) {
    // Ordered as the State enum; any value outside its seven members is named "idle".
    static const char* const kNames[] = {"idle", "checking", "uptodate", "available",
                                         "downloading", "ready", "failed"};
    int i = static_cast<int>(state);
    return (i >= 0 && i < 7) ? kNames[i] : "idle";
}

const char* assetKey(InstallKind kind) {
    switch (kind) {
        case InstallKind::AppImage: return "appimage";
        case InstallKind::Deb: return "deb";
        case InstallKind::Rpm: return "rpm";
        case InstallKind::Arch: return "arch";
        case InstallKind::None: break;
    }
    return "";
}

// "1.10" against "1.9" is newer (10 > 9); "1.2" against "1.2.0" is equal, so false.
bool isNewer(const std::string& candidate, const std::string& current) {
    std::vector<std::string> a = ksutil::split(candidate, '.');
    std::vector<std::string> b = ksutil::split(current, '.');
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int32_t x = i < a.size() ? versionPiece(a[i]) : 0;
        int32_t y = i < b.size() ? versionPiece(b[i]) : 0;
        // The first piece that differs decides; later pieces are never read.
        if (x != y) return x > y;
    }
    return false;
}

Updater::~Updater() { stop(); }

void Updater::configure(const std::string& base, const std::string& key, const std::string& version,
                        const std::string& dir, InstallKind kind, const std::string& target) {
    std::string trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::lock_guard<std::mutex> lock(mutex);
    baseUrl = trimmed;
    publicKey = key;
    currentVersion = version;
    downloadDir = dir;
    // The checked way becomes dir's parent as the start and dir's own name as the one step under
    // it.
    downloadWay = ksutil::FolderWay{ksutil::dirName(dir), {}, {ksutil::baseName(dir)}};
    installKind = kind;
    installTarget = target;
}

void Updater::setDownloadWay(const ksutil::FolderWay& way) {
    std::lock_guard<std::mutex> lock(mutex);
    downloadWay = way;
    downloadDir = way.path();
}

void Updater::setChannel(Channel c) {
    std::lock_guard<std::mutex> lock(mutex);
    channel = c;
}

void Updater::setCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    caFile = path;
}

bool Updater::configured() {
    std::lock_guard<std::mutex> lock(mutex);
    return !baseUrl.empty() && installKind != InstallKind::None;
}

Status Updater::status() {
    std::lock_guard<std::mutex> lock(mutex);
    return snapshot();
}

Status Updater::snapshot() const {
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

// The copy is taken under the lock, so onStatus sees one consistent state and runs without mutex
// held, free to call status().
void Updater::setState(State s, const std::string& err) {
    Status copy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = s;
        error = err;
        copy = snapshot();
    }
    // Once stopping, the owner is going away: nobody is told any more.
    if (onStatus && !stopping.load()) onStatus(copy);
}

// Kept only in memory; runCheck will not offer this version again, even as the newest.
void Updater::skipCurrentRelease() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        skippedVersion = release.version;
    }
    setState(State::UpToDate, "");
}

// The caller's busy flag is given back when stopping, so a refused job leaves nothing marked as
// running.
void Updater::startJob(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(jobMutex);
    if (stopping.load()) {
        busy.store(false);
        return;
    }
    // The previous job cleared busy as its last step, so this join is brief.
    if (worker.joinable()) worker.join();
    worker = std::thread(std::move(job));
}

// The worker is moved out under jobMutex and joined outside it. A second call finds no joinable
// thread and returns at once.
void Updater::stop() {
    stopping.store(true);
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        t = std::move(worker);
    }
    if (t.joinable()) t.join();
}

void Updater::checkAsync(bool report) {
    std::string channelUrl, key, asset, ca;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!baseUrl.empty() && installKind != InstallKind::None) {
            channelUrl = baseUrl + (channel == Channel::Beta ? "/linux/beta" : "/linux/stable");
            key = publicKey;
            asset = assetKey(installKind);
            ca = caFile;
        }
    }
    // An unconfigured updater or one without a key starts nothing and reports no state change.
    if (channelUrl.empty() || key.empty()) return;
    // Only one job at a time: while busy is set, a further call returns without a report.
    if (busy.exchange(true)) return;
    // Everything the job needs is copied in now, so a configure call during the check does not
    // affect it.
    startJob([this, channelUrl, key, asset, ca, report] { runCheck(channelUrl, key, asset, ca, report); });
}

void Updater::endCheck(bool report, const std::string& reason) {
    setState(report ? State::Failed : State::Idle, reason);
    busy.store(false);
}

void Updater::runCheck(std::string channelUrl, std::string key, std::string asset, std::string ca,
                       bool report) {
    setState(State::Checking, "");
    std::string manifest, error;
    // stopping is the cancel flag, so stop() aborts this fetch through onProgress.
    bool ok = detail::httpGet(channelUrl + "/update.json", collectInto(manifest), error, ca, &stopping);
    if (!ok) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // lastCheck is stamped even when the fetch failed.
            lastCheck = nowSeconds();
        }
        return endCheck(report, error);
    }
    std::string signature;
    // httpGet keeps an error that is already set, so the first call's text must go before the
    // second call.
    error.clear();
    ok = detail::httpGet(channelUrl + "/update.json.sig", collectInto(signature), error, ca, &stopping);
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastCheck = nowSeconds();
    }
    if (!ok) return endCheck(report, error);

    // A bad signature always ends in failed, whatever report says.
    if (!verifyManifestSignature(key, manifest, signature)) {
        setState(State::Failed, "the update did not carry a valid signature and was ignored");
        busy.store(false);
        return;
    }
    bool parsed = true;
    ksjson::Json json = ksjson::Json::parse(manifest, &parsed);
    if (!parsed) return endCheck(report, "the update manifest is not valid JSON");
    Release r = readRelease(json, asset, channelUrl);
    if (!releaseComplete(r)) return endCheck(report, "the update manifest is incomplete");

    std::string current, skipped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = currentVersion;
        skipped = skippedVersion;
        // The release is stored even when it is not offered, so skip and download work on the
        // latest manifest.
        release = r;
    }
    // Current "1.4", manifest "1.5", skipped "1.5": not offered, state uptodate.
    bool offer = isNewer(r.version, current) && r.version != skipped;
    setState(offer ? State::Available : State::UpToDate, "");
    busy.store(false);
}

}  // namespace ksupdate
