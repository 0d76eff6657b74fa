// The manifest signature check against keys and signatures made here with
// OpenSSL, and the updater's stored configuration.
#include "fixture.h"
#include "startup.h"
#include "update.h"
#include "util.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A P-256 key pair made for the test, with the "ECS1" record of its public
// half and a signer producing raw r||s signatures in Base64.
struct TestKey {
    // Owned key handle. It stays null if generation fails, which the first test asserts against,
    // and the destructor frees it in either case.
    EVP_PKEY* key = nullptr;
    TestKey() { key = EVP_EC_gen("P-256"); }
    ~TestKey() { EVP_PKEY_free(key); }

    // Gets the uncompressed public point: one leading format byte, then X and Y of 32 bytes each,
    // 65 in all. A failed query or any other length gives an empty vector.
    std::vector<unsigned char> point() const {
        unsigned char buf[65];
        size_t len = 0;
        if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) || len != 65)
            return {};
        return std::vector<unsigned char>(buf, buf + len);
    }

    // Builds the 72-byte key record. It is the four tag characters, then a 32-bit length stored
    // low byte first (32,0,0,0), then X and Y with the point's format byte dropped (65 - 1 = 64
    // bytes). It relies on point() having returned the full 65 bytes.
    std::vector<unsigned char> recordBytes() const {
        std::vector<unsigned char> p = point();
        std::vector<unsigned char> rec = {'E', 'C', 'S', '1', 32, 0, 0, 0};
        rec.insert(rec.end(), p.begin() + 1, p.end());
        return rec;
    }

    std::string record() const {
        std::vector<unsigned char> rec = recordBytes();
        return ksutil::base64Encode(rec.data(), rec.size());
    }

    // OpenSSL gives ECDSA signatures as DER, whose length varies. This parses the DER and writes r
    // and s, each left-padded to 32 bytes, into the fixed 64-byte r||s form. The first
    // EVP_DigestSign call only reports a maximum size. The second fills the buffer and sets len to
    // the real size, which is the length the parser is given.
    std::vector<unsigned char> rawSignature(const std::string& data) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t len = 0;
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        std::vector<unsigned char> der(len);
        EVP_DigestSign(md, der.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(md);
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
        std::vector<unsigned char> raw(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
        ECDSA_SIG_free(sig);
        return raw;
    }

    std::string sign(const std::string& data) const {
        std::vector<unsigned char> raw = rawSignature(data);
        return ksutil::base64Encode(raw.data(), raw.size());
    }
};

// Base64 of arbitrary bytes, so malformed records and signatures can be passed where Base64 text
// is expected.
std::string b64(const std::vector<unsigned char>& v) { return ksutil::base64Encode(v.data(), v.size()); }

// One fixed manifest text, including its final newline. Every signature here covers exactly these
// bytes.
const std::string kManifest = "{\"version\":\"0.3.0\",\"assets\":{\"deb\":{\"url\":\"https://x/k.deb\"}}}\n";

}  // namespace

TEST(VerifyManifestSignature, AcceptsAGoodSignatureAndItsBlankedForms) {
    TestKey k;
    ASSERT_NE(k.key, nullptr);
    std::string sig = k.sign(kManifest);
    EXPECT_TRUE(ksupdate::verifyManifestSignature(k.record(), kManifest, sig));
    // Signature files usually end in a line break; blanks around it go.
    EXPECT_TRUE(ksupdate::verifyManifestSignature(k.record(), kManifest, "  " + sig + "\r\n"));
    // Base64 broken over lines still decodes.
    EXPECT_TRUE(ksupdate::verifyManifestSignature(k.record(), kManifest, sig.substr(0, 40) + "\n" + sig.substr(40)));
}

// Each case changes exactly one input of a triple that verifies, so a true result points at that
// single change.
TEST(VerifyManifestSignature, RefusesWhatDoesNotVerify) {
    TestKey k, other;
    std::string sig = k.sign(kManifest);
    std::string tampered = kManifest;
    // Index 12 is the first character of the version value: the manifest starts with {"version":"
    // (12 characters), so "0.3.0" becomes "4.3.0".
    tampered[12] = '4';

    std::vector<unsigned char> rec = k.recordBytes();
    std::vector<unsigned char> badTag = rec;
    // Byte 3 is the tag's last character, so the record now starts with ECS2.
    badTag[3] = '2';
    std::vector<unsigned char> badLen = rec;
    // A length field of 48 no longer matches the 32-byte coordinates that follow.
    badLen[4] = 48;
    std::vector<unsigned char> bigEndianLen = rec;
    // Puts 32 in the high byte instead. This is the same value read big-endian, so refusal shows
    // the field is read low byte first.
    bigEndianLen[4] = 0;
    bigEndianLen[7] = 32;
    std::vector<unsigned char> offCurve = rec;
    // Byte 71 is the last byte of Y. Flipping its low bit leaves X with a Y that no longer
    // satisfies the curve equation.
    offCurve[71] ^= 1;
    // One byte short of the 72-byte record.
    std::vector<unsigned char> shortRec(rec.begin(), rec.end() - 1);

    std::vector<unsigned char> raw = k.rawSignature(kManifest);
    std::vector<unsigned char> flipped = raw;
    // Flips one bit inside r, the first 32 bytes.
    flipped[10] ^= 0x40;
    std::vector<unsigned char> shortSig(raw.begin(), raw.end() - 1);
    std::vector<unsigned char> longSig = raw;
    longSig.push_back(0);
    // r and s both zero; ECDSA accepts only values from 1 to the group order minus one.
    std::vector<unsigned char> zeros(64, 0);

    struct Case {
        const char* name;
        std::string key, manifest, signature;
    } cases[] = {
        {"tampered manifest", k.record(), tampered, sig},
        {"another key", other.record(), kManifest, sig},
        {"signature bit flipped", k.record(), kManifest, b64(flipped)},
        {"signature of 63 bytes", k.record(), kManifest, b64(shortSig)},
        {"signature of 65 bytes", k.record(), kManifest, b64(longSig)},
        {"signature of zeros", k.record(), kManifest, b64(zeros)},
        {"signature not Base64", k.record(), kManifest, "not-base64!"},
        {"empty signature", k.record(), kManifest, ""},
        {"key tag ECS2", b64(badTag), kManifest, sig},
        {"key length 48", b64(badLen), kManifest, sig},
        {"key length big-endian", b64(bigEndianLen), kManifest, sig},
        {"key point off the curve", b64(offCurve), kManifest, sig},
        {"key of 71 bytes", b64(shortRec), kManifest, sig},
        {"empty key", "", kManifest, sig},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name.
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ksupdate::verifyManifestSignature(c.key, c.manifest, c.signature));
    }
}

TEST(VerifyManifestSignature, BuiltInKeyIsAWellFormedRecord) {
    std::string key = ksBuildUpdateKey;
    // 96 Base64 characters decode to 72 bytes (96 / 4 * 3), the record size recordBytes()
    // produces.
    EXPECT_EQ(key.size(), 96u);
    std::vector<unsigned char> rec = ksutil::base64Decode(key);
    ASSERT_EQ(rec.size(), 72u);
    // Only 8 bytes are compared, so the literal's terminating zero is not part of the check: tag,
    // then length 32 low byte first.
    EXPECT_EQ(std::memcmp(rec.data(), "ECS1\x20\0\0\0", 8), 0);
    // Well formed, yet no signature made here verifies under it.
    TestKey k;
    // A freshly generated key is not the built-in one, so its signature must be refused.
    EXPECT_FALSE(ksupdate::verifyManifestSignature(key, kManifest, k.sign(kManifest)));
}

// Expected results: 0 with "signature ok\n" when it verifies, 1 with "signature BAD\n" when both
// files are read but do not verify, and 2 with an empty line when a file cannot be read.
TEST(VerifyManifestFiles, ExitCodeAndLineFromTheTwoFiles) {
    TestKey k;
    kstest::TempDir t;
    std::string manifest = t.write("m.json", kManifest);
    std::string sig = t.write("m.sig", k.sign(kManifest) + "\n");
    // One trailing space changes the signed bytes, so this file no longer matches the signature.
    std::string tampered = t.write("t.json", kManifest + " ");
    std::string empty = t.write("empty.sig", "");
    t.mkdir("folder");
    struct Case {
        const char* name;
        std::string manifest, signature;
        int code;
        const char* line;
    } cases[] = {
        {"good", manifest, sig, 0, "signature ok\n"},
        {"tampered manifest", tampered, sig, 1, "signature BAD\n"},
        {"empty signature file", manifest, empty, 1, "signature BAD\n"},
        {"missing manifest", t.at("none.json"), sig, 2, ""},
        {"missing signature", manifest, t.at("none.sig"), 2, ""},
        {"manifest is a folder", t.at("folder"), sig, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with "stale", so an expected "" shows the function clears the line rather than
        // leaving it as it was.
        std::string line = "stale";
        EXPECT_EQ(verifyManifestFiles(c.manifest, c.signature, k.record(), line), c.code);
        EXPECT_EQ(line, c.line);
    }
}

TEST(Updater, ConfigureStoresAndTrimsTheBaseAddress) {
    ksupdate::Updater u;
    EXPECT_FALSE(u.configured());
    u.configure("https://updates.example/updates/kestrova///", "KEY", "0.2.5", "/tmp/dl",
                ksupdate::InstallKind::Deb, "/usr/bin/kestrova");
    // All three trailing slashes are gone.
    EXPECT_EQ(u.baseUrl, "https://updates.example/updates/kestrova");
    EXPECT_EQ(u.publicKey, "KEY");
    EXPECT_EQ(u.currentVersion, "0.2.5");
    EXPECT_EQ(u.downloadDir, "/tmp/dl");
    EXPECT_EQ(u.installKind, ksupdate::InstallKind::Deb);
    EXPECT_EQ(u.installTarget, "/usr/bin/kestrova");
    EXPECT_TRUE(u.configured());
    // Stable is the channel before any setChannel call.
    EXPECT_EQ(u.channel, ksupdate::Channel::Stable);
    u.setChannel(ksupdate::Channel::Beta);
    EXPECT_EQ(u.channel, ksupdate::Channel::Beta);
    u.checkAsync(false);  // starts nothing that could outlive the updater
    EXPECT_FALSE(u.busy.load());
}
