// The manifest signature check against keys and signatures made here with
// OpenSSL, the updater's stored configuration, versions, download names and
// the install script.
#include "eventually.h"
#include "fixture.h"
#include "other_account.h"
#include "private_files.h"
#include "proc.h"
#include "process_tree.h"
#include "startup.h"
#include "update.h"
#include "update_server.h"
#include "util.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using TestKey = kstest::SigningKey;

// Base64 of raw bytes, for feeding malformed records and signatures.
std::string b64(const std::vector<unsigned char>& v) { return ksutil::base64Encode(v.data(), v.size()); }

// The signed text, its final newline included.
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

// Each case starts from a verifying key, manifest and signature and changes one of them.
TEST(VerifyManifestSignature, RefusesWhatDoesNotVerify) {
    TestKey k, other;
    std::string sig = k.sign(kManifest);
    std::string tampered = kManifest;
    // Index 12 is the first digit of "0.3.0", which becomes "4.3.0".
    tampered[12] = '4';

    std::vector<unsigned char> rec = k.recordBytes();
    std::vector<unsigned char> badTag = rec;
    badTag[3] = '2';
    std::vector<unsigned char> badLen = rec;
    // The length field no longer says 32.
    badLen[4] = 48;
    std::vector<unsigned char> bigEndianLen = rec;
    bigEndianLen[4] = 0;
    // Length 32 written high byte first; refusal shows the field is read low byte first.
    bigEndianLen[7] = 32;
    std::vector<unsigned char> offCurve = rec;
    // Alters the last byte of Y so the point leaves the curve.
    offCurve[71] ^= 1;
    std::vector<unsigned char> shortRec(rec.begin(), rec.end() - 1);

    std::vector<unsigned char> raw = k.rawSignature(kManifest);
    std::vector<unsigned char> flipped = raw;
    flipped[10] ^= 0x40;
    std::vector<unsigned char> shortSig(raw.begin(), raw.end() - 1);
    std::vector<unsigned char> longSig = raw;
    longSig.push_back(0);
    // r and s of zero fall outside the range ECDSA allows.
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
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ksupdate::verifyManifestSignature(c.key, c.manifest, c.signature));
    }
}

TEST(VerifyManifestSignature, BuiltInKeyIsAWellFormedRecord) {
    std::string key = ksBuildUpdateKey;
    // 96 Base64 characters are 72 decoded bytes: an 8-byte header plus 64 bytes of X and Y.
    EXPECT_EQ(key.size(), 96u);
    std::vector<unsigned char> rec = ksutil::base64Decode(key);
    ASSERT_EQ(rec.size(), 72u);
    EXPECT_EQ(std::memcmp(rec.data(), "ECS1\x20\0\0\0", 8), 0);
    // Well formed, yet no signature made here verifies under it.
    TestKey k;
    // A key generated here differs from the built-in one, so the check must fail.
    EXPECT_FALSE(ksupdate::verifyManifestSignature(key, kManifest, k.sign(kManifest)));
}

// Exit codes: 0 verified, 1 read but not verified, 2 a file could not be read (the line is then
// empty).
TEST(VerifyManifestFiles, ExitCodeAndLineFromTheTwoFiles) {
    TestKey k;
    kstest::TempDir t;
    std::string manifest = t.write("m.json", kManifest);
    std::string sig = t.write("m.sig", k.sign(kManifest) + "\n");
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
        // "stale" proves the line is overwritten even when the result is an empty string.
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
    EXPECT_EQ(u.baseUrl, "https://updates.example/updates/kestrova");
    EXPECT_EQ(u.publicKey, "KEY");
    EXPECT_EQ(u.currentVersion, "0.2.5");
    EXPECT_EQ(u.downloadDir, "/tmp/dl");
    EXPECT_EQ(u.installKind, ksupdate::InstallKind::Deb);
    EXPECT_EQ(u.installTarget, "/usr/bin/kestrova");
    EXPECT_TRUE(u.configured());
    EXPECT_EQ(u.channel, ksupdate::Channel::Stable);
    u.setChannel(ksupdate::Channel::Beta);
    EXPECT_EQ(u.channel, ksupdate::Channel::Beta);
}

// The expected results show numeric comparison of dot-separated pieces, not text comparison:
// "0.2.10" beats "0.2.5" because 10 > 5. "1.0" and "1.0.0" are newer than neither, so neither side
// wins. A suffix after the last number counts for "1.0.1-beta" but does not lift "1.0.0-rc1" over
// "1.0.0". Non-numeric, empty, negative or trailing-dot versions are never newer. A leading blank
// and a plus sign are accepted. "99999999999", past the 32-bit range, still compares as larger
// than "1".
TEST(UpdateVersions, IsNewerComparesNumbersPieceByPiece) {
    struct Case {
        const char *candidate, *current;
        bool newer;
    } cases[] = {
        {"0.2.10", "0.2.5", true},     {"0.2.5", "0.2.10", false},  {"1.0", "1.0.0", false},
        {"1.0.0", "1.0", false},       {"1.0.1-beta", "1.0.0", true}, {"1.0.0-rc1", "1.0.0", false},
        {"next", "0.2.5", false},      {"0.2.5", "0.2.5", false},   {"0.3", "0.2.99", true},
        {" 1.+2", "1.1", true},        {"1.-1", "1.0", false},      {"", "0", false},
        {"1.", "1.0", false},          {"99999999999", "1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
        EXPECT_EQ(ksupdate::isNewer(c.candidate, c.current), c.newer);
    }
}

// Expected behaviour: take the last path segment, drop any query or fragment, and keep only
// letters, digits, dots, underscores and dashes. "%20" thus leaves "20", and "k'e;s$(t).rpm"
// leaves "kest.rpm". An empty name becomes "Kestrova-update", and a name starting with a dot
// (".config", "..") gets that word put in front. A string without a slash is used whole.
TEST(UpdateDownloadName, KeepsOnlySafeCharactersOfTheLastSegment) {
    struct Case {
        const char *url, *name;
    } cases[] = {
        {"https://h/a/pkg_1.2.deb?sig=x", "pkg_1.2.deb"},
        {"https://h/a/my%20pkg.deb", "my20pkg.deb"},
        {"https://h/a/", "Kestrova-update"},
        {"https://h/a/.config", "Kestrova-update.config"},
        {"https://h/a/x.AppImage#frag", "x.AppImage"},
        {"https://h/a/..", "Kestrova-update.."},
        {"https://h/a/k'e;s$(t).rpm", "kest.rpm"},
        {"noslash", "noslash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ksupdate::downloadFileName(c.url), c.name);
    }
}

TEST(UpdateInstallScript, TextPerInstallKind) {
    using K = ksupdate::InstallKind;
    // The shared wait loop: kill -0 only tests whether process 42 exists, rechecking every 0.2
    // seconds until it is gone.
    const std::string wait = "while kill -0 42 2>/dev/null; do sleep 0.2; done; ";
    // '\'' closes the single-quoted trap text, adds a literal quote and reopens it; this is how
    // the message keeps its quotes inside the trap. Messages go to descriptor 0, which the caller
    // can open on a note file.
    const std::string stopped = "echo '\\''the install step was stopped before it finished'\\'' >&0 2>/dev/null; exit 1";
    const std::string trap = "trap '" + stopped + "' HUP INT TERM; ";
    // For AppImage the trap also removes the new copy. The rename's error text is captured in why
    // and written to descriptor 0 if mv fails. On success the script execs the replaced program
    // with stdin from /dev/null.
    EXPECT_EQ(ksupdate::installScript(K::AppImage, "/opt/K.AppImage.new", "/opt/K.AppImage", 42),
              "trap 'rm -f '\\''/opt/K.AppImage.new'\\''; " + stopped + "' HUP INT TERM; " + wait +
                  "if why=$(mv -f '/opt/K.AppImage.new' '/opt/K.AppImage' 2>&1); then exec '/opt/K.AppImage' "
                  "</dev/null; fi; rm -f '/opt/K.AppImage.new'; echo \"could not replace the program: $why\" >&0 "
                  "2>/dev/null");
    // The fallback shared by the package kinds: report that the package tools did not install it,
    // then exec xdg-open on the file.
    const std::string handler = "else echo 'the package tools did not install it; it was opened with the desktop'\\''s "
                                "default handler' >&0 2>/dev/null; exec xdg-open ";
    // The file name is quoted twice: once inside the command given to pkexec's sh -c, and once
    // around that whole command.
    EXPECT_EQ(ksupdate::installScript(K::Deb, "/c/k.deb", "/usr/bin/kestrova", 42),
              trap + wait + "if command -v pkexec >/dev/null 2>&1 && pkexec sh -c 'apt-get install -y --allow-downgrades "
                            "'\\''/c/k.deb'\\'''; then exec '/usr/bin/kestrova' </dev/null; " + handler +
                  "'/c/k.deb' </dev/null; fi");
    // RPM prefers dnf when present and otherwise uses zypper with unsigned packages allowed.
    EXPECT_EQ(ksupdate::installScript(K::Rpm, "/c/k.rpm", "/usr/bin/kestrova", 42),
              trap + wait + "if command -v pkexec >/dev/null 2>&1 && pkexec sh -c 'if command -v dnf >/dev/null 2>&1; "
                            "then dnf install -y '\\''/c/k.rpm'\\''; else zypper --non-interactive install "
                            "--allow-unsigned-rpm '\\''/c/k.rpm'\\''; fi'; then exec '/usr/bin/kestrova' </dev/null; " +
                  handler + "'/c/k.rpm' </dev/null; fi");
    EXPECT_EQ(ksupdate::installScript(K::Arch, "/c/k.pkg.tar.zst", "/usr/bin/kestrova", 42),
              trap + wait + "if command -v pkexec >/dev/null 2>&1 && pkexec sh -c 'pacman -U --noconfirm "
                            "'\\''/c/k.pkg.tar.zst'\\'''; then exec '/usr/bin/kestrova' </dev/null; " + handler +
                  "'/c/k.pkg.tar.zst' </dev/null; fi");
}

namespace {

// The id of a process that has already ended, for the script's wait.
pid_t endedPid() {
    // Forks a child that exits at once and reaps it, so kill -0 on the returned id fails and the
    // script's wait loop ends immediately.
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int st = 0;
    ::waitpid(p, &st, 0);
    return p;
}

// A folder of stand-in programs that is the script's whole PATH, so no real
// package tool can ever be reached.
struct FakeTools {
    // Holds bin, the only PATH entry, and log, where every logged tool appends a line.
    kstest::TempDir dir;
    std::string bin, log;
    explicit FakeTools(bool withPkexec, int aptCode) {
        bin = dir.mkdir("bin");
        log = dir.at("log");
        // Only these system tools are linked in, since the scripts and the AppImage path need
        // them.
        for (const char* tool : {"sh", "cp", "chmod", "mv", "rm", "sleep"})
            ::symlink((std::string("/bin/") + tool).c_str(), (bin + "/" + tool).c_str());
        auto script = [&](const std::string& name, const std::string& body) {
            std::string p = dir.write("bin/" + name, "#!/bin/sh\n" + body);
            ::chmod(p.c_str(), 0755);
        };
        // Logs its arguments, then runs them, so "pkexec sh -c cmd" really runs cmd. Without it,
        // command -v pkexec fails and the script goes straight to xdg-open.
        if (withPkexec) script("pkexec", "echo \"pkexec $*\" >> '" + log + "'\nexec \"$@\"\n");
        // Logs its arguments and exits with aptCode, so a nonzero code takes the script's else
        // branch.
        script("apt-get", "echo \"apt-get $*\" >> '" + log + "'\nexit " + std::to_string(aptCode) + "\n");
        script("xdg-open", "echo \"xdg-open $*\" >> '" + log + "'\n");
    }
    // Runs the script with PATH set to bin alone and returns what the tools logged. The ended pid
    // makes the wait loop finish at once.
    std::string run(ksupdate::InstallKind kind, const std::string& file, const std::string& target) {
        ksproc::Options o;
        o.env["PATH"] = bin;
        ksproc::Result r = ksproc::run(ksupdate::installScript(kind, file, target, endedPid()), o);
        EXPECT_TRUE(r.ok);
        return kstest::readFile(log);
    }
};

}  // namespace

TEST(UpdateInstallScript, PackageKindsRunAgainstStandInTools) {
    // An apostrophe, a space and $(...) in the name test that the script's quoting keeps the name
    // literal.
    const std::string quoted = "it's a $(pkg).deb";
    struct Case {
        const char* name;
        bool pkexec;
        int aptCode;
    } cases[] = {
        {"installed, then the new program starts", true, 0},
        {"the package tool fails: the default handler", true, 100},
        {"no pkexec: the default handler", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools(c.pkexec, c.aptCode);
        std::string file = tools.dir.write(quoted, "package");
        std::string target = tools.dir.write("kestrova", "#!/bin/sh\necho \"started $*\" >> '" + tools.log + "'\n");
        ::chmod(target.c_str(), 0755);
        std::string log = tools.run(ksupdate::InstallKind::Deb, file, target);
        // pkexec is handed the command line with the name still quoted; the
        // package tool and the handler get the name unchanged.
        std::string quotedFile = "'" + tools.dir.path() + "/it'\\''s a $(pkg).deb'";
        // $* joins pkexec's arguments with spaces: "sh", "-c", then the command still carrying its
        // shell quoting.
        std::string pk = "pkexec sh -c apt-get install -y --allow-downgrades " + quotedFile + "\n";
        std::string apt = "apt-get install -y --allow-downgrades " + file + "\n";
        if (c.pkexec && c.aptCode == 0) {
            // "started " with nothing after it: the program was exec'd with no arguments, so its
            // $* is empty.
            EXPECT_EQ(log, pk + apt + "started \n");
        } else if (c.pkexec) {
            EXPECT_EQ(log, pk + apt + "xdg-open " + file + "\n");
        } else {
            EXPECT_EQ(log, "xdg-open " + file + "\n");
        }
    }
}

TEST(UpdateInstallScript, AppImageIsReplacedEvenWithQuotesInNames) {
    FakeTools tools(false, 0);
    std::string marker = tools.dir.at("marker");
    std::string body = "#!/bin/sh\necho new > '" + marker + "'\n";
    // $HOME, apostrophes and spaces in the folder and file names must pass through the quoting
    // unexpanded.
    std::string target = tools.dir.write("app $HOME's/K.AppImage", "#!/bin/sh\necho old\n");
    std::string file = tools.dir.write("app $HOME's/K.AppImage.new 'one'", body);
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    tools.run(ksupdate::InstallKind::AppImage, file, target);
    // The target now holds the new body, and the marker shows that body ran when the script exec'd
    // it.
    EXPECT_EQ(kstest::readFile(target), body);
    EXPECT_EQ(kstest::readFile(marker), "new\n");
    // mv moved the new copy, so nothing is left under its old name.
    EXPECT_FALSE(ksutil::fileExists(file));
}

// A rename that fails leaves no copy beside the program, and says why on
// the note the script was handed.
TEST(UpdateInstallScript, AnAppImageNotRenamedIsRemovedAndTheNoteSaysWhy) {
    FakeTools tools(false, 0);
    ::unlink((tools.bin + "/mv").c_str());
    ::chmod(tools.dir.write("bin/mv", "#!/bin/sh\necho \"mv: cannot move: a stand-in failure\" >&2\nexit 1\n").c_str(),
            0755);
    // The first line of the note is the version being installed; the script appends its reason
    // after it.
    const std::string file = tools.dir.write("K.AppImage.new", "#!/bin/sh\n");
    const std::string target = tools.dir.write("K.AppImage", "old");
    const std::string note = tools.dir.write("note", "0.3.0\n");
    ksproc::Options o;
    o.env["PATH"] = tools.bin;
    const std::string script = ksupdate::installScript(ksupdate::InstallKind::AppImage, file, target, endedPid());
    // The braces group the whole script so descriptor 0 is the note opened for appending, which is
    // where the script's messages go.
    ksproc::Result r = ksproc::run("{ " + script + "; } 0>>" + ksproc::quote(note), o);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(ksutil::fileExists(file));
    // The failed rename left the old program untouched, and the trap-free cleanup removed the
    // copy.
    EXPECT_EQ(kstest::readFile(target), "old");
    // The reason carries mv's own error text, captured by the 2>&1 inside why=$(...).
    EXPECT_EQ(kstest::readFile(note), "0.3.0\ncould not replace the program: mv: cannot move: a stand-in failure\n");
}

namespace {

// An updater whose download (file) was checked against sha256 of verified,
// ready to install over target.
void readyToApply(ksupdate::Updater& u, const kstest::TempDir& t, ksupdate::InstallKind kind, const std::string& target,
                  const std::string& file, const std::string& verified) {
    // The download folder is t/dl. The other fields are the minimum configure needs.
    u.configure("https://x", "K", "0.2.5", t.at("dl"), kind, target);
    // Sets the Ready state directly, skipping check and download.
    u.state = ksupdate::State::Ready;
    u.downloadedFile = file;
    // The recorded hash is of verified, not of the file's contents, so a caller passing different
    // text gets a file that no longer matches.
    u.release.sha256 = kstest::sha256Hex(verified);
    u.release.version = "0.3.0";
}

}  // namespace

// Each case breaks one precondition of an install. applyAndRestart must refuse and leave the state
// unchanged.
TEST(UpdaterApply, RefusesWithoutAVerifiedDownload) {
    kstest::TempDir t;
    std::string body = "#!/bin/sh\n";
    std::string file = t.write("dl/K.AppImage", body);
    t.mkdir("dl/folder");
    struct Case {
        const char* name;
        ksupdate::State state;
        std::string file, target, sha;
    } cases[] = {
        {"state available", ksupdate::State::Available, file, t.at("K"), kstest::sha256Hex(body)},
        {"file missing", ksupdate::State::Ready, t.at("dl/none"), t.at("K"), kstest::sha256Hex("")},
        {"file is a folder", ksupdate::State::Ready, t.at("dl/folder"), t.at("K"), kstest::sha256Hex(body)},
        {"no target", ksupdate::State::Ready, file, "", kstest::sha256Hex(body)},
        {"no file", ksupdate::State::Ready, "", t.at("K"), kstest::sha256Hex(body)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksupdate::Updater u;
        u.configure("https://x", "K", "0.2.5", t.at("dl"), ksupdate::InstallKind::AppImage, c.target);
        u.state = c.state;
        u.downloadedFile = c.file;
        u.release.sha256 = c.sha;
        EXPECT_FALSE(u.applyAndRestart());
        EXPECT_EQ(u.status().state, c.state);
    }
}

TEST(UpdaterApply, AFileChangedSinceItWasVerifiedIsNotInstalled) {
    kstest::TempDir t;
    // The contents differ from the text the recorded hash was made from.
    std::string file = t.write("dl/k.deb", "tampered");
    ksupdate::Updater u;
    readyToApply(u, t, ksupdate::InstallKind::Deb, "/usr/bin/kestrova", file, "verified");
    EXPECT_FALSE(u.applyAndRestart());
    // A mismatch found at apply time moves the updater to Failed, unlike the refusals above, which
    // leave the state as it was.
    EXPECT_EQ(u.status().state, ksupdate::State::Failed);
    EXPECT_EQ(u.status().error, "the downloaded update no longer matches the published checksum");
}

TEST(UpdaterApply, AppImageIsReplacedAndStartedOnceTheProgramHasEnded) {
    kstest::TempDir t;
    std::string marker = t.at("started");
    // The new program writes its pid to a temporary file and renames it, so the test never reads a
    // partly written marker.
    std::string body = "#!/bin/sh\necho \"$$\" > '" + marker + ".tmp' && mv '" + marker + ".tmp' '" + marker + "'\n";
    std::string file = t.write("dl/Kestrova-new.AppImage", body);
    std::string target = t.write("Kestrova.AppImage", "#!/bin/sh\nexit 0\n");
    ksupdate::Updater u;
    readyToApply(u, t, ksupdate::InstallKind::AppImage, target, file, body);

    // The "program" is a child of ours; the script, orphaned when it ends,
    // comes back to us to be reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The child plays the running program: it applies and then exits, which ends the script's wait
    // on it.
    pid_t program = ::fork();
    if (program == 0) ::_exit(u.applyAndRestart() ? 0 : 1);
    int st = 0;
    ASSERT_EQ(::waitpid(program, &st, 0), program);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    ASSERT_TRUE(kstest::eventually([&] { return ksutil::fileExists(marker); }));
    // exec keeps the process id, so the pid the new program wrote is the script's own.
    pid_t script = static_cast<pid_t>(std::stol(kstest::readFile(marker)));
    // As subreaper the test reaps the script itself, so no zombie is left behind.
    EXPECT_TRUE(kstest::eventually([&] { return ::waitpid(script, &st, WNOHANG) == script; }));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(kstest::readFile(target), body);
    // No copy is left beside the program.
    EXPECT_FALSE(ksutil::fileExists(target + ".new"));
}

// What the install reads is what was checked: the download changed after
// the check (between the apply and the program's end, when the script
// starts) never reaches the install, which puts the verified bytes in place.
TEST(UpdaterApply, AChangeAfterTheCheckNeverReachesTheInstall) {
    kstest::TempDir t;
    const std::string marker = t.at("started");
    const std::string start = "#!/bin/sh\necho \"$$\" > '" + marker + ".tmp' && mv '" + marker + ".tmp' '" + marker + "'\n";
    // The body differs from the later rewrite only in its last comment line, so the installed text
    // shows which version got in.
    const std::string body = start + "# verified\n";
    const std::string file = t.write("dl/Kestrova-new.AppImage", body);
    const std::string target = t.write("Kestrova.AppImage", "#!/bin/sh\nexit 0\n# old\n");
    ksupdate::Updater u;
    readyToApply(u, t, ksupdate::InstallKind::AppImage, target, file, body);

    // The "program" applies, then waits for the test to change the download
    // before it ends; the script, orphaned then, comes back to us.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // applied carries the child's result. go holds the child until the test closes its write end,
    // since read then returns 0 at end of file. O_CLOEXEC keeps the pipe ends out of programs
    // exec'd from the child.
    int applied[2], go[2];
    ASSERT_EQ(::pipe2(applied, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(applied[0]);
        ::close(go[1]);
        const char ok = u.applyAndRestart() ? 'y' : 'n';
        char c;
        // A read of 0 (the test closed go) lets the child exit normally; only an error, or a write
        // that does not go through, exits with 2.
        if (::write(applied[1], &ok, 1) != 1 || ::read(go[0], &c, 1) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(applied[1]);
    ::close(go[0]);
    char ok = 0;
    ASSERT_EQ(::read(applied[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    // Rewrites the download after apply has succeeded and before the program ends, while the
    // script is still waiting.
    t.write("dl/Kestrova-new.AppImage", start + "# changed\n");
    ::close(go[1]);
    ::close(applied[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(program, &st, 0), program);

    ASSERT_TRUE(kstest::eventually([&] { return ksutil::fileExists(marker); }, 20000));
    const pid_t script = static_cast<pid_t>(std::stol(kstest::readFile(marker)));
    EXPECT_TRUE(kstest::eventually([&] { return ::waitpid(script, &st, WNOHANG) == script; }, 20000));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The installed text is the verified body, not the rewritten one.
    EXPECT_EQ(kstest::readFile(target), body);
}

namespace {

// A stand-in for the program: a child of ours that applies the update,
// says whether it did, and ends when told. The install step it starts
// waits for it, and comes back to us (the reaper of orphans) once it ends.
struct ApplyingProgram {
    // pid stays -1 if either pipe cannot be made, and go stays -1 with it, so end() then returns
    // false.
    pid_t pid = -1;
    // 'y' or 'n' as the child reported, or 0 if no byte arrived.
    char applied = 0;
    int go = -1;
    explicit ApplyingProgram(ksupdate::Updater& u) {
        int report[2], wait[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(wait, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            ::close(wait[1]);
            const char ok = u.applyAndRestart() ? 'y' : 'n';
            char c;
            if (::write(report[1], &ok, 1) != 1 || ::read(wait[0], &c, 1) < 0) ::_exit(2);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(wait[0]);
        go = wait[1];
        // Blocks until the child has applied and reported, so callers can act while the child is
        // still waiting to end.
        if (::read(report[0], &applied, 1) != 1) applied = 0;
        ::close(report[0]);
    }
    // Ends it; true when it ended well.
    bool end() {
        // Closing go gives the child end of file, and it exits. go is then set to -1, so a second
        // call, including the destructor's, returns false without waiting again.
        if (go < 0) return false;
        ::close(go);
        go = -1;
        int st = 0;
        return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    ~ApplyingProgram() { end(); }
};

// The ids of the processes whose parent is `parent`, each with its name.
std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> out;
    for (const std::string& entry : ksutil::split(kstest::shOut("ls /proc"), '\n')) {
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = kstest::readFile("/proc/" + entry + "/stat");
        const size_t close = stat.rfind(')');
        const size_t open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::vector<std::string> fields = ksutil::split(stat.substr(close + 2), ' ');
        if (fields.size() > 1 && fields[1] == std::to_string(parent))
            out.emplace_back(pid_t(std::stol(entry)), stat.substr(open + 1, close - open - 1));
    }
    return out;
}

// The install step a program started, once it waits in its loop (its
// handlers set); -1 when none shows up.
pid_t waitingInstallStep(pid_t program) {
    pid_t step = -1;
    // The result of eventually is not used; step stays -1 if the loop never shows up in time.
    kstest::eventually([&] {
        for (const auto& child : childrenOf(program))
            for (const auto& grandchild : childrenOf(child.first))
                if (grandchild.second == "sleep") step = child.first;
        return step > 0;
    });
    return step;
}

// The names in a folder, one a line, sorted ("" for none).
std::string listing(const std::string& folder) { return kstest::shOut("ls -A " + ksproc::quote(folder)); }

}  // namespace

// Another account that may rename the folder the downloads lie in (it owns
// the one above the user's cache) swaps it while the install step waits for
// the program to end, putting its own program where the copy was read
// from. What is installed and started is still the verified program.
TEST(UpdaterApply, AnAccountSwappingTheDownloadFolderCannotGetItsProgramInstalled) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    kstest::TempDir t;
    // Lets the other account reach into the temporary folder.
    ASSERT_TRUE(kstest::openToOthers(t.path()));
    const std::string marker = t.at("started");
    const auto program = [&](const std::string& who) {
        return "#!/bin/sh\necho \"" + who + " $$\" > '" + marker + ".tmp' && mv '" + marker + ".tmp' '" + marker +
               "'\n";
    };
    const std::string body = program("verified");
    const std::string file = t.write("other/cache/dl/Kestrova-new.AppImage", body);
    ASSERT_EQ(::chmod(t.at("other/cache").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(t.at("other/cache/dl").c_str(), 0700), 0);
    // Giving "other" to the other account lets it rename cache inside it, even though cache and dl
    // are the user's and closed to everyone else.
    ASSERT_EQ(::chown(t.at("other").c_str(), kstest::kOtherUid, kstest::kOtherGid), 0);
    const std::string old = "#!/bin/sh\nexit 0\n# old\n";
    const std::string target = t.write("prog/Kestrova.AppImage", old);
    ksupdate::Updater u;
    readyToApply(u, t, ksupdate::InstallKind::AppImage, target, file, body);
    // Reconfigures with the download folder under the other account's tree, since readyToApply
    // used t/dl.
    u.configure("https://x", "K", "0.2.5", t.at("other/cache/dl"), ksupdate::InstallKind::AppImage, target);

    kstest::adoptOrphans();
    // Applies and reports, then waits; the swap below runs while the install step waits for this
    // program.
    ApplyingProgram p(u);
    // Its own tree where the user's cache was, with its program at every
    // place the download or a copy of it lay.
    const std::string evil = program("other");
    // Renames the user's cache away, builds a new cache/dl, and puts the other program both at the
    // download's name and in dl/.install under that name and as x. chmod lets the test's cleanup
    // remove the tree.
    const std::string swap = "mv cache gone && mkdir -p cache/dl/.install && printf '%s' \"$1\" > cache/dl/.install/x && "
                             "cp cache/dl/.install/x cache/dl/.install/Kestrova-new.AppImage && "
                             "cp cache/dl/.install/x cache/dl/Kestrova-new.AppImage && chmod -R a+rwX cache";
    const kstest::OtherRun r =
        kstest::runAsOtherAccount({"sh", "-c", "cd " + ksproc::quote(t.at("other")) + " && " + swap, "sh", evil});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(p.end());
    // Two outcomes pass: the verified program installed and started, or the apply refused. The
    // other program never gets in either way.
    if (p.applied == 'y') {
        ASSERT_TRUE(kstest::eventually([&] { return ksutil::fileExists(marker); }, 20000));
        // The marker holds the program's word and its pid, separated by a space.
        const std::vector<std::string> started = ksutil::split(kstest::readFile(marker), ' ');
        ASSERT_EQ(started.size(), 2u);
        EXPECT_EQ(started[0], "verified");
        kstest::reapOrphan(pid_t(std::stol(started[1])));
        EXPECT_EQ(kstest::readFile(target), body);
    } else {
        // Refused outright: the way to the downloads is not the user's alone.
        EXPECT_EQ(kstest::readFile(target), old);
    }
    EXPECT_FALSE(ksutil::fileExists(target + ".new"));
}

// The install step ended while it waits (a log-out's TERM, or a KILL):
// the program stays as it was, no copy stays beside it, and the next start
// says the update was not installed and why, leaving an empty update folder.
TEST(UpdaterApply, AnEndedInstallStepLeavesNoCopyAndTheNextStartSaysWhy) {
    // TERM runs the script's trap, which removes the copy and writes the stopped message. KILL
    // runs no trap, so the copy stays and the next start gives its own reason.
    struct Case {
        const char* name;
        int signal;
        std::string reason;
    } cases[] = {
        {"TERM", SIGTERM, "the install step was stopped before it finished"},
        {"KILL", SIGKILL, "the install step ended before it finished"},
    };
    kstest::adoptOrphans();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir t;
        const std::string body = "#!/bin/sh\nexit 0\n# verified\n";
        const std::string file = t.write("dl/Kestrova-new.AppImage", body);
        const std::string old = "#!/bin/sh\nexit 0\n# old\n";
        const std::string target = t.write("prog/Kestrova.AppImage", old);
        // A cut-off partial download that the next start is expected to clear.
        t.write("dl/cut.AppImage.part", "part");
        ksupdate::Updater u;
        readyToApply(u, t, ksupdate::InstallKind::AppImage, target, file, body);
        ApplyingProgram p(u);
        ASSERT_EQ(p.applied, 'y');
        // The verified copy waits beside the program; the download is gone.
        EXPECT_EQ(kstest::readFile(target + ".new"), body);
        // The download was moved out of dl; the note the script writes to is there, beside the
        // partial file.
        EXPECT_EQ(listing(t.at("dl")), ".install-note\ncut.AppImage.part\n");
        // The signal is sent only once the script is in its wait loop, so under TERM the trap is
        // already set.
        const pid_t step = waitingInstallStep(p.pid);
        ASSERT_GT(step, 0);
        ASSERT_EQ(::kill(step, c.signal), 0);
        EXPECT_TRUE(kstest::eventually([&] { return !kstest::processAlive(step); }));
        ASSERT_TRUE(p.end());
        // The script was adopted as an orphan, so the test reaps it here.
        kstest::reapOrphan(step);
        EXPECT_EQ(kstest::readFile(target), old);
        // Only KILL leaves the copy, because the TERM trap removes it.
        EXPECT_EQ(ksutil::fileExists(target + ".new"), c.signal == SIGKILL);

        ksupdate::Updater next;
        next.configure("https://x", "K", "0.2.5", t.at("dl"), ksupdate::InstallKind::AppImage, target);
        // True because there is a failure to report; the copy, the note and the partial file are
        // all cleared.
        EXPECT_TRUE(next.reviewLastInstall());
        EXPECT_EQ(next.status().state, ksupdate::State::Failed);
        EXPECT_EQ(next.status().error, "the update to 0.3.0 was not installed: " + c.reason);
        EXPECT_FALSE(ksutil::fileExists(target + ".new"));
        EXPECT_EQ(listing(t.at("dl")), "");
        EXPECT_EQ(listing(t.at("prog")), "Kestrova.AppImage\n");
    }
}

// What the next start finds in the update folder, and what it says.
TEST(UpdaterStart, ClearsWhatAnEndedDownloadOrInstallLeft) {
    using K = ksupdate::InstallKind;
    // note is the text of the note file before the start. error is the expected status text, and
    // left is the expected listing of dl afterwards.
    struct Case {
        const char* name;
        K kind;
        const char* note;  // null: none
        std::string current, error, left;
    } cases[] = {
        {"installed", K::AppImage, "0.3.0\n", "0.3.0", "", ""},
        {"installed, a later version runs", K::Deb, "0.3.0\n", "0.4.0", "", ""},
        {"no install started", K::AppImage, nullptr, "0.2.5", "", ""},
        {"the rename failed", K::AppImage, "0.3.0\ncould not replace the program: mv: no\n", "0.2.5",
         "the update to 0.3.0 was not installed: could not replace the program: mv: no", ""},
        // The desktop's installer may still read the copy it was handed.
        {"handed to the desktop's installer", K::Deb,
         "0.3.0\nthe package tools did not install it; it was opened with the desktop's default handler\n", "0.2.5",
         "the update to 0.3.0 was not installed: the package tools did not install it; it was opened with the "
         "desktop's default handler",
         ".install\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir t;
        // Every case starts with a download, a partial download and a copy in .install, so the
        // listing shows what the start removed.
        t.write("dl/k_0.3.0.deb", "package");
        t.write("dl/k_0.4.0.deb.part", "cut");
        t.write("dl/.install/k_0.3.0.deb", "package");
        if (c.note) t.write("dl/.install-note", c.note);
        const std::string target = t.write("prog/Kestrova.AppImage", "program");
        ksupdate::Updater u;
        u.configure("https://x", "K", c.current, t.at("dl"), c.kind, target);
        // reviewLastInstall returns true only when it has an error to report, and the state then
        // is Failed, otherwise Idle.
        EXPECT_EQ(u.reviewLastInstall(), !c.error.empty());
        EXPECT_EQ(u.status().state, c.error.empty() ? ksupdate::State::Idle : ksupdate::State::Failed);
        EXPECT_EQ(u.status().error, c.error);
        EXPECT_EQ(listing(t.at("dl")), c.left);
        // Reviewing never touches the installed program.
        EXPECT_EQ(kstest::readFile(target), "program");
    }
    // Without an update folder there is nothing to say, and none is made.
    kstest::TempDir t;
    ksupdate::Updater u;
    u.configure("https://x", "K", "0.2.5", t.at("dl"), K::AppImage, t.at("K.AppImage"));
    // Without the folder nothing is reported, and the check does not create it.
    EXPECT_FALSE(u.reviewLastInstall());
    EXPECT_FALSE(ksutil::fileExists(t.at("dl")));
}
