// The updater against an HTTPS server of the tests' own (a certificate
// authority made at test time, a signing key made here): the check, the
// download, and /api/update with its "update.state" events.
#include "app_fixture.h"
#include "eventually.h"
#include "fixture.h"
#include "other_account.h"
#include "private_files.h"
#include "proc.h"
#include "startup.h"
#include "temp_home.h"
#include "routes.h"
#include "update.h"
#include "update_server.h"
#include "util.h"
#include "write_limits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using ksupdate::State;

// A manifest for a deb install, signed, served on the stable channel.
struct Site {
    // The server is started in the constructor and checked with ok(); each test points it at
    // replies path by path with set(), and an unset path answers 404, which the "404" cases rely
    // on.
    kstest::HttpsServer server;
    kstest::SigningKey key;
    kstest::TempDir dir;

    // The extra text is appended inside "assets" right after the deb entry, so it must start with
    // a comma. Example: manifest("0.3.0", "pkg/x.deb", sha) gives
    // {"version":"0.3.0",...,"assets":{"deb":{"url":"pkg/x.deb","sha256":sha,"size":12.7}}}. The
    // fractional size is read back as 12.
    static std::string manifest(const std::string& version, const std::string& url, const std::string& sha,
                                const std::string& extra = "") {
        return "{\"version\":\"" + version + "\",\"notes\":\"fixes\",\"published\":\"2024-05-01\",\"assets\":{"
               "\"deb\":{\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\",\"size\":12.7}" + extra + "}}";
    }
    // The signature is made over exactly this text and followed by a newline, so any later change
    // to update.json without a new signature must fail the check.
    void publish(const std::string& text, const std::string& prefix = "/linux/stable") {
        server.set(prefix + "/update.json", {200, text, {}, true, std::string::npos});
        server.set(prefix + "/update.json.sig", {200, key.sign(text) + "\n", {}, true, std::string::npos});
    }
    // An empty base stands for the server's own address. The version "0.2.5" is what each manifest
    // is compared with: 0.3.0 is newer and 0.2.4 is older. Packages go to "dl" under the temp
    // folder.
    void configure(ksupdate::Updater& u, const std::string& base = "") {
        u.configure(base.empty() ? server.base() : base, key.record(), "0.2.5", dir.at("dl"),
                    ksupdate::InstallKind::Deb, "/usr/bin/kestrova");
        // The test certificate authority is trusted only through this file; a case that replaces
        // it afterwards gets a TLS failure.
        u.setCaFile(server.caFile());
    }
};

// Every status the updater reports.
struct Recorder {
    // onStatus is called from the updater's own work, which runs after checkAsync has returned, so
    // both the callback and all() take this lock.
    std::mutex mutex;
    std::vector<ksupdate::Status> seen;
    void attach(ksupdate::Updater& u) {
        u.onStatus = [this](const ksupdate::Status& s) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(s);
        };
    }
    // Returns a copy, so the caller can inspect it while more reports arrive.
    std::vector<ksupdate::Status> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

// Waits until the updater has no job. It returns false if busy never clears in time, which the
// callers turn into a failed assertion.
bool settle(ksupdate::Updater& u) {
    return kstest::eventually([&] { return !u.busy.load(); });
}

}  // namespace

TEST(UpdateCheck, OutcomesOfTheManifestAndItsSignature) {
    Site site;
    ASSERT_TRUE(site.server.ok());
    // Lower case: a digest already in the form the updater stores.
    const std::string sha(64, 'a');
    // Upper-case hex, which the check still accepts; a later test shows it stored in lower case.
    const std::string good = Site::manifest("0.3.0", "pkg/x.deb", std::string(64, 'A'));
    std::string padded = good;
    // Trailing spaces keep the JSON valid while padding it to one byte under kMaxManifestBytes.
    // The next line pads to exactly the limit, which must be refused.
    padded.resize(ksupdate::kMaxManifestBytes - 1, ' ');
    std::string tooBig = good;
    tooBig.resize(ksupdate::kMaxManifestBytes, ' ');

    struct Case {
        const char* name;
        // In the tampered case the served text has one extra space, but the signature covers the
        // text without it.
        std::string served, signedText;  // signedText "" = sign what is served
        std::string base;                // "" = the server's own
        bool report;
        State state;
        // Example: "the update request failed: " is matched against only that many leading
        // characters of the real error.
        std::string error;  // a prefix when it ends with "*"
    } cases[] = {
        {"newer release", good, "", "", false, State::Available, ""},
        {"manifest just under 1 MiB", padded, "", "", false, State::Available, ""},
        {"tampered manifest", good + " ", good, "", false, State::Failed,
         "the update did not carry a valid signature and was ignored"},
        {"not JSON", "{\"version\":", "", "", true, State::Failed, "the update manifest is not valid JSON"},
        {"an array", "[]", "", "", true, State::Failed, "the update manifest is incomplete"},
        {"quietly incomplete", "[]", "", "", false, State::Idle, "the update manifest is incomplete"},
        {"http package url", Site::manifest("0.3.0", "http://h/x.deb", sha), "", "", true, State::Failed,
         "the update manifest is incomplete"},
        {"63-character digest", Site::manifest("0.3.0", "x.deb", std::string(63, 'a')), "", "", true, State::Failed,
         "the update manifest is incomplete"},
        {"older release", Site::manifest("0.2.4", "x.deb", sha), "", "", true, State::UpToDate, ""},
        {"manifest of 1 MiB", tooBig, "", "", true, State::Failed, "the download was interrupted"},
        {"plain http base", good, "", "http://127.0.0.1:1", true, State::Failed, "refusing a plain http update url"},
    };
    // All cases share one server. Each case overwrites both files and uses a fresh updater and
    // recorder, so no state carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.server.set("/linux/stable/update.json", {200, c.served, {}, true, std::string::npos});
        site.server.set("/linux/stable/update.json.sig",
                        {200, site.key.sign(c.signedText.empty() ? c.served : c.signedText) + "\n", {}, true,
                         std::string::npos});
        ksupdate::Updater u;
        Recorder rec;
        rec.attach(u);
        site.configure(u, c.base);
        u.checkAsync(c.report);
        ASSERT_TRUE(settle(u));
        ksupdate::Status s = u.status();
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.error, c.error);
        auto seen = rec.all();
        // There are at least two reports, Checking first and the final state last, whatever the
        // outcome.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front().state, State::Checking);
        EXPECT_EQ(seen.back().state, c.state);
    }
}

// The extra appimage entry carries an invalid digest. It is ignored because the install kind is
// deb, so the check still succeeds.
TEST(UpdateCheck, StoresTheReleaseWithItsAddressResolved) {
    Site site;
    site.publish(Site::manifest("0.3.0", "pkg/x.deb", std::string(64, 'A'),
                                ",\"appimage\":{\"url\":\"https://h/k.AppImage\",\"sha256\":\"x\"}"));
    ksupdate::Updater u;
    site.configure(u);
    u.checkAsync(true);
    ASSERT_TRUE(settle(u));
    ksupdate::Status s = u.status();
    EXPECT_EQ(s.state, State::Available);
    EXPECT_EQ(s.version, "0.3.0");
    EXPECT_EQ(s.notes, "fixes");
    EXPECT_EQ(s.published, "2024-05-01");
    // The relative url is resolved against the folder of update.json, not against the server's
    // root.
    EXPECT_EQ(s.url, site.server.base() + "/linux/stable/pkg/x.deb");
    EXPECT_EQ(s.sha256, std::string(64, 'a'));
    EXPECT_EQ(s.size, 12u);
    EXPECT_GT(s.lastCheck, 0);

    // Skipping it, and a later check of the same release, both end up to date.
    u.skipCurrentRelease();
    EXPECT_EQ(u.status().state, State::UpToDate);
    u.checkAsync(true);
    ASSERT_TRUE(settle(u));
    EXPECT_EQ(u.status().state, State::UpToDate);
    EXPECT_EQ(u.status().version, "0.3.0");

    // The beta channel has its own address.
    u.setChannel(ksupdate::Channel::Beta);
    u.checkAsync(false);
    ASSERT_TRUE(settle(u));
    EXPECT_EQ(u.status().state, State::Idle);
    EXPECT_EQ(u.status().error, "no release has been published there yet");
    EXPECT_EQ(site.server.requests().back(), "/linux/beta/update.json");
}

// Two redirect forms are covered: an absolute https Location with 302, and a relative Location
// with 301 that is resolved against the same server.
TEST(UpdateCheck, FailedFetchesAndRedirects) {
    Site site;
    const std::string m = Site::manifest("0.3.0", "x.deb", std::string(64, 'b'));
    site.publish(m);
    // /moved answers with redirects to the real files, once to https, once to http.
    site.server.set("/moved/linux/stable/update.json",
                    {302, "", {{"Location", site.server.base() + "/linux/stable/update.json"}}, true, std::string::npos});
    site.server.set("/moved/linux/stable/update.json.sig",
                    {301, "", {{"Location", "/linux/stable/update.json.sig"}}, true, std::string::npos});
    // An https address that redirects to plain http must fail, just as a plain http base does.
    site.server.set("/plain/linux/stable/update.json",
                    {302, "", {{"Location", "http://127.0.0.1:1/linux/stable/update.json"}}, true, std::string::npos});

    struct Case {
        const char* name;
        std::string base;
        bool report;
        bool trustCa;
        State state;
        std::string errorPrefix;
    } cases[] = {
        {"redirects to https", site.server.base() + "/moved", true, true, State::Available, ""},
        {"404, quiet", site.server.base() + "/none", false, true, State::Idle, "no release has been published there yet"},
        {"404, reported", site.server.base() + "/none", true, true, State::Failed,
         "no release has been published there yet"},
        {"redirect to http", site.server.base() + "/plain", true, true, State::Failed, "the update request failed: "},
        {"certificate of an unknown authority", site.server.base(), true, false, State::Failed,
         "the update request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ksupdate::Updater u;
        site.configure(u, c.base);
        // An empty PEM file trusts no authority, so the test server's certificate is rejected.
        if (!c.trustCa) u.setCaFile(site.dir.write("other-ca.pem", ""));
        u.checkAsync(c.report);
        ASSERT_TRUE(settle(u));
        EXPECT_EQ(u.status().state, c.state);
        // Only a prefix is compared, because the rest of these errors comes from the TLS or
        // transport layer.
        EXPECT_EQ(u.status().error.substr(0, c.errorPrefix.size()), c.errorPrefix);
        // lastCheck is set even when the check failed.
        EXPECT_GT(u.status().lastCheck, 0);
    }
}

// Without configure, neither call starts a job. busy is false at once, no status is reported, and
// the state stays Idle.
TEST(UpdateCheck, UnconfiguredDoesNothing) {
    ksupdate::Updater u;
    Recorder rec;
    rec.attach(u);
    u.checkAsync(true);
    u.downloadAsync();
    EXPECT_FALSE(u.busy.load());
    EXPECT_TRUE(rec.all().empty());
    EXPECT_EQ(u.status().state, State::Idle);
}

namespace {

// An updater whose check found a release of `package` at `path`.
struct Offered {
    Site site;
    Recorder rec;  // outlives the updater's reports
    ksupdate::Updater u;
    // The digest defaults to the package's own SHA-256, so the download verifies unless a case
    // passes a different one. The recorder is attached only after the check, so it holds only the
    // download's reports.
    void offer(const std::string& package, const std::string& path, const std::string& sha = "") {
        site.publish(Site::manifest("0.3.0", path, sha.empty() ? kstest::sha256Hex(package) : sha));
        site.configure(u);
        u.checkAsync(true);
        ASSERT_TRUE(settle(u));
        ASSERT_EQ(u.status().state, State::Available);
        rec.attach(u);
    }
    // Collects the progress of each Downloading report, in the order reported.
    std::vector<uint32_t> progressSteps() {
        std::vector<uint32_t> steps;
        for (const auto& s : rec.all())
            if (s.state == State::Downloading) steps.push_back(s.progress);
        return steps;
    }
};

// Deterministic bytes cycling through 23 letters: index 0 is 'a', 22 is 'w', 23 is 'a' again. This
// lets tests compare the saved file with the served one.
std::string package(size_t size) {
    std::string p(size, '\0');
    for (size_t i = 0; i < size; ++i) p[i] = char('a' + i % 23);
    return p;
}

}  // namespace

TEST(UpdateDownload, VerifiedPackageWithProgressPerPercent) {
    Offered o;
    const std::string pkg = package(600000);
    // The package address carries a query string. The saved file is named from the path alone,
    // k_1.deb.
    o.site.server.set("/linux/stable/pkg/k_1.deb?sig=x", {200, pkg, {}, true, std::string::npos});
    o.offer(pkg, "pkg/k_1.deb?sig=x");
    o.u.downloadAsync();
    ASSERT_TRUE(settle(o.u));
    ksupdate::Status s = o.u.status();
    EXPECT_EQ(s.state, State::Ready);
    EXPECT_EQ(s.progress, 100u);
    std::string file = o.site.dir.at("dl/k_1.deb");
    EXPECT_EQ(o.u.downloadedFile, file);
    EXPECT_TRUE(kstest::readFile(file) == pkg);
    // The .part file is gone after the verified download is renamed into place.
    EXPECT_FALSE(ksutil::fileExists(file + ".part"));
    auto steps = o.progressSteps();
    ASSERT_GE(steps.size(), 3u);
    // The loop below starts at index 2, so only reports after the first two must rise strictly.
    // Each later percentage is reported once.
    EXPECT_EQ(steps.front(), 0u);  // the previous progress, before any byte
    for (size_t i = 2; i < steps.size(); ++i) EXPECT_GT(steps[i], steps[i - 1]);
    EXPECT_EQ(steps.back(), 100u);
    EXPECT_EQ(o.rec.all().back().state, State::Ready);
}

TEST(UpdateDownload, WithoutALengthTheTotalIsWhatCameSoFar) {
    Offered o;
    const std::string pkg = package(300000);
    // The redirect names a length of its own, which must not count.
    o.site.server.set("/linux/stable/k.deb", {302, "redirect!", {{"Location", "/files/k.deb"}}, true, std::string::npos});
    // The fourth field is false here, in the case named for a missing length. Without a total, the
    // only progress reports are the previous 0 and the final 100.
    o.site.server.set("/files/k.deb", {200, pkg, {}, false, std::string::npos});
    o.offer(pkg, "k.deb");
    o.u.downloadAsync();
    ASSERT_TRUE(settle(o.u));
    EXPECT_EQ(o.u.status().state, State::Ready);
    EXPECT_EQ(o.progressSteps(), (std::vector<uint32_t>{0, 100}));
}

TEST(UpdateDownload, FailuresLeaveNoFileBehind) {
    const std::string pkg = package(50000);
    struct Case {
        const char* name;
        bool serve;
        std::string sha;
        bool dirIsFile;
        std::string error;
    } cases[] = {
        {"digest differs", true, kstest::sha256Hex("other"), false,
         "the download did not match the published checksum and was discarded"},
        {"404", false, "", false, "no release has been published there yet"},
        {"download folder is a file", true, "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Offered o;
        // When serve is false the package path has no reply, so the download gets 404 and the same
        // message the check uses for a missing release.
        if (c.serve) o.site.server.set("/linux/stable/k.deb", {200, pkg, {}, true, std::string::npos});
        // Creating "dl" as a plain file before offer makes the download folder unusable.
        if (c.dirIsFile) o.site.dir.write("dl", "a file");
        o.offer(pkg, "k.deb", c.sha);
        o.u.downloadAsync();
        ASSERT_TRUE(settle(o.u));
        EXPECT_EQ(o.u.status().state, State::Failed);
        // The folder's checks say why it cannot be used.
        EXPECT_EQ(o.u.status().error,
                  c.dirIsFile ? "could not write to " + o.site.dir.at("dl") + ": it is not a folder" : c.error);
        // Neither the finished name nor the .part name may exist after a failure.
        EXPECT_FALSE(ksutil::fileExists(o.site.dir.at("dl/k.deb")));
        EXPECT_FALSE(ksutil::fileExists(o.site.dir.at("dl/k.deb.part")));
        // Nothing verified was kept, so there is nothing to install.
        EXPECT_FALSE(o.u.applyAndRestart());
    }
}

namespace {

// A body in chunks of the given sizes, with the chunked transfer coding.
std::string chunked(const std::string& body, const std::vector<size_t>& sizes) {
    // Example: a 30000-byte body with sizes {10000, 20000} gives "2710\r\n", then 10000 bytes and
    // "\r\n", then "4e20\r\n", then 20000 bytes and "\r\n", and finally the terminating
    // "0\r\n\r\n". The sizes are not checked against the body; substr cuts short at its end.
    std::string out;
    size_t at = 0;
    for (size_t n : sizes) {
        char head[32];
        // Chunk sizes are written in hex, as the chunked coding requires.
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        out += head + body.substr(at, n) + "\r\n";
        at += n;
    }
    return out + "0\r\n\r\n";
}

}  // namespace

// A body that goes past the announced length, or past the cap when none is
// announced, is stopped with a clear error and leaves no file, partial or
// whole, in the download folder. The checksum is the body's own: without
// the stop it would be kept.
TEST(UpdateDownload, ABodyPastItsLengthOrTheCapIsStoppedAndLeavesNoFile) {
    // 1 MiB is 1048576 bytes. The first case sends 70000 bytes past it with no length.
    const uint64_t cap = 1u << 20;
    const std::string big = package(cap + 70000);
    const std::string small = package(30000);
    // Both chunked cases announce a Content-Length of 10000 but deliver all 30000 bytes of small.
    // The second case stops exactly at the announced length after its first chunk and then sends
    // more.
    const std::string pastLength = "the download was stopped: the server sent more than the announced 10000 bytes";
    struct Case {
        const char* name;
        std::string package;
        kstest::HttpsReply reply;
        std::string error;
    } cases[] = {
        {"no length, past the cap", big, {200, big, {}, false, std::string::npos},
         "the download was stopped: it is larger than 1 MiB"},
        {"chunked past the announced length", small,
         {200, chunked(small, {small.size()}), {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10000"}}, false,
          std::string::npos},
         pastLength},
        {"chunked, a first chunk of just the announced length", small,
         {200, chunked(small, {10000, 20000}), {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10000"}},
          false, std::string::npos},
         pastLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Offered o;
        // maxDownloadBytes is set before offer, so the limit is already in place when
        // downloadAsync starts.
        o.u.maxDownloadBytes = cap;
        o.site.server.set("/linux/stable/k.deb", c.reply);
        o.offer(c.package, "k.deb");
        o.u.downloadAsync();
        ASSERT_TRUE(settle(o.u));
        EXPECT_EQ(o.u.status().state, State::Failed);
        EXPECT_EQ(o.u.status().error, c.error);
        // ls -A also lists hidden names, so the folder holds no .part or other leftover.
        EXPECT_EQ(kstest::shOut("ls -A '" + o.site.dir.at("dl") + "'"), "");
    }

    // At the cap exactly, the package is kept.
    Offered o;
    o.u.maxDownloadBytes = cap;
    // A package of exactly cap bytes is within the limit: the cap is inclusive.
    const std::string whole = package(cap);
    o.site.server.set("/linux/stable/k.deb", {200, whole, {}, false, std::string::npos});
    o.offer(whole, "k.deb");
    o.u.downloadAsync();
    ASSERT_TRUE(settle(o.u));
    EXPECT_EQ(o.u.status().state, State::Ready);
    EXPECT_EQ(kstest::shOut("ls -A '" + o.site.dir.at("dl") + "'"), "k.deb\n");
}

TEST(UpdateDownload, OneJobAtATimeAndNoneOutlivesTheUpdater) {
    // Held in a unique_ptr so it can be destroyed at a chosen point, after the server's stalled
    // reply is released.
    auto o = std::make_unique<Offered>();
    const std::string pkg = package(200000);
    // The last field is 100000 here, where other replies use npos. The test waits for progress
    // above 0, stops the job while the transfer is incomplete, and only then calls
    // server.release().
    o->site.server.set("/linux/stable/k.deb", {200, pkg, {}, true, 100000});
    o->offer(pkg, "k.deb");
    o->u.downloadAsync();
    ASSERT_TRUE(kstest::eventually([&] { return o->u.status().progress > 0; }));
    // The request count is taken mid-transfer. A second download or a check while busy must not
    // reach the server.
    size_t asked = o->site.server.requests().size();
    o->u.downloadAsync();
    o->u.checkAsync(true);
    EXPECT_EQ(o->site.server.requests().size(), asked);
    EXPECT_EQ(o->u.status().state, State::Downloading);

    // Going away mid-transfer ends the job; nothing is reported afterwards
    // and the partial file is gone.
    o->u.stop();
    // Snapshot of the report count. Releasing the server afterwards must not add any report from
    // the ended job.
    const size_t reported = o->rec.all().size();
    EXPECT_FALSE(o->u.busy.load());
    EXPECT_FALSE(ksutil::fileExists(o->site.dir.at("dl/k.deb.part")));
    o->site.server.release();
    EXPECT_EQ(o->rec.all().size(), reported);
    o.reset();
}

namespace {

// An application whose updater points at a test site, with its events
// going to the WebSocket clients as at start-up.
struct UpdateApp {
    Site site;
    kstest::AppFixture f;
    // With false, the application's updater is left unconfigured, as for an install with no update
    // site.
    UpdateApp(bool configure) {
        if (configure) site.configure(f.app().updater);
    }
    // An empty action asks for the plain state. The status code is checked with EXPECT, so the
    // body is still parsed when it differs.
    ksjson::Json call(const std::string& action, int expectStatus = 200) {
        kstest::HttpReply r = f.get(action.empty() ? "/api/update" : "/api/update?action=" + action);
        EXPECT_EQ(r.status, expectStatus);
        return ksjson::Json::parse(r.body);
    }
    // The next "update.state" event whose state is `state`.
    ksjson::Json waitState(kstest::WsClient& ws, const std::string& state) {
        // Events of other states are skipped. An empty text from waitForEvent ends the wait with
        // an empty Json, so the caller's later checks fail instead of hanging.
        for (;;) {
            std::string text = kstest::AppFixture::waitForEvent(ws, "update.state");
            if (text.empty()) return ksjson::Json();
            ksjson::Json e = ksjson::Json::parse(text);
            if (e["state"].asString() == state) return e;
        }
    }
};

}  // namespace

TEST(UpdateRoutes, UnconfiguredAnswersIdleAndApplyConflicts) {
    UpdateApp a(false);
    kstest::HttpReply r = a.f.get("/api/update");
    EXPECT_EQ(r.status, 200);
    // The keys appear in alphabetical order and the body must match byte for byte. currentVersion
    // is empty because nothing was configured.
    EXPECT_EQ(r.body,
              "{\"currentVersion\":\"\",\"error\":\"\",\"lastCheck\":0,\"notes\":\"\",\"ok\":true,\"progress\":0,"
              "\"published\":\"\",\"size\":0,\"state\":\"idle\",\"version\":\"\"}");
    EXPECT_EQ(a.call("check")["state"].asString(), "idle");
    EXPECT_FALSE(a.f.app().updater.busy.load());
    // apply is a conflict, 409, whenever no verified download exists.
    kstest::HttpReply apply = a.f.get("/api/update?action=apply");
    EXPECT_EQ(apply.status, 409);
    EXPECT_EQ(apply.body, "{\"ok\":false,\"error\":\"there is no verified download to install\"}");
}

TEST(UpdateRoutes, AnUnconfiguredUpdaterSendsNoEvents) {
    UpdateApp a(false);
    kstest::WsClient ws;
    ASSERT_TRUE(a.f.connectWs(ws));
    // Skipping changes the state even without an update site; nobody is told.
    EXPECT_EQ(a.call("skip")["state"].asString(), "uptodate");
    // Once the updater has a site, the first event a client gets is the check's.
    a.site.publish(Site::manifest("0.3.0", "k.deb", std::string(64, '0')));
    a.site.configure(a.f.app().updater);
    a.call("check");
    const std::string first = kstest::AppFixture::waitForEvent(ws, "update.state");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(ksjson::Json::parse(first)["state"].asString(), "checking");
}

TEST(UpdateRoutes, CheckDownloadSkipThroughTheRouteAndEvents) {
    UpdateApp a(true);
    const std::string pkg = package(100000);
    a.site.server.set("/linux/stable/k.deb", {200, pkg, {}, true, std::string::npos});
    a.site.publish(Site::manifest("0.3.0", "k.deb", kstest::sha256Hex(pkg)));
    kstest::WsClient ws;
    ASSERT_TRUE(a.f.connectWs(ws));

    a.call("check");
    ksjson::Json available = a.waitState(ws, "available");
    EXPECT_EQ(available["version"].asString(), "0.3.0");
    EXPECT_EQ(available["currentVersion"].asString(), "0.2.5");
    // The event omits the package url, digest and skipped version. Only what a client shows is
    // sent.
    EXPECT_FALSE(available.has("url"));
    EXPECT_FALSE(available.has("sha256"));
    EXPECT_FALSE(available.has("skippedVersion"));
    EXPECT_EQ(a.call("apply", 409)["error"].asString(), "there is no verified download to install");

    // The event goes out just before the check lets go of the updater.
    ASSERT_TRUE(settle(a.f.app().updater));
    a.call("download");
    ksjson::Json first = a.waitState(ws, "downloading");
    // The first downloading event carries progress 0, before any byte has arrived.
    EXPECT_EQ(first["progress"].number, 0);
    ksjson::Json ready = a.waitState(ws, "ready");
    EXPECT_EQ(ready["progress"].number, 100);
    EXPECT_EQ(a.call("")["state"].asString(), "ready");

    // Skipping a release that is already downloaded still moves to uptodate, and the event names
    // the skipped version.
    ksjson::Json skipped = a.call("skip");
    EXPECT_EQ(skipped["state"].asString(), "uptodate");
    EXPECT_TRUE(skipped["ok"].boolean);
    EXPECT_EQ(a.waitState(ws, "uptodate")["version"].asString(), "0.3.0");
}

// Start-up keeps the downloads in the cache folder's "kestrova/updates".
// With XDG_CACHE_HOME a folder every account may write, where another
// account made "kestrova" first, no package is downloaded there (it could be
// swapped before the install): the download fails, saying where and why.
TEST(UpdateRoutes, NoDownloadWhereAnotherAccountCouldSwapThePackage) {
    // The case needs a second account to create the folder, so it is skipped where that is
    // impossible.
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    Site site;
    const std::string pkg = package(20000);
    site.server.set("/linux/stable/k.deb", {200, pkg, {}, true, std::string::npos});
    site.publish(Site::manifest("0.3.0", "k.deb", kstest::sha256Hex(pkg)));
    kstest::TempDir shared;
    ASSERT_TRUE(kstest::openToOthers(shared.path()));
    // 01777 makes the folder writable by every account, with the sticky bit set, like a shared
    // temp folder.
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    // "kestrova" is created by the other account with mode 0777 before the application starts.
    ASSERT_EQ(kstest::runAsOtherAccount({"mkdir", "-m", "0777", shared.at("kestrova")}).status, 0);
    kstest::EnvGuard env("XDG_CACHE_HOME", shared.path().c_str());

    ksjson::Json settings = ksjson::Json::object();
    settings.set("updateUrl", site.server.base());
    settings.set("automaticUpdates", false);
    kstest::AppFixture f(settings.dump());
    // The install-kind file tells startUpdater to treat the program as a deb install.
    f.dir().write("prog/install-kind", "deb");
    startUpdater(f.app(), f.dir().at("prog"));
    ksupdate::Updater& u = f.app().updater;
    u.setCaFile(site.server.caFile());
    {
        // publicKey is read by the updater's jobs under its own mutex, so it is replaced under
        // that lock too.
        std::lock_guard<std::mutex> lock(u.mutex);
        // The key must match the site's signatures, or the check would fail before the folder is
        // ever tried.
        u.publicKey = site.key.record();  // the site's, not the built-in one
    }
    EXPECT_EQ(f.get("/api/update?action=check").status, 200);
    ASSERT_TRUE(settle(u));
    ASSERT_EQ(u.status().state, State::Available) << u.status().error;
    EXPECT_EQ(f.get("/api/update?action=download").status, 200);
    ASSERT_TRUE(settle(u));
    EXPECT_EQ(u.status().state, State::Failed);
    EXPECT_EQ(u.status().error,
              "could not write to " + shared.at("kestrova/updates") + ": " + shared.path() + ": others may write to it");
    // No file or folder owned by this account may exist under the shared folder, so not even
    // "updates" was created.
    EXPECT_EQ(kstest::shOut("find " + ksproc::quote(shared.path()) + " -mindepth 1 -uid " + std::to_string(::geteuid())),
              "");
}

namespace {

// Lists a folder's entries, hidden ones included, one per line.
std::string listing(const std::string& folder) { return kstest::shOut("ls -A " + ksproc::quote(folder)); }

}  // namespace

// A disk that fills while the package is written, or while the copy that is
// installed is made (in the update folder for a package, beside the program
// for an AppImage): the reply and the state say the disk is full, and
// neither folder keeps a part of it.
TEST(UpdateRoutes, AFullDiskIsSaidAndLeavesNothingBehind) {
    using K = ksupdate::InstallKind;
    struct Case {
        const char* name;
        K kind;
        size_t size;
        // The tmpfs replaces dl when smallDownloads is set, and prog otherwise.
        bool smallDownloads;  // else the program's folder is the small one
        // "<dl>" and "<prog>" are replaced with the real folders by named() below.
        std::string downloadError, applyError;  // "<dl>", "<prog>": the folders
    } cases[] = {
        {"the download", K::Deb, 400 << 10, true, "could not write to <dl>: no room left on the device", ""},
        {"room for the download, not for its copy", K::Deb, 150 << 10, true, "",
         "could not write to <dl>/.install: no room left on the device"},
        {"no room beside the program", K::AppImage, 300 << 10, false, "",
         "could not write to <prog>: no room left on the device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateApp a(false);
        const std::string dl = a.site.dir.mkdir("dl"), prog = a.site.dir.mkdir("prog");
        // Mode 0700 and size=256k give a small folder that the application can still write to.
        kstest::ScopedMount small("ks-update-test", c.smallDownloads ? dl : prog, "tmpfs", 0, "size=256k,mode=0700");
        KS_REQUIRE_MOUNT(small);
        const std::string target = a.site.dir.write("prog/Kestrova.AppImage", "old");
        // Replaces the first occurrence of each placeholder. Each expected error names one folder
        // at most.
        const auto named = [&](std::string text) {
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"<dl>", dl}, {"<prog>", prog}})
                if (text.find(from) != std::string::npos) text.replace(text.find(from), from.size(), to);
            return text;
        };
        ksupdate::Updater& u = a.f.app().updater;
        // configure is called directly so the download folder, the install kind and the program
        // path can be chosen per case. The target is the AppImage file created just above.
        u.configure(a.site.server.base(), a.site.key.record(), "0.2.5", dl, c.kind, target);
        u.setCaFile(a.site.server.caFile());
        const std::string pkg = package(c.size);
        a.site.server.set("/linux/stable/k.pkg", {200, pkg, {}, true, std::string::npos});
        const std::string key = c.kind == K::AppImage ? "appimage" : "deb";
        // A minimal manifest: only the version and the asset for this install kind.
        a.site.publish("{\"version\":\"0.3.0\",\"assets\":{\"" + key + "\":{\"url\":\"k.pkg\",\"sha256\":\"" +
                       kstest::sha256Hex(pkg) + "\"}}}");
        a.call("check");
        ASSERT_TRUE(settle(u));
        ASSERT_EQ(u.status().state, State::Available) << u.status().error;
        a.call("download");
        ASSERT_TRUE(settle(u));
        // A failed download is checked here. Otherwise the download must succeed and the failure
        // comes at apply, answered with 409 and also left as the failed state.
        if (!c.downloadError.empty()) {
            EXPECT_EQ(u.status().state, State::Failed);
            EXPECT_EQ(u.status().error, named(c.downloadError));
        } else {
            ASSERT_EQ(u.status().state, State::Ready) << u.status().error;
            EXPECT_EQ(a.call("apply", 409)["error"].asString(), named(c.applyError));
            EXPECT_EQ(a.call("")["state"].asString(), "failed");
            EXPECT_EQ(u.status().error, named(c.applyError));
        }
        // After either failure, dl is empty and prog holds only the old program, unchanged.
        EXPECT_EQ(listing(dl), "");
        EXPECT_EQ(listing(prog), "Kestrova.AppImage\n");
        EXPECT_EQ(kstest::readFile(target), "old");
    }
}

// The start after an install that did not finish says so, and why, in
// place of its quiet check; what the install left in the update folder goes.
TEST(UpdateRoutes, TheNextStartSaysTheUpdateWasNotInstalled) {
    kstest::TempDir cache;
    // The note holds the version on its first line and the reason on its second, which the
    // expected error below joins.
    cache.write("kestrova/updates/.install-note", "9.0.0\nthe install step was stopped before it finished\n");
    cache.write("kestrova/updates/k_9.0.0.deb", "package");
    cache.write("kestrova/updates/k_9.1.0.deb.part", "cut");
    kstest::EnvGuard env("XDG_CACHE_HOME", cache.path().c_str());
    Site site;
    site.publish(Site::manifest("9.0.0", "k.deb", std::string(64, 'a')));
    ksjson::Json settings = ksjson::Json::object();
    settings.set("updateUrl", site.server.base());
    // Automatic updates are on, yet the assertions below show that no request reaches the server:
    // the note's failure is reported in place of the start-up check.
    settings.set("automaticUpdates", true);
    kstest::AppFixture f(settings.dump());
    f.dir().write("prog/install-kind", "deb");
    startUpdater(f.app(), f.dir().at("prog"));
    const ksjson::Json status = ksjson::Json::parse(f.get("/api/update").body);
    EXPECT_EQ(status["state"].asString(), "failed");
    EXPECT_EQ(status["error"].asString(),
              "the update to 9.0.0 was not installed: the install step was stopped before it finished");
    EXPECT_FALSE(f.app().updater.busy.load());
    EXPECT_TRUE(site.server.requests().empty());
    // The note, the leftover package and the partial download are all removed from the update
    // folder.
    EXPECT_EQ(listing(cache.at("kestrova/updates")), "");
}
