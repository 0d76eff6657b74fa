// Claude memory files: the folder of a project, front matter, links, names,
// the listing, and the list/read/write routes over HTTP with HOME in a
// temporary folder.
#include "memory.h"

#include "app.h"
#include "json.h"
#include "util.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <no_file_rights.h>
#include <reply.h>
#include <fixture.h>
#include <process_tree.h>
#include <temp_home.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using kstest::AppFixture;
using kstest::TempDir;

namespace {

// A home folder of the test's own.
struct Home : kstest::TempHome {
    // Makes (and returns) the memory folder of a project folder.
    std::string makeMemory(const std::string& project) const {
        const std::string m = ksmem::memoryFolderOf(project);
        ksutil::ensureDir(m);
        return m;
    }
};

void setMtime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// ---------------------------------------------------------------- the folder

TEST(MemoryFolder, EncodesEveryByteThatIsNoLetterOrDigit) {
    struct Case {
        const char* folder;
        const char* encoded;
    } cases[] = {
        {"/home/user/src/my_app.web", "-home-user-src-my-app-web"},
        {"/srv/a b", "-srv-a-b"},
        {"/srv/a_b", "-srv-a-b"},
        {"/x/\xc3\xa9t\xc3\xa9", "-x---t--"},  // each byte of a multi-byte character
        {"/a//b--c", "-a--b--c"},              // nothing collapsed
        {"/Az09", "-Az09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(ksmem::encodeProjectFolder(c.folder), c.encoded);
    }
}

TEST(MemoryFolder, LiesBelowTheHomeFolderAndNeedsHome) {
    Home home;
    EXPECT_EQ(ksmem::memoryFolderOf("/srv/a b"), home.dir.path() + "/.claude/projects/-srv-a-b/memory");
    home.env.unset("HOME");
    // Without HOME, below the home folder of the account: never below /tmp.
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(ksmem::memoryFolderOf("/srv/a b"), std::string(account->pw_dir) + "/.claude/projects/-srv-a-b/memory");
}

TEST(MemoryFolder, TheFirstExistingFolderInRootOrderIsUsed) {
    Home home;
    TempDir roots;
    const std::string a = roots.mkdir("a"), b = roots.mkdir("b"), c = roots.mkdir("c");
    EXPECT_EQ(ksmem::directoryFor({}), "");
    EXPECT_EQ(ksmem::directoryFor({a, b, c}), "");
    const std::string mb = home.makeMemory(b);
    const std::string mc = home.makeMemory(c);
    EXPECT_EQ(ksmem::directoryFor({a, b, c}), mb);
    EXPECT_EQ(ksmem::directoryFor({c, b}), mc);
    // A file where the folder should be does not count.
    home.dir.write(ksmem::memoryFolderOf(a).substr(home.dir.path().size() + 1), "x");
    EXPECT_EQ(ksmem::directoryFor({a, c}), mc);
}

// ---------------------------------------------------------------- front matter

TEST(MemoryFrontMatter, ValuesAsTheTableSays) {
    const std::string filler(620, 'x');
    struct Case {
        const char* label;
        std::string text;
        const char* key;
        std::string expected;
    } cases[] = {
        {"closed block", "---\nname: Alpha\ndescription: first one\n---\nbody", "name", "Alpha"},
        {"second key", "---\nname: Alpha\ndescription: first one\n---\nbody", "description", "first one"},
        {"quoted", "---\nname: \"Quoted\"\n---\n", "name", "Quoted"},
        {"one quote is kept", "---\nname: \"\n---\n", "name", "\""},
        {"quotes not trimmed again", "---\nname: \"  a  \"\n---\n", "name", "  a  "},
        {"empty value decides", "---\nname:\nname: later\n---\n", "name", ""},
        {"line blanks trimmed", "---\n  name:   spaced  \t\n---\n", "name", "spaced"},
        {"CR LF lines", "---\r\nname: crlf\r\n---\r\n", "name", "crlf"},
        {"case-sensitive key", "---\nName: x\n---\n", "name", ""},
        {"no blank before colon", "---\nname : x\n---\n", "name", ""},
        {"key after the block", "---\na: b\n---\nname: x\n", "name", ""},
        {"block closed at offset 3", "---\n---\nname: x\n", "name", ""},
        {"closing line that only begins with ---", "---\ntype: user\n----- more\nname: late\n", "name", ""},
        {"no block: first lines", "type: feedback\nmore text\n", "type", "feedback"},
        {"no block: key after 600 bytes", filler + "\ntype: feedback\n", "type", ""},
        {"unclosed block: within 600 bytes", "---\ntype: project\n" + filler, "type", "project"},
        {"unclosed block: after 600 bytes", "---\n" + filler + "\ntype: project\n", "type", ""},
        {"line cut at 600 bytes", std::string(590, 'y') + "\ntype: abcdefghij", "type", "abc"},
        {"empty text", "", "name", ""},
        {"modified as written", "---\nmodified: 2024-05-01 10:00\n---\n", "modified", "2024-05-01 10:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ksmem::frontmatterValue(c.text, c.key), c.expected);
    }
}

TEST(MemoryLinks, DistinctTrimmedTargetsInOrder) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V expected;
    } cases[] = {
        {"[[a]] [[ a ]] [[b]] [[]] [[c", V{"a", "b"}},
        {"[[note|label]]", V{"note|label"}},
        {"[[a [[b]]", V{"a [[b"}},
        {"see [[b]] then [[a]] and [[b]]", V{"b", "a"}},
        {"[[\tx\r\n]]", V{"x"}},
        {"no links ]] [[", V{}},
        {"", V{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ksmem::linksIn(c.text), c.expected);
    }
}

TEST(MemoryNames, OnlyPlainMarkdownNamesInsideTheFolder) {
    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {
        {"notes.md", true},      {"X.MD", true},           {"a b.Md", true},     {"sub/x.md", false},
        {"a..b.md", false},      {"x.md.txt", false},      {".md", false},       {"", false},
        {".hidden.md", false},   {"a\\b.md", false},       {"..", false},        {std::string("a\0b.md", 6), false},
        {"notes", false},        {"/abs.md", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "untouched";
        EXPECT_EQ(ksmem::resolve("/mem", c.name, path), c.accepted);
        EXPECT_EQ(path, c.accepted ? "/mem/" + c.name : "untouched");
    }
    std::string path;
    EXPECT_FALSE(ksmem::resolve("", "notes.md", path));
}

// ---------------------------------------------------------------- listing

TEST(MemoryList, FilesFieldsAndOrder) {
    TempDir dir, outside;
    const std::string m = dir.path();
    setMtime(dir.write("MEMORY.md", "# Memory\n[[notes]]"), 100);
    setMtime(dir.write("memory.md", "lower-case index"), 200);
    setMtime(dir.write("notes.MD", "plain text, no front matter"), 300);
    setMtime(dir.write("a.b.md",
                       "---\nname: \"Alpha\"\ndescription: d\ntype: user\nmodified: yesterday\n---\n[[x]] [[y]] [[x]]"),
             500);
    setMtime(dir.write(".hidden.md", "hidden"), 50);
    dir.write("readme.txt", "not memory");
    dir.mkdir("old.md");
    const std::string target = outside.write("target.md", "---\nname: linked\n---\n0123456789");
    setMtime(target, 400);
    ASSERT_EQ(::symlink(target.c_str(), (m + "/link.md").c_str()), 0);
    ASSERT_EQ(::symlink((m + "/gone").c_str(), (m + "/broken.md").c_str()), 0);
    // A FIFO is listed but not read: reading one would block the listing.
    ASSERT_EQ(::mkfifo((m + "/pipe.md").c_str(), 0644), 0);
    setMtime(m + "/pipe.md", 10);

    const std::vector<ksmem::Entry> entries = ksmem::list(m);
    std::vector<std::string> files;
    for (const auto& e : entries) files.push_back(e.file);
    EXPECT_EQ(files, (std::vector<std::string>{"memory.md", "MEMORY.md", "a.b.md", "link.md", "notes.MD", ".hidden.md",
                                               "pipe.md"}));
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_TRUE(entries[0].isIndex);
    EXPECT_TRUE(entries[1].isIndex);
    EXPECT_EQ(entries[1].links, std::vector<std::string>{"notes"});
    EXPECT_EQ(entries[1].name, "MEMORY");

    const ksmem::Entry& a = entries[2];
    EXPECT_FALSE(a.isIndex);
    EXPECT_EQ(a.name, "Alpha");
    EXPECT_EQ(a.description, "d");
    EXPECT_EQ(a.type, "user");
    EXPECT_EQ(a.modified, "yesterday");
    EXPECT_EQ(a.links, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(a.mtime, 500u);

    const ksmem::Entry& link = entries[3];
    EXPECT_EQ(link.name, "linked");
    EXPECT_EQ(link.bytes, std::string("---\nname: linked\n---\n0123456789").size());
    EXPECT_EQ(link.mtime, 400u);

    EXPECT_EQ(entries[4].name, "notes");
    EXPECT_EQ(entries[4].description, "");
    EXPECT_EQ(entries[5].name, ".hidden");
    EXPECT_EQ(entries[6].name, "pipe");
    EXPECT_EQ(entries[6].bytes, 0u);
}

TEST(MemoryList, NamesFromTheFileNameAndLenientText) {
    TempDir dir;
    dir.write(".md", "");
    dir.write("empty-name.md", "---\nname:\ndescription: \xe9t\xe9\n---\n");
    std::vector<ksmem::Entry> entries = ksmem::list(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        SCOPED_TRACE(e.file);
        if (e.file == ".md") {
            EXPECT_EQ(e.name, "");
        } else {
            EXPECT_EQ(e.file, "empty-name.md");
            EXPECT_EQ(e.name, "empty-name");
            EXPECT_EQ(e.description, "\xc3\xa9t\xc3\xa9");  // Windows-1252 read as such
        }
    }
    EXPECT_TRUE(ksmem::list("").empty());
    EXPECT_TRUE(ksmem::list(dir.at("missing")).empty());
}

// ---------------------------------------------------------------- routes

struct MemoryRoutes : ::testing::Test {
    Home home;
    TempDir roots;
    std::unique_ptr<AppFixture> fx;
    std::string a, b;

    void SetUp() override {
        a = roots.mkdir("a");
        b = roots.mkdir("b");
        fx.reset(new AppFixture());
        fx->app().changeSettings([&](ksws::Config& c) { c.roots = {{"a", a}, {"b", b}}; });
    }
    ksjson::Json json(const kstest::HttpReply& r) { return ksjson::Json::parse(r.body); }
    kstest::HttpReply write(const std::string& file, const std::string& contents) {
        ksjson::Json body = ksjson::Json::object();
        body.set("file", file);
        body.set("contents", contents);
        return fx->post("/api/memory/write", body.dump());
    }
};

// Without a memory folder a read finds nothing and a write, which never
// makes the folder, says which folder is missing; a name that could never
// be a memory's is refused as such first.
TEST_F(MemoryRoutes, WithoutAMemoryFolderAWriteSaysWhichFolderIsMissing) {
    kstest::HttpReply r = fx->get("/api/memory/list");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"directory\":\"\",\"entries\":[],\"ok\":true}");
    const std::string missing =
        kstest::errorBody("could not write the memory: " + ksmem::memoryFolderOf(a) + ": no such file or directory");
    struct Case {
        const char* what;
        std::function<kstest::HttpReply()> request;
        int status;
        std::string reply;
    };
    const Case cases[] = {
        {"read", [&] { return fx->get("/api/memory/read?file=notes.md"); }, 404,
         kstest::errorBody("no such memory")},
        {"write", [&] { return write("notes.md", "x"); }, 409, missing},
        {"write a name that is no memory's", [&] { return write("../notes.md", "x"); }, 400,
         kstest::errorBody("not a memory file")},
        {"read a name that is no memory's", [&] { return fx->get("/api/memory/read?file=.hidden.md"); }, 400,
         kstest::errorBody("not a memory file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r = c.request();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }
    // Nothing was created along the way.
    EXPECT_FALSE(home.dir.exists(".claude"));

    // The folder removed after a listing showed it: the same.
    const std::string m = home.makeMemory(a);
    ASSERT_TRUE(ksutil::writeFileRaw(m + "/notes.md", "old"));
    EXPECT_EQ(json(fx->get("/api/memory/list"))["entries"].size(), 1u);
    ASSERT_EQ(kstest::sh("rm -r " + ksproc::quote(m)), 0);
    r = write("notes.md", "new");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, missing);
    EXPECT_FALSE(ksutil::dirExists(m));
}

// The first root's memory folder fails the checks (open to all, as a file
// system mounted there is, or another account's): every route refuses,
// saying why, and none takes the next root's folder instead.
TEST_F(MemoryRoutes, AFolderThatFailsTheChecksIsRefusedNeverReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"open to all", [](const std::string& m) { ASSERT_EQ(::chmod(m.c_str(), 01777), 0); },
         "others may write to it"},
        {"another account's",
         [](const std::string& m) {
             if (::geteuid() != 0) GTEST_SKIP() << "needs the rights to give a folder away";
             ASSERT_EQ(::chown(m.c_str(), 54321, 54321), 0);
         },
         "it belongs to another account"},
    };
    const std::string ma = home.makeMemory(a), mb = home.makeMemory(b);
    ASSERT_TRUE(ksutil::writeFileRaw(mb + "/other.md", "the other project's\n"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(ma.c_str(), ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chmod(ma.c_str(), 0700), 0);
        c.spoil(ma);
        if (HasFatalFailure() || IsSkipped()) return;
        const std::string error = "{\"ok\":false,\"error\":" + ksjson::Json(ma + ": " + c.reason).dump() + "}";
        const kstest::HttpReply replies[] = {fx->get("/api/memory/list"), fx->get("/api/memory/read?file=other.md"),
                                             write("new.md", "mine\n")};
        for (const kstest::HttpReply& r : replies) {
            EXPECT_EQ(r.status, 409);
            EXPECT_EQ(r.body, error);
        }
        EXPECT_EQ(kstest::shOut("ls -A " + ksproc::quote(ma) + " " + ksproc::quote(mb)),
                  ma + ":\n\n" + mb + ":\nother.md\n");
    }
}

TEST_F(MemoryRoutes, WriteListAndRead) {
    const std::string m = home.makeMemory(a);
    setMtime(home.dir.write(m.substr(home.dir.path().size() + 1) + "/MEMORY.md", "# index"), 10);
    setMtime(home.dir.write(m.substr(home.dir.path().size() + 1) + "/old.md", "old"), 20);

    const std::string text = "---\nname: Fresh\ntype: project\n---\nSee [[old]].\n";
    kstest::HttpReply r = write("fresh.md", text);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(kstest::readFile(m + "/fresh.md"), text);

    r = fx->get("/api/memory/list");
    ASSERT_EQ(r.status, 200);
    ksjson::Json list = json(r);
    EXPECT_EQ(list["directory"].asString(), m);
    ASSERT_EQ(list["entries"].size(), 3u);
    EXPECT_EQ(list["entries"][0]["file"].asString(), "MEMORY.md");
    EXPECT_EQ(list["entries"][1].dump(),
              "{\"bytes\":" + std::to_string(text.size()) +
                  ",\"description\":\"\",\"file\":\"fresh.md\",\"isIndex\":false,\"links\":[\"old\"],"
                  "\"modified\":\"\",\"name\":\"Fresh\",\"type\":\"project\"}");
    EXPECT_EQ(list["entries"][2]["file"].asString(), "old.md");

    r = fx->get("/api/memory/read?file=fresh.md");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r)["contents"].asString(), text);
    EXPECT_EQ(json(r)["file"].asString(), "fresh.md");
}

TEST_F(MemoryRoutes, ReadRepliesAndRefusals) {
    const std::string m = home.makeMemory(a);
    const std::string rel = m.substr(home.dir.path().size() + 1);
    home.dir.write(rel + "/X.MD", "upper");
    home.dir.write(rel + "/latin.md", "caf\xe9");
    home.dir.write(rel + "/.hidden.md", "hidden");
    home.dir.write(rel + "/sub/x.md", "nested");
    home.dir.mkdir(rel + "/folder.md");
    struct Case {
        const char* query;
        int status;
        std::string body;
    } cases[] = {
        {"file=X.MD", 200, "{\"contents\":\"upper\",\"file\":\"X.MD\",\"ok\":true}"},
        {"file=latin.md", 200,
         "{\"contents\":\"caf\xc3\xa9\",\"encoding\":\"windows-1252\",\"file\":\"latin.md\",\"ok\":true}"},
        {"file=.hidden.md", 400, "{\"ok\":false,\"error\":\"not a memory file\"}"},
        {"file=sub%2Fx.md", 400, "{\"ok\":false,\"error\":\"not a memory file\"}"},
        {"file=..%2F..%2Fsecret.md", 400, "{\"ok\":false,\"error\":\"not a memory file\"}"},
        {"", 400, "{\"ok\":false,\"error\":\"not a memory file\"}"},
        {"file=missing.md", 404, "{\"ok\":false,\"error\":\"no such memory\"}"},
        {"file=folder.md", 404, "{\"ok\":false,\"error\":\"no such memory\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        kstest::HttpReply r = fx->get(std::string("/api/memory/read?") + c.query);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(write(".hidden.md", "x").status, 400);
    EXPECT_EQ(write("sub/x.md", "x").status, 400);
    EXPECT_EQ(kstest::readFile(m + "/.hidden.md"), "hidden");
    EXPECT_EQ(kstest::readFile(m + "/sub/x.md"), "nested");
}

// A memory file is read only up to its cap: one byte more answers 413 and
// is never read whole; one at the cap still opens.
TEST_F(MemoryRoutes, ReadsStopAtTheSizeCap) {
    const std::string m = home.makeMemory(a);
    const std::string rel = m.substr(home.dir.path().size() + 1);
    std::string atCap(ksmem::kMaxFileBytes, 'x');
    for (std::size_t i = 63; i < atCap.size(); i += 64) atCap[i] = '\n';
    home.dir.write(rel + "/full.md", atCap);
    // Sparse: the holes read as NUL bytes, each of which a reply would
    // spell as six characters.
    ASSERT_EQ(kstest::sh("truncate -s " + std::to_string(ksmem::kMaxFileBytes + 1) + " '" + m + "/over.md'" +
                         " && truncate -s 4G '" + m + "/huge.md'"),
              0);
    const std::string tooLarge = "{\"ok\":false,\"error\":\"the memory file is too large to open (over 8 MiB)\"}";
    for (const char* file : {"over.md", "huge.md"}) {
        SCOPED_TRACE(file);
        kstest::HttpReply r = fx->get(std::string("/api/memory/read?file=") + file);
        ASSERT_EQ(r.status, 413);
        EXPECT_EQ(r.body, tooLarge);
    }
    kstest::HttpReply r = fx->get("/api/memory/read?file=full.md");
    ASSERT_EQ(r.status, 200);
    const ksjson::Json reply = json(r);
    EXPECT_EQ(reply["contents"].asString().size(), ksmem::kMaxFileBytes);
    EXPECT_TRUE(reply["contents"].asString() == atCap);
}

TEST_F(MemoryRoutes, WritesReplaceWholeThroughARename) {
    const std::string m = home.makeMemory(a);
    const std::string rel = m.substr(home.dir.path().size() + 1);
    const std::string file = home.dir.write(rel + "/keep.md", "a much longer old text");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    EXPECT_EQ(write("keep.md", "new").status, 200);
    EXPECT_EQ(kstest::readFile(file), "new");
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place
    EXPECT_EQ(after.st_mode & 07777, 0600u);

    // The empty text is a text: it empties the file, or creates it empty.
    EXPECT_EQ(write("keep.md", "").status, 200);
    EXPECT_EQ(kstest::readFile(file), "");
    EXPECT_EQ(write("made.md", "").status, 200);
    EXPECT_TRUE(ksutil::fileExists(m + "/made.md"));

    // A write that cannot be done: a folder stands where the file should be.
    home.dir.mkdir(rel + "/taken.md");
    kstest::HttpReply r = write("taken.md", "x");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"could not write the memory: it is a folder\"}");
    EXPECT_TRUE(ksutil::dirExists(m + "/taken.md"));

    // No temporary file is left behind.
    EXPECT_EQ(kstest::shOut("ls -A '" + m + "'"), "keep.md\nmade.md\ntaken.md\n");
}

// Only a string is a text to save, and only one that a read would open:
// anything else answers 400 or 413 and leaves the memory as it was.
TEST_F(MemoryRoutes, AWriteWithoutATextOrTooLargeToOpenChangesNothing) {
    const std::string m = home.makeMemory(a);
    const std::string file = home.dir.write(m.substr(home.dir.path().size() + 1) + "/keep.md", "precious");
    const std::string notText = "{\"ok\":false,\"error\":\"contents must be a string\"}";
    const std::string tooLarge = "{\"ok\":false,\"error\":\"the memory file is too large to save (over 8 MiB)\"}";
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"no contents", "{\"file\":\"keep.md\"}"},
        {"null", "{\"file\":\"keep.md\",\"contents\":null}"},
        {"a number", "{\"file\":\"keep.md\",\"contents\":42}"},
        {"an object", "{\"file\":\"keep.md\",\"contents\":{}}"},
        {"a new file without text", "{\"file\":\"made.md\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::HttpReply r = fx->post("/api/memory/write", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, notText);
        EXPECT_EQ(kstest::readFile(file), "precious");
    }
    EXPECT_FALSE(ksutil::fileExists(m + "/made.md"));

    // One byte more than a read opens.
    kstest::HttpReply r = write("keep.md", std::string(ksmem::kMaxFileBytes + 1, 'x'));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, tooLarge);
    EXPECT_EQ(kstest::readFile(file), "precious");

    // At the cap the memory is saved, and the read opens it.
    const std::string atCap(ksmem::kMaxFileBytes, 'y');
    r = write("keep.md", atCap);
    EXPECT_EQ(r.status, 200) << r.body;
    r = fx->get("/api/memory/read?file=keep.md");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(json(r)["contents"].asString() == atCap);
}

// A memory that is not UTF-8 is read converted from Windows-1252 and saved
// back through the exact reverse: unchanged, it keeps its bytes.
TEST_F(MemoryRoutes, AMemoryThatIsNotUtf8KeepsItsBytes) {
    const std::string m = home.makeMemory(a);
    const std::string bytes = "---\nname: caf\xE9\n---\nna\xEFve \x93quoted\x94\n";
    ASSERT_TRUE(ksutil::writeFileRaw(m + "/latin.md", bytes));
    kstest::HttpReply r = fx->get("/api/memory/read?file=latin.md");
    ASSERT_EQ(r.status, 200);
    const std::string text = json(r)["contents"].asString();
    EXPECT_EQ(text, "---\nname: caf\xC3\xA9\n---\nna\xC3\xAFve \xE2\x80\x9Cquoted\xE2\x80\x9D\n");
    ASSERT_EQ(write("latin.md", text).status, 200);
    EXPECT_TRUE(kstest::readFile(m + "/latin.md") == bytes);
}

// The size cap holds for the bytes a save writes, and the read names the
// encoding as the file read does: a Windows-1252 note whose text is longer
// than the cap (each byte 0x80 reads as the three bytes of the euro sign)
// opens and saves unchanged, byte for byte; a text that would write one
// byte past the cap is refused and changes nothing.
TEST_F(MemoryRoutes, TheCapHoldsForTheBytesWritten) {
    const std::string m = home.makeMemory(a);
    const std::string tooLarge = "{\"ok\":false,\"error\":\"the memory file is too large to save (over 8 MiB)\"}";
    const std::string bytes = "caf\xE9\n" + std::string(ksmem::kMaxFileBytes - 5, '\x80');
    ASSERT_TRUE(ksutil::writeFileRaw(m + "/big.md", bytes));
    ASSERT_TRUE(ksutil::writeFileRaw(m + "/plain.md", "caf\xC3\xA9\n"));

    kstest::HttpReply r = fx->get("/api/memory/read?file=big.md");
    ASSERT_EQ(r.status, 200);
    const std::string text = json(r)["contents"].asString();
    EXPECT_GT(text.size(), 3 * (ksmem::kMaxFileBytes - 5));
    EXPECT_EQ(json(r)["encoding"].asString(), "windows-1252");
    r = fx->get("/api/memory/read?file=plain.md");
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(json(r).has("encoding")) << r.body;

    r = write("big.md", text);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(kstest::readFile(m + "/big.md") == bytes);

    // One character more: one byte past the cap once written.
    r = write("big.md", text + "\xC3\xA9");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, tooLarge);
    EXPECT_TRUE(kstest::readFile(m + "/big.md") == bytes);
}

// A memory save killed mid-way leaves its temporary beside the memories; it
// goes when the folder is listed, while a live writer's stays.
TEST_F(MemoryRoutes, ADeadSavesTemporaryGoesWhenTheFolderIsListed) {
    const std::string m = home.makeMemory(a);
    const std::string dead = m + "/.notes.md" + ksutil::saveTempSuffix(kstest::deadPid(), 1, 0xab);
    const std::string live = m + "/.notes.md" + ksutil::saveTempSuffix(static_cast<long>(::getpid()), 2, 0xcd);
    ASSERT_TRUE(ksutil::writeFileRaw(dead, "half"));
    ASSERT_TRUE(ksutil::writeFileRaw(live, "half"));
    ASSERT_EQ(fx->get("/api/memory/list").status, 200);
    EXPECT_NE(::access(dead.c_str(), F_OK), 0);
    EXPECT_EQ(::access(live.c_str(), F_OK), 0);
}

TEST_F(MemoryRoutes, TheEarlierRootsFolderWins) {
    const std::string mb = home.makeMemory(b);
    home.dir.write(mb.substr(home.dir.path().size() + 1) + "/b.md", "from b");
    EXPECT_EQ(json(fx->get("/api/memory/list"))["directory"].asString(), mb);
    EXPECT_EQ(json(fx->get("/api/memory/read?file=b.md"))["contents"].asString(), "from b");

    const std::string ma = home.makeMemory(a);
    EXPECT_EQ(json(fx->get("/api/memory/list"))["directory"].asString(), ma);
    EXPECT_EQ(fx->get("/api/memory/read?file=b.md").status, 404);
    EXPECT_EQ(write("b.md", "to a").status, 200);
    EXPECT_EQ(kstest::readFile(ma + "/b.md"), "to a");
    EXPECT_EQ(kstest::readFile(mb + "/b.md"), "from b");
}

// A note whose name is not UTF-8 is listed with U+FFFD in its name. That
// text names another note, or none: reading or saving by it is refused
// with the reason, as the workspace routes refuse it, so an edit never
// lands in a note other than the one listed. The raw name in a query
// still reaches the note itself.
TEST_F(MemoryRoutes, ANameThatIsNotUtf8IsRefusedNeverTakenForAnother) {
    const std::string m = home.makeMemory(a);
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD as the listing shows it
    ASSERT_TRUE(ksutil::writeFileRaw(m + "/caf\xE9.md", "latin\n"));
    ASSERT_TRUE(ksutil::writeFileRaw(m + "/twin\xE9.md", "latin twin\n"));
    ASSERT_TRUE(ksutil::writeFileRaw(m + "/twin" + R + ".md", "really named so\n"));
    ASSERT_TRUE(ksutil::writeFileRaw(m + "/new" + R + ".md", "only this one\n"));
    std::vector<std::string> listed;
    const ksjson::Json list = json(fx->get("/api/memory/list"));
    for (const ksjson::Json& e : list["entries"].asArray()) listed.push_back(e["file"].asString());
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(listed, (std::vector<std::string>{"caf" + R + ".md", "new" + R + ".md", "twin" + R + ".md",
                                                "twin" + R + ".md"}));

    auto refusal = [](const std::string& shown) {
        return kstest::errorBody("the name of " + shown + " is not valid UTF-8; rename it outside the editor");
    };
    auto badBytes = [](const std::string& shown) {
        return kstest::errorBody("the request names " + shown + " with bytes that are not valid UTF-8");
    };
    struct Case {
        const char* what;
        std::function<kstest::HttpReply()> request;
        int status;
        std::string reply;
    };
    const std::string caf = "caf" + R + ".md", twin = "twin" + R + ".md";
    const Case cases[] = {
        {"read by the listed name", [&] { return fx->get("/api/memory/read?file=" + kstest::urlEncode(caf)); }, 400,
         refusal(caf)},
        {"save by the listed name", [&] { return write(caf, "edited\n"); }, 400, refusal(caf)},
        {"read beside a note really named so",
         [&] { return fx->get("/api/memory/read?file=" + kstest::urlEncode(twin)); }, 400, refusal(twin)},
        {"save beside a note really named so", [&] { return write(twin, "edited\n"); }, 400, refusal(twin)},
        // JSON text is UTF-8: the raw bytes in a body arrive as U+FFFD.
        {"save by the raw name", [&] { return fx->post("/api/memory/write", "{\"file\":\"caf\xE9.md\",\"contents\":\"x\"}"); },
         400, badBytes(caf)},
        {"save by a raw name only the other has",
         [&] { return fx->post("/api/memory/write", "{\"file\":\"new\xE9.md\",\"contents\":\"x\"}"); }, 400,
         badBytes("new" + R + ".md")},
    };
    const std::string before = kstest::shOut("cd " + ksproc::quote(m) + " && ls -A && cat *");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kstest::HttpReply r = c.request();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(kstest::shOut("cd " + ksproc::quote(m) + " && ls -A && cat *"), before) << "a note changed";
    }

    // The raw name in a query reaches the note itself; a name that holds
    // U+FFFD and stands for no other is an ordinary name.
    kstest::HttpReply r = fx->get("/api/memory/read?file=caf%E9.md");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r)["contents"].asString(), "latin\n");
    r = fx->get("/api/memory/read?file=" + kstest::urlEncode("new" + R + ".md"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r)["contents"].asString(), "only this one\n");
    EXPECT_EQ(write("new" + R + ".md", "edited\n").status, 200);
    EXPECT_EQ(kstest::readFile(m + "/new" + R + ".md"), "edited\n");
}

// Every refusal of a note names its cause, worded as a save words it: a
// note the account may not read, a name taken by something that is no
// file (whatever the text saved: one that is not ASCII makes the save look
// at the note first), a link to a file of the system, whose file system
// cannot reserve room for the text (never "no room left").
TEST_F(MemoryRoutes, EveryRefusalNamesItsCause) {
    const std::string m = home.makeMemory(a);
    const std::string secret = m + "/secret.md";
    ASSERT_TRUE(ksutil::writeFileRaw(secret, "hidden\n"));
    ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
    ASSERT_EQ(::mknod((m + "/sock.md").c_str(), S_IFSOCK | 0600, 0), 0);
    ASSERT_EQ(::symlink("loop.md", (m + "/loop.md").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/maps", (m + "/maps.md").c_str()), 0);
    const std::string e = "\xC3\xA9";  // é
    struct Case {
        const char* what;
        bool read;
        std::string file, contents;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"read a note the account may not read", true, "secret.md", "", 500,
         "could not read the memory: permission denied"},
        {"read a socket", true, "sock.md", "", 500, "could not read the memory: it is a socket"},
        {"read a link that loops", true, "loop.md", "", 500, "could not read the memory: it is a link that loops"},
        {"save onto a socket", false, "sock.md", "x", 500, "could not write the memory: it is a socket"},
        {"save text that is not ASCII onto a socket", false, "sock.md", e, 500,
         "could not write the memory: it is a socket"},
        {"save onto a link that loops", false, "loop.md", "x", 500,
         "could not write the memory: it is a link that loops"},
        {"save text that is not ASCII onto a link that loops", false, "loop.md", e, 500,
         "could not write the memory: it is a link that loops"},
        {"save onto a file of the system", false, "maps.md", "x", 500,
         "could not write the memory: operation not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The server's threads, started now, act without root's power over
        // modes; for the rest root's powers stay, as they would be a user's.
        std::unique_ptr<kstest::WithoutFileRights> rights;
        if (c.file == "secret.md") {
            rights.reset(new kstest::WithoutFileRights);
            ASSERT_TRUE(rights->ok());
        }
        AppFixture served;
        served.app().changeSettings([&](ksws::Config& cfg) { cfg.roots = {{"a", a}}; });
        ksjson::Json body = ksjson::Json::object();
        body.set("file", c.file);
        body.set("contents", c.contents);
        const kstest::HttpReply r = c.read ? served.get("/api/memory/read?file=" + c.file)
                                           : served.post("/api/memory/write", body.dump());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, kstest::errorBody(c.error));
    }
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    EXPECT_EQ(kstest::readFile(secret), "hidden\n");
    EXPECT_EQ(kstest::shOut("ls -A " + ksproc::quote(m)), "loop.md\nmaps.md\nsecret.md\nsock.md\n");
}

}  // namespace
