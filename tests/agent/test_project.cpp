// Project setup for Claude and the sign-in status: the status and setup
// routes on fixture roots with HOME in a temporary folder, the indented JSON
// of the settings file, and /api/claude/auth against small fake programs.
#include "project.h"

#include "app.h"
#include "json.h"
#include "memory.h"
#include "util.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <fixture.h>
#include <private_files.h>
#include <temp_home.h>

#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using kstest::AppFixture;
using kstest::TempDir;

namespace {

// Failure texts that the setup route puts in its "failed" list; the tests compare them exactly.
// kIgnoreBlock is what setup writes to .gitignore when both entries are missing: a comment line,
// then the two entries, one per line.
const std::string kFailedSettings = "could not write .claude/settings.local.json";
const std::string kFailedIgnore = "could not update .gitignore";
const std::string kIgnoreBlock = "# Kestrova and personal Claude settings\n.kestrova/\n.claude/settings.local.json\n";

// Returns the permission bits plus setuid, setgid and sticky (mask 07777) of the file a path leads
// to, following links; a path that cannot be stat'ed gives 0, so a missing file fails a mode check
// instead of stopping the test.
unsigned modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// lstat looks at the link itself rather than its target, so this is true only when the path exists
// and is a symbolic link. The tests use it to show a link was left in place, not replaced by a
// file.
bool isLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Turns a JSON array of strings, such as "done" or "failed", into a vector in the same order, so
// EXPECT_EQ can compare the whole list and print both sides when they differ.
std::vector<std::string> texts(const ksjson::Json& array) {
    std::vector<std::string> out;
    for (const auto& item : array.asArray()) out.push_back(item.asString());
    return out;
}
using Texts = std::vector<std::string>;

// ---------------------------------------------------------------- indented JSON

TEST(ProjectPrettyJson, TwoSpaceIndentationInKeyOrder) {
    // level is the starting indent depth. The expected texts show keys sorted ("allow" before
    // "autoMemoryEnabled" although the input has them the other way round), two spaces per level,
    // and empty containers kept on one line. At level 1 the opening brace is not indented, members
    // get 4 spaces and the closing brace gets 2. A bare value ignores the level.
    struct Case {
        const char* label;
        const char* json;
        int level;
        const char* expected;
    } cases[] = {
        {"empty object", "{}", 0, "{}"},
        {"empty array", "[]", 0, "[]"},
        {"the settings example", "{\"autoMemoryEnabled\":true,\"allow\":[1,{}]}", 0,
         "{\n  \"allow\": [\n    1,\n    {}\n  ],\n  \"autoMemoryEnabled\": true\n}"},
        {"nested objects", "{\"b\":{\"c\":null},\"a\":\"x\"}", 0, "{\n  \"a\": \"x\",\n  \"b\": {\n    \"c\": null\n  }\n}"},
        {"at level one", "{\"k\":[false]}", 1, "{\n    \"k\": [\n      false\n    ]\n  }"},
        {"escaped key and text", "{\"q\\\"k\":\"line\\nnext\\u0001\"}", 0, "{\n  \"q\\\"k\": \"line\\nnext\\u0001\"\n}"},
        {"numbers as dumped", "[1.5,-0.25,1e300,12345678901,9007199254740993]", 0,
         "[\n  1.5,\n  -0.25,\n  1e+300,\n  12345678901,\n  9007199254740993\n]"},
        {"a bare value", "\"text\"", 3, "\"text\""},
    };
    // ASSERT_TRUE(ok) ends the test if a fixture string does not parse, so prettyJson is never
    // given a half-parsed value. In the numbers case 1e300 comes back as 1e+300, and
    // 9007199254740993, which is above 2^53, is expected back digit for digit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        bool ok = false;
        const ksjson::Json value = ksjson::Json::parse(c.json, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(prettyJson(value, c.level), c.expected);
    }
}

// readJsonObjectFile yields {} unless the file holds exactly one JSON object. Only a UTF-8
// byte-order mark before it and whitespace around it are allowed, so trailing text, a second
// value, an array, broken or empty text all count as {}.
TEST(ProjectSettingsFile, OnlyOneObjectCounts) {
    TempDir dir;
    struct Case {
        const char* label;
        std::string text;
        const char* expected;
    } cases[] = {
        {"object", "{\"a\":1}", "{\"a\":1}"},
        {"byte-order mark and blanks", "\xEF\xBB\xBF{\"a\":1} \r\n\t", "{\"a\":1}"},
        {"text after the value", "{\"a\":1} x", "{}"},
        {"two values", "{}{}", "{}"},
        {"an array", "[1]", "{}"},
        {"broken", "{\"a\":", "{}"},
        {"empty", "", "{}"},
    };
    // Every case overwrites the same s.json, so no case can see an earlier case's text. dump()
    // gives the compact form, and that is what the cases compare against.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(readJsonObjectFile(dir.write("s.json", c.text)).dump(), c.expected);
    }
    // A missing file and a folder both give {} rather than an error.
    EXPECT_EQ(readJsonObjectFile(dir.at("missing.json")).dump(), "{}");
    dir.mkdir("folder.json");
    EXPECT_EQ(readJsonObjectFile(dir.at("folder.json")).dump(), "{}");
    // A link to a device would never end: it is not read.
    ASSERT_EQ(::symlink("/dev/zero", dir.at("zero.json").c_str()), 0);
    // The link target would read without end, so getting {} back shows the reader refused it
    // instead of reading it.
    EXPECT_EQ(readJsonObjectFile(dir.at("zero.json")).dump(), "{}");
}

// ---------------------------------------------------------------- routes

struct ProjectRoutes : ::testing::Test {
    // Points HOME at a temporary folder for the whole test, so ~/.claude and the memory folders
    // under it are made there and not in the real home.
    kstest::TempHome home;
    TempDir roots;
    // Built in SetUp once the root folder exists. Because it is declared last, it is destroyed
    // before roots and home.
    std::unique_ptr<AppFixture> fx;
    std::string r;  // the folder of the root "proj"

    // Sets "proj" as the only root. Root names are matched exactly, so "PROJ" is rejected later in
    // these tests.
    void SetUp() override {
        r = roots.mkdir("proj");
        fx.reset(new AppFixture());
        fx->app().changeSettings([&](ksws::Config& c) { c.roots = {{"proj", r}}; });
    }
    // The memory folder depends on the folder r and not on the root's name: a second root named
    // "alias" on the same folder gets the same one.
    std::string memoryDir() const { return ksmem::memoryFolderOf(r); }
    // Parses the body without checking the status code; the tests that care about the code call
    // fx->get themselves.
    ksjson::Json status() { return ksjson::Json::parse(fx->get("/api/project/status?root=proj").body); }
    // fields is pasted right after the root member, so it must be empty or start with a comma. For
    // example ",\"memory\":true" sends {"root":"proj","memory":true}. A reply other than 200 is
    // reported together with its body.
    ksjson::Json setup(const std::string& fields) {
        kstest::HttpReply reply = fx->post("/api/project/setup", "{\"root\":\"proj\"" + fields + "}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return ksjson::Json::parse(reply.body);
    }
    std::string file(const std::string& rel) const { return kstest::readFile(r + "/" + rel); }
    // Writes through roots below "proj/", and parent folders are made as needed: the cases that
    // write into a .claude that does not exist yet depend on this.
    void write(const std::string& rel, const std::string& text) const { roots.write("proj/" + rel, text); }
};

TEST_F(ProjectRoutes, StatusOfABareFolderAndOfNoRoot) {
    kstest::HttpReply reply = fx->get("/api/project/status?root=proj");
    EXPECT_EQ(reply.status, 200);
    // A folder that is not a repository reports gitignored as true. The memory folder is reported
    // even though it has not been made. Keys come out sorted in compact JSON.
    EXPECT_EQ(reply.body, "{\"autoDream\":false,\"autoMemory\":false,\"claudeMd\":false,\"gitignored\":true,"
                          "\"isRepo\":false,\"memoryDir\":\"" + memoryDir() + "\",\"memoryIndex\":false,"
                          "\"ok\":true,\"path\":\"" + r + "\",\"root\":\"proj\"}");
    // An unknown name, a missing root parameter and a name differing only in case all get the same
    // 400 reply.
    for (const char* query : {"/api/project/status?root=other", "/api/project/status", "/api/project/status?root=PROJ"}) {
        SCOPED_TRACE(query);
        reply = fx->get(query);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"no such workspace folder\"}");
    }
    // An unknown root stops setup before any step runs, so no .gitignore appears.
    reply = fx->post("/api/project/setup", "{\"root\":\"other\",\"gitignore\":true}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"no such workspace folder\"}");
    EXPECT_FALSE(ksutil::fileExists(r + "/.gitignore"));
}

// Each flag is looked up key by key: the personal settings.local.json wins over the shared
// settings.json, and only a JSON true counts. For example, in "personal overrides" the shared
// autoMemoryEnabled true is hidden by the personal false, while autoDreamEnabled true comes only
// from the personal file. An invalid personal file counts as {}, so the shared true shows through.
TEST_F(ProjectRoutes, FlagsFromPersonalThenSharedSettings) {
    struct Case {
        const char* label;
        const char* shared;    // nullptr: no file
        const char* personal;  // nullptr: no file
        bool memory;
        bool dream;
    } cases[] = {
        {"neither file", nullptr, nullptr, false, false},
        {"shared only", "{\"autoMemoryEnabled\":true,\"autoDreamEnabled\":true}", nullptr, true, true},
        {"personal overrides", "{\"autoMemoryEnabled\":true}", "{\"autoMemoryEnabled\":false,\"autoDreamEnabled\":true}",
         false, true},
        {"personal text is not true", "{\"autoMemoryEnabled\":true}", "{\"autoMemoryEnabled\":\"true\"}", false, false},
        {"personal invalid counts as empty", "{\"autoMemoryEnabled\":true}", "{broken", true, false},
        {"shared number is not true", "{\"autoDreamEnabled\":1}", "{}", false, false},
    };
    // Each case removes both files first; unlink on a file that is not there just fails and is
    // ignored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink((r + "/.claude/settings.json").c_str());
        ::unlink((r + "/.claude/settings.local.json").c_str());
        if (c.shared) write(".claude/settings.json", c.shared);
        if (c.personal) write(".claude/settings.local.json", c.personal);
        const ksjson::Json s = status();
        EXPECT_EQ(s["autoMemory"].boolean, c.memory);
        EXPECT_EQ(s["autoDream"].boolean, c.dream);
    }
}

// gitignored is true only when both entries appear as whole lines. Surrounding blanks and a CR are
// trimmed, and a leading slash is allowed. .kestrova may drop its trailing slash, but not when it
// also has a leading slash. Wildcard lines and comment lines never count as entries.
TEST_F(ProjectRoutes, IgnoreEntriesAsListedLines) {
    roots.mkdir("proj/.git");
    struct Case {
        const char* label;
        const char* gitignore;  // nullptr: no file
        bool listed;
    } cases[] = {
        {"no file", nullptr, false},
        {"both as they stand", ".kestrova/\n.claude/settings.local.json\n", true},
        {"leading slashes, blanks and CR", "  /.kestrova/ \r\n\t/.claude/settings.local.json\r\n", true},
        {"first without its trailing slash", "node_modules\n.kestrova\n.claude/settings.local.json", true},
        {"leading slash and no trailing slash", "/.kestrova\n.claude/settings.local.json\n", false},
        {"only one entry", ".kestrova/\n", false},
        {"wildcards are not read", ".kestrova/\n.claude/*.json\n", false},
        {"comments are not entries", "# .kestrova/\n.claude/settings.local.json\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink((r + "/.gitignore").c_str());
        if (c.gitignore) write(".gitignore", c.gitignore);
        const ksjson::Json s = status();
        // The .git folder made above makes every case a repository, so gitignored is really
        // checked here instead of being true by default.
        EXPECT_TRUE(s["isRepo"].boolean);
        EXPECT_EQ(s["gitignored"].boolean, c.listed);
    }
    // A .git file (a linked worktree) makes a repository as well.
    ::rmdir((r + "/.git").c_str());
    // A .git file, as a linked worktree has, counts as a repository just as the folder does.
    // Without a .gitignore it is therefore not ignored.
    write(".git", "gitdir: elsewhere\n");
    ::unlink((r + "/.gitignore").c_str());
    EXPECT_TRUE(status()["isRepo"].boolean);
    EXPECT_FALSE(status()["gitignored"].boolean);
}

// With only a root given, no step runs: both lists are empty, the root folder stays empty, and no
// ~/.claude is made. The memory folder is made only when memory is asked for.
TEST_F(ProjectRoutes, SetupWithOnlyARootDoesNothing) {
    const ksjson::Json reply = setup("");
    EXPECT_EQ(reply["done"].dump(), "[]");
    EXPECT_EQ(reply["failed"].dump(), "[]");
    EXPECT_TRUE(reply["ok"].boolean);
    EXPECT_EQ(reply["memoryDir"].asString(), memoryDir());
    EXPECT_EQ(kstest::shOut("ls -A '" + r + "'"), "");
    EXPECT_FALSE(ksutil::dirExists(home.dir.at(".claude")));
}

TEST_F(ProjectRoutes, FullSetupOfAFreshRepository) {
    roots.mkdir("proj/.git");
    write("CLAUDE.md", "# instructions");
    EXPECT_FALSE(status()["gitignored"].boolean);

    const ksjson::Json reply = setup(",\"memory\":true,\"dream\":false,\"gitignore\":true");
    // Steps are reported in the fixed order settings, memory, gitignore. The settings file ends
    // with a newline, and the new index names the root "proj".
    EXPECT_EQ(texts(reply["done"]), (Texts{"settings", "memory", "gitignore"}));
    EXPECT_EQ(texts(reply["failed"]), Texts{});
    EXPECT_EQ(file(".claude/settings.local.json"), "{\n  \"autoDreamEnabled\": false,\n  \"autoMemoryEnabled\": true\n}\n");
    EXPECT_EQ(kstest::readFile(memoryDir() + "/MEMORY.md"),
              "# Memory\n\nWhat Claude has learned about proj, one line per memory file.\n");
    EXPECT_EQ(file(".gitignore"), kIgnoreBlock);  // a new file: no blank line first

    // The reply is the status after the steps.
    for (const char* key : {"autoMemory", "memoryIndex", "gitignored", "isRepo", "claudeMd"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(reply[key].boolean);
    }
    EXPECT_FALSE(reply["autoDream"].boolean);

    // Again: the entries are listed, the index exists; nothing changes.
    const ksjson::Json again = setup(",\"memory\":true,\"gitignore\":true");
    // On the second run settings and memory count as done again, the memory step because the index
    // already exists. gitignore is left out of "done" because both entries are already listed, and
    // the file is unchanged.
    EXPECT_EQ(texts(again["done"]), (Texts{"settings", "memory"}));
    EXPECT_EQ(file(".gitignore"), kIgnoreBlock);
}

// Only the keys that were asked for change. Here dream alone is sent, so the existing
// autoMemoryEnabled true stays, and the members the step does not know are kept. The whole file is
// rewritten, indented and sorted.
TEST_F(ProjectRoutes, SettingsStepKeepsOtherMembers) {
    write(".claude/settings.local.json",
          "{\"permissions\":{\"allow\":[\"Read\"]},\"autoMemoryEnabled\":true,\"zeta\":\"z\"}");
    ksjson::Json reply = setup(",\"dream\":true");
    EXPECT_EQ(texts(reply["done"]), Texts{"settings"});
    EXPECT_EQ(file(".claude/settings.local.json"),
              "{\n  \"autoDreamEnabled\": true,\n  \"autoMemoryEnabled\": true,\n  \"permissions\": {\n"
              "    \"allow\": [\n      \"Read\"\n    ]\n  },\n  \"zeta\": \"z\"\n}\n");

    // A "memory" that is not a bool writes false and makes no memory folder.
    reply = setup(",\"memory\":\"yes\"");
    EXPECT_EQ(texts(reply["done"]), Texts{"settings"});
    EXPECT_FALSE(ksutil::dirExists(memoryDir()));
    EXPECT_NE(file(".claude/settings.local.json").find("\"autoMemoryEnabled\": false"), std::string::npos);

    // A blank file holds nothing to keep and is replaced.
    write(".claude/settings.local.json", " \n");
    reply = setup(",\"memory\":false");
    EXPECT_EQ(texts(reply["done"]), Texts{"settings"});
    EXPECT_EQ(file(".claude/settings.local.json"), "{\n  \"autoMemoryEnabled\": false\n}\n");
}

// For each invalid text the settings step fails and leaves the file byte for byte as it was, while
// memory and gitignore still run. Removing .gitignore at the end of each pass lets the gitignore
// step count as done again in the next one.
TEST_F(ProjectRoutes, InvalidPersonalSettingsAreLeftAlone) {
    for (const std::string text : {"{\"permissions\":", "[1,2]", "{} trailing", "\"text\""}) {
        SCOPED_TRACE(text);
        write(".claude/settings.local.json", text);
        const ksjson::Json reply = setup(",\"memory\":true,\"gitignore\":true");
        EXPECT_EQ(texts(reply["failed"]), Texts{kFailedSettings});
        EXPECT_EQ(texts(reply["done"]), (Texts{"memory", "gitignore"}));  // the other steps still run
        EXPECT_EQ(file(".claude/settings.local.json"), text);
        ::unlink((r + "/.gitignore").c_str());
    }
}

// Setup must never write through a link: a linked .gitignore, a linked .claude folder or a linked
// settings file each make that step fail. The link is kept and the target outside the root is left
// unchanged.
TEST_F(ProjectRoutes, LinksInTheRootAreNeverFollowed) {
    TempDir outside;
    const std::string victim = outside.write("victim", "precious\n");
    const std::string outDir = outside.mkdir("dir");

    // .gitignore linked to a file outside the root.
    ASSERT_EQ(::symlink(victim.c_str(), (r + "/.gitignore").c_str()), 0);
    ksjson::Json reply = setup(",\"gitignore\":true");
    EXPECT_EQ(texts(reply["failed"]), Texts{kFailedIgnore});
    EXPECT_EQ(texts(reply["done"]), Texts{});
    EXPECT_EQ(kstest::readFile(victim), "precious\n");
    EXPECT_TRUE(isLink(r + "/.gitignore"));
    ::unlink((r + "/.gitignore").c_str());

    // .claude linked to a folder outside the root.
    ASSERT_EQ(::symlink(outDir.c_str(), (r + "/.claude").c_str()), 0);
    reply = setup(",\"memory\":false");
    EXPECT_EQ(texts(reply["failed"]), Texts{kFailedSettings});
    // Nothing is written into the outside folder that .claude points to.
    EXPECT_FALSE(ksutil::fileExists(outDir + "/settings.local.json"));
    ::unlink((r + "/.claude").c_str());

    // The settings file linked to a file outside the root.
    roots.mkdir("proj/.claude");
    ASSERT_EQ(::symlink(victim.c_str(), (r + "/.claude/settings.local.json").c_str()), 0);
    reply = setup(",\"dream\":true,\"gitignore\":true");
    EXPECT_EQ(texts(reply["failed"]), Texts{kFailedSettings});
    // The failed settings step does not stop the gitignore step that follows it.
    EXPECT_EQ(texts(reply["done"]), Texts{"gitignore"});
    EXPECT_EQ(kstest::readFile(victim), "precious\n");
    EXPECT_TRUE(isLink(r + "/.claude/settings.local.json"));
}

// Links to /dev/zero and a FIFO would block a plain read. Status still answers and treats them as
// unreadable, so it reports not ignored and memory off. Setup then fails both file steps, in step
// order.
TEST_F(ProjectRoutes, LinksToDevicesDoNotHangTheStatus) {
    roots.mkdir("proj/.git");
    roots.mkdir("proj/.claude");
    ASSERT_EQ(::symlink("/dev/zero", (r + "/.gitignore").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", (r + "/.claude/settings.json").c_str()), 0);
    ASSERT_EQ(::mkfifo((r + "/.claude/settings.local.json").c_str(), 0644), 0);
    const ksjson::Json s = status();
    EXPECT_TRUE(s["ok"].boolean);
    EXPECT_FALSE(s["gitignored"].boolean);
    EXPECT_FALSE(s["autoMemory"].boolean);
    const ksjson::Json reply = setup(",\"memory\":false,\"gitignore\":true");
    EXPECT_EQ(texts(reply["failed"]), (Texts{kFailedSettings, kFailedIgnore}));
}

TEST_F(ProjectRoutes, FailedStepsAreReportedAndTheOthersRun) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        const char* body;
        Texts done;
        Texts failed;
    } cases[] = {
        {"a file where .claude should be", [&] { write(".claude", "x"); }, ",\"dream\":true,\"gitignore\":true",
         Texts{"gitignore"}, Texts{kFailedSettings}},
        {"a folder where the settings file should be", [&] { roots.mkdir("proj/.claude/settings.local.json"); },
         ",\"dream\":true", Texts{}, Texts{kFailedSettings}},
        {"a folder where .gitignore should be", [&] { roots.mkdir("proj/.gitignore"); },
         ",\"dream\":true,\"gitignore\":true", Texts{"settings"}, Texts{kFailedIgnore}},
        {"a folder where the memory index should be", [&] { ksutil::ensureDir(memoryDir() + "/MEMORY.md"); },
         ",\"memory\":true", Texts{"settings"}, Texts{"could not write MEMORY.md"}},
        {"a file where the Claude folder should be", [&] { home.dir.write(".claude", "x"); },
         ",\"memory\":true,\"gitignore\":true", Texts{"settings", "gitignore"},
         Texts{"could not create the memory folder"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        // rm -rf also removes the nested folders that some arrangements make, which unlink could
        // not do.
        kstest::sh("rm -rf '" + r + "/.claude' '" + r + "/.gitignore' '" + home.dir.at(".claude") + "'");
        c.arrange();
        const ksjson::Json reply = setup(c.body);
        EXPECT_EQ(texts(reply["done"]), c.done);
        EXPECT_EQ(texts(reply["failed"]), c.failed);
    }
    // Without HOME the memory folder is the account home's, never one below
    // /tmp (only looked at: the account's real home is not written).
    home.env.unset("HOME");
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(status()["memoryDir"].asString().rfind(std::string(account->pw_dir) + "/.claude/projects/", 0), 0u);
}

// Only the entries that are missing get appended, under the comment line. A file that already
// exists gets a blank line before the block, whether or not it ended with a line end
// ("node_modules" becomes "node_modules\n\n# ..."). When nothing is missing the file is left alone
// and "gitignore" is in neither list.
TEST_F(ProjectRoutes, IgnoreStepAppendsOnlyWhatIsMissing) {
    struct Case {
        const char* label;
        const char* before;  // nullptr: no file
        const char* after;   // nullptr: untouched, "gitignore" in neither list
    } cases[] = {
        {"no file", nullptr, "# Kestrova and personal Claude settings\n.kestrova/\n.claude/settings.local.json\n"},
        {"no final line end", "node_modules",
         "node_modules\n\n# Kestrova and personal Claude settings\n.kestrova/\n.claude/settings.local.json\n"},
        {"final line end", "dist/\n", "dist/\n\n# Kestrova and personal Claude settings\n.kestrova/\n.claude/settings.local.json\n"},
        {"one entry present", "/.claude/settings.local.json\n",
         "/.claude/settings.local.json\n\n# Kestrova and personal Claude settings\n.kestrova/\n"},
        {"both present", "/.kestrova/\n.claude/settings.local.json\n", nullptr},
        {"both present, the first without its trailing slash", ".kestrova\n/.claude/settings.local.json", nullptr},
        {"a leading slash and no trailing slash is not the entry", "/.kestrova\n.claude/settings.local.json\n",
         "/.kestrova\n.claude/settings.local.json\n\n# Kestrova and personal Claude settings\n.kestrova/\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink((r + "/.gitignore").c_str());
        if (c.before) write(".gitignore", c.before);
        const ksjson::Json reply = setup(",\"gitignore\":true");
        EXPECT_EQ(texts(reply["done"]), c.after ? Texts{"gitignore"} : Texts{});
        EXPECT_EQ(texts(reply["failed"]), Texts{});
        EXPECT_EQ(file(".gitignore"), c.after ? c.after : c.before);
        // There is no .git here, so the folder is not a repository and gitignored is true whatever
        // the file says.
        EXPECT_TRUE(reply["gitignored"].boolean);  // not a repository: always true
    }
}

// A new inode shows the file was replaced by a rename and not written in place. The modes set
// before setup (0640 and 0600) carry over to the new files.
TEST_F(ProjectRoutes, FilesAreReplacedThroughARenameKeepingTheirMode) {
    write(".gitignore", "build/\n");
    write(".claude/settings.local.json", "{\"a\":1}");
    ASSERT_EQ(::chmod((r + "/.gitignore").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((r + "/.claude/settings.local.json").c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(::stat((r + "/.gitignore").c_str(), &before), 0);

    const ksjson::Json reply = setup(",\"memory\":true,\"gitignore\":true");
    EXPECT_EQ(texts(reply["failed"]), Texts{});
    struct stat after;
    ASSERT_EQ(::stat((r + "/.gitignore").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(modeOf(r + "/.gitignore"), 0640u);
    EXPECT_EQ(modeOf(r + "/.claude/settings.local.json"), 0600u);
    // No temporary file is left beside them.
    EXPECT_EQ(kstest::shOut("ls -A '" + r + "'"), ".claude\n.gitignore\n");
    EXPECT_EQ(kstest::shOut("ls -A '" + r + "/.claude'"), "settings.local.json\n");
    EXPECT_EQ(kstest::shOut("ls -A '" + memoryDir() + "'"), "MEMORY.md\n");
}

// The memory tree the program makes and the notes written through the
// memory routes are the user's alone, in a home others may enter; a folder
// the user made on the way and a note the user made keep their modes.
TEST_F(ProjectRoutes, TheMemoryTreeAndNotesAreTheUsersAlone) {
    const std::string h = home.dir.path();
    // The last check, which looks for the note texts from another account, runs only when
    // openToOthers reports true.
    const bool otherAccount = kstest::openToOthers(h);
    // Made by the user, open to others: left so.
    home.dir.mkdir(".claude");
    // A folder the user made and opened to others must keep mode 0755; only the folders setup
    // makes itself are closed.
    ASSERT_EQ(::chmod(home.dir.at(".claude").c_str(), 0755), 0);

    const ksjson::Json reply = setup(",\"memory\":true");
    EXPECT_EQ(texts(reply["failed"]), Texts{});
    const std::string m = memoryDir();
    const std::string project = ksutil::dirName(m);
    const std::string projects = ksutil::dirName(project);
    auto note = [&](const std::string& file, const std::string& text) {
        ksjson::Json body = ksjson::Json::object();
        body.set("file", file);
        body.set("contents", text);
        kstest::HttpReply w = fx->post("/api/memory/write", body.dump());
        EXPECT_EQ(w.status, 200) << w.body;
    };
    note("fresh.md", "secret-note");
    note("MEMORY.md", "# Memory\nsecret-index\n");
    // Strips the home prefix and its slash so home.dir can make the file: with m = h + "/a/b" this
    // writes "a/b/users.md". This relies on m lying under h.
    const std::string users = home.dir.write(m.substr(h.size() + 1) + "/users.md", "open");
    ASSERT_EQ(::chmod(users.c_str(), 0644), 0);
    note("users.md", "open, still");

    EXPECT_EQ(modeOf(home.dir.at(".claude")), 0755u);
    // The three folders setup made get 0700, and the index and the new note get 0600. The note the
    // user made at 0644 keeps that mode after being rewritten through the route.
    for (const std::string& folder : {projects, project, m}) EXPECT_EQ(modeOf(folder), 0700u) << folder;
    for (const std::string& file : {m + "/MEMORY.md", m + "/fresh.md"}) EXPECT_EQ(modeOf(file), 0600u) << file;
    EXPECT_EQ(modeOf(users), 0644u);
    if (otherAccount) {
        EXPECT_EQ(kstest::foundByOtherAccount(h, "secret"), "");
    }
}

TEST_F(ProjectRoutes, TheIndexIsKeptAndNamesTheRootAsAsked) {
    // An index that exists is left as it is and still counts as done.
    ksutil::ensureDir(memoryDir());
    // An index that is already there is never overwritten, yet "memory" still counts as done.
    ASSERT_TRUE(ksutil::writeFileRaw(memoryDir() + "/MEMORY.md", "mine"));
    EXPECT_EQ(texts(setup(",\"memory\":true")["done"]), (Texts{"settings", "memory"}));
    EXPECT_EQ(kstest::readFile(memoryDir() + "/MEMORY.md"), "mine");

    // Two roots on one folder share the memory folder; the template names the
    // root of the request.
    ::unlink((memoryDir() + "/MEMORY.md").c_str());
    // Both roots point at r, so the reply's memoryDir equals that of "proj", while the template
    // and "root" use the name in the request.
    fx->app().changeSettings([&](ksws::Config& c) { c.roots = {{"proj", r}, {"alias", r}}; });
    kstest::HttpReply reply = fx->post("/api/project/setup", "{\"root\":\"alias\",\"memory\":true}");
    EXPECT_EQ(reply.status, 200);
    const ksjson::Json s = ksjson::Json::parse(reply.body);
    EXPECT_EQ(s["root"].asString(), "alias");
    EXPECT_EQ(s["memoryDir"].asString(), memoryDir());
    EXPECT_EQ(kstest::readFile(memoryDir() + "/MEMORY.md"),
              "# Memory\n\nWhat Claude has learned about alias, one line per memory file.\n");
    EXPECT_TRUE(status()["memoryIndex"].boolean);
}

// ---------------------------------------------------------------- sign-in status

struct ClaudeAuth : ::testing::Test {
    kstest::TempHome home;
    TempDir bin;
    // A direct member, built after home has set HOME and after bin exists.
    AppFixture fx;

    // A fake program in a folder whose name needs quoting; it records its
    // arguments, prints `out` and exits with `code`.
    std::string program(const std::string& out, int code) {
        const std::string path = bin.write("my bin/claude",
                                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\ncat <<'EOF'\n" +
                                               out + "\nEOF\nexit " + std::to_string(code) + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Points the app at command and then asks for the sign-in status, so every call runs the
    // script most recently written.
    kstest::HttpReply ask(const std::string& command) {
        fx.app().changeSettings([&](ksws::Config& c) { c.claudeCommand = command; });
        return fx.get("/api/claude/auth");
    }
};

// The reply keys are sorted. "known" is true only when a JSON object was found in the output.
// Lines before the object are skipped, and the exit code does not matter. Text after the object
// makes it unknown. subscription comes from subscriptionType, and other members are dropped.
TEST_F(ClaudeAuth, MembersOfTheFirstObjectPrinted) {
    const std::string unknown =
        "{\"authMethod\":\"\",\"email\":\"\",\"known\":false,\"loggedIn\":false,\"ok\":true,\"subscription\":\"\"}";
    const std::string full = "{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"email\":\"a@b.c\","
                             "\"subscriptionType\":\"max\",\"other\":1}";
    const std::string fullReply = "{\"authMethod\":\"claude.ai\",\"email\":\"a@b.c\",\"known\":true,\"loggedIn\":true,"
                                  "\"ok\":true,\"subscription\":\"max\"}";
    struct Case {
        const char* label;
        std::string out;
        int code;
        std::string reply;
    } cases[] = {
        {"an object", full, 0, fullReply},
        {"a line before the object", "Checking sign-in...\n" + full, 0, fullReply},
        {"a failing exit code", full, 1, fullReply},
        {"text after the object", full + "\ndone", 0, unknown},
        {"loggedIn as a text", "{\"loggedIn\":\"true\",\"email\":7}", 0,
         "{\"authMethod\":\"\",\"email\":\"\",\"known\":true,\"loggedIn\":false,\"ok\":true,\"subscription\":\"\"}"},
        {"no object", "Not logged in", 1, unknown},
        {"broken object", "{\"loggedIn\":true", 0, unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kstest::HttpReply reply = ask(program(c.out, c.code));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.reply);
    }
    // The args file is from the last run: the program got exactly the two arguments auth and
    // status, even though its path contains a space.
    EXPECT_EQ(bin.read("my bin/args"), "auth\nstatus\n");

    // A program that cannot be run is "known": false as well.
    kstest::HttpReply reply = ask(bin.at("missing/claude"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, unknown);
}

}  // namespace
