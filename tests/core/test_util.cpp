/*
 * Checks the ksutil helpers for strings, paths, files, encodings, streamed UTF-8 cleaning and save
 * temporaries, mostly as tables of cases run in a loop with SCOPED_TRACE naming the input that
 * failed. kstest::EnvGuard, kept inside its own braces, gives a variable a value, an empty value,
 * or (with nullptr) no value, so the HOME, PATH and XDG cases see a known environment.
 * kstest::TempDir gives a test a scratch folder whose write, mkdir and at calls hand back full
 * paths. Process-wide state changed for a call, the umask or the current folder, is put back right
 * after that call, before any ASSERT could return early and leave it changed for later tests.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fixture.h"
#include "temp_home.h"
#include "util.h"

namespace {

// Gives an empty string when getcwd fails, for example on a path longer than the 4096-byte buffer;
// Canonical asserts it is not empty before building its expected values from it.
std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Two lowercase hex digits per byte, so the bytes 0xda 0x39 give "da39"; b holds both digits plus
// the terminating NUL that snprintf writes.
std::string hex(const unsigned char* p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

// Turns the decoder's byte vector into a string so EXPECT_EQ compares it with plain string cases
// and prints it readably.
std::string bytes(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

// ---------------------------------------------------------------- strings

TEST(UtilStrings, Trim) {
    struct Case {
        std::string in, out;
    };
    // Only space, tab, CR and LF are trimmed, and only at the ends: vertical tab, form feed and
    // the two-byte no-break space survive.
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {" \t\r\n", ""},
             {"  a b  ", "a b"},
             {"\r\nx\r\n", "x"},
             {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space stays
             {"\vx\v", "\vx\v"},                          // vertical tab stays
             {"\fx", "\fx"},
         }) {
        // The brackets make leading and trailing whitespace visible in a failure message.
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(ksutil::trim(c.in), c.out);
    }
}

TEST(UtilStrings, Split) {
    struct Case {
        std::string in;
        char sep;
        std::vector<std::string> out;
    };
    // Empty fields are kept, so n separators always give n + 1 fields: "" gives one empty field
    // and "," gives two.
    for (const Case& c : std::vector<Case>{
             {"", ':', {""}},
             {"a", ':', {"a"}},
             {"a:b:", ':', {"a", "b", ""}},
             {":a", ':', {"", "a"}},
             {"a,,b", ',', {"a", "", "b"}},
             {",", ',', {"", ""}},
         }) {
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(ksutil::split(c.in, c.sep), c.out);
    }
}

// The empty prefix matches every string, the empty one too, and a prefix longer than the string
// never matches.
TEST(UtilStrings, StartsWith) {
    EXPECT_TRUE(ksutil::startsWith("abc", ""));
    EXPECT_TRUE(ksutil::startsWith("", ""));
    EXPECT_TRUE(ksutil::startsWith("abc", "ab"));
    EXPECT_TRUE(ksutil::startsWith("abc", "abc"));
    EXPECT_FALSE(ksutil::startsWith("ab", "abc"));
    EXPECT_FALSE(ksutil::startsWith("abc", "b"));
}

// Case folding is ASCII only: bytes of UTF-8 text and of other encodings
// stay as they are, whatever the locale.
TEST(UtilStrings, AsciiCase) {
    // Only A to Z change; '@', '[', '`' and '{' sit right next to the letter ranges and stay, and
    // so do the bytes above 0x7F.
    EXPECT_EQ(ksutil::lowerAscii(std::string("AbC-Z@[`{\xC3\x89\xC9")), "abc-z@[`{\xC3\x89\xC9");
    struct Case {
        std::string a, b;
        bool equal;
    };
    // Each pair is also run through endsWithIgnoreCase with "x." put in front of a, so the suffix
    // test must give the same answer as whole-string equality: "x.backups" does not end with
    // "backup".
    for (const Case& c : std::vector<Case>{
             {"", "", true},
             {"Backups", "bACKUPS", true},
             {"backups", "backup", false},
             {"a", "b", false},
             {"@", "`", false},                  // 0x40 and 0x60 differ by the case bit only
             {"[", "{", false},
             {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
         }) {
        SCOPED_TRACE("[" + c.a + "] vs [" + c.b + "]");
        EXPECT_EQ(ksutil::equalsIgnoreCase(c.a, c.b), c.equal);
        EXPECT_EQ(ksutil::endsWithIgnoreCase("x." + c.a, c.b), c.equal);
    }
    EXPECT_TRUE(ksutil::endsWithIgnoreCase("Photo.JPG", ".jpg"));
    // A suffix longer than the whole string gives false.
    EXPECT_FALSE(ksutil::endsWithIgnoreCase("jpg", ".jpg"));
}

TEST(UtilStrings, ErrnoText) {
    // The message text is compared word for word; a number with no known error still gives some
    // text, never an empty string.
    EXPECT_EQ(ksutil::errnoText(ENOENT), "No such file or directory");
    EXPECT_FALSE(ksutil::errnoText(123456).empty());
}

// ---------------------------------------------------------------- paths

TEST(UtilPaths, PathJoin) {
    struct Case {
        std::string a, b, out;
    };
    // At the join a slash is added when neither side has one and one slash is dropped when both
    // have one; slashes doubled inside either side are kept, and an empty side gives back the
    // other one unchanged.
    for (const Case& c : std::vector<Case>{
             {"/", "x", "/x"},
             {"/", "/x", "/x"},
             {"a/", "/b", "a/b"},
             {"a", "b", "a/b"},
             {"", "b", "b"},
             {"a", "", "a"},
             {"", "", ""},
             {"x//", "y", "x//y"},
             {"x", "//y", "x//y"},
             {"/a/b/", "c/d", "/a/b/c/d"},
         }) {
        SCOPED_TRACE("[" + c.a + "] + [" + c.b + "]");
        EXPECT_EQ(ksutil::pathJoin(c.a, c.b), c.out);
    }
}

TEST(UtilPaths, ToPosixPath) {
    // Each backslash becomes one slash, so a doubled backslash becomes a doubled slash.
    EXPECT_EQ(ksutil::toPosixPath("a\\b\\\\c"), "a/b//c");
    EXPECT_EQ(ksutil::toPosixPath("/plain"), "/plain");
}

TEST(UtilPaths, Canonical) {
    // A fixed HOME gives the tilde cases a known answer whatever the account running the tests.
    kstest::EnvGuard home("HOME", "/home/tester");
    const std::string here = cwd();
    ASSERT_FALSE(here.empty());
    // dirName of "/" is empty (see DirName), so when the current folder is the root, its parent
    // falls back to "/".
    std::string parent = ksutil::dirName(here);
    if (parent.empty()) parent = "/";
    struct Case {
        std::string in, out;
    };
    // canonical works on the text: "." and empty names vanish, ".." drops the name before it and
    // never climbs above the root, and no trailing slash is left. "~" expands only alone or before
    // a slash, so "~x" is an ordinary relative name joined to the current folder; "..." and "..b"
    // are ordinary names. The root test avoids a doubled slash when the current folder is "/".
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"/", "/"},
             {"/..", "/"},
             {"/../../a", "/a"},
             {"//", "/"},
             {"/a/./b//c/../", "/a/b"},
             {"/a/b/..", "/a"},
             {"/a/b/../../..", "/"},
             {"/a/.../b", "/a/.../b"},
             {"/a/..b/.c", "/a/..b/.c"},
             {"~", "/home/tester"},
             {"~/", "/home/tester"},
             {"~/x/../y", "/home/tester/y"},
             {"~x/y", here == "/" ? "/~x/y" : here + "/~x/y"},
             // A backslash is a byte of a name, never a separator.
             {"a\\b", here == "/" ? "/a\\b" : here + "/a\\b"},
             {"/x/a\\..\\b\\", "/x/a\\..\\b\\"},
             {"/x/a\\b/..", "/x"},
             {".", here},
             {"..", parent},
         }) {
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(ksutil::canonical(c.in), c.out);
    }
}

// The home folder of the account entry, never a shared folder.
std::string accountHome() {
    // Empty when there is no account entry or it has no home folder; the tests that use it assert
    // a non-empty value first.
    const passwd* account = ::getpwuid(::getuid());
    return account && account->pw_dir ? account->pw_dir : "";
}

// An empty HOME and an unset HOME are each checked; the expected side goes through canonical too,
// so both sides are normalised the same way.
TEST(UtilPaths, CanonicalHomeWithoutHomeIsTheAccounts) {
    ASSERT_NE(accountHome(), "");
    {
        kstest::EnvGuard home("HOME", "");
        EXPECT_EQ(ksutil::canonical("~/x"), ksutil::canonical(accountHome() + "/x"));
    }
    {
        kstest::EnvGuard home("HOME", nullptr);
        EXPECT_EQ(ksutil::canonical("~"), ksutil::canonical(accountHome()));
    }
}

TEST(UtilPaths, DirName) {
    struct Case {
        std::string in, out;
    };
    // Everything before the last slash: "a//b" keeps "a/", a trailing slash counts as the last one
    // so "a/" gives "a", the root stays "/" for "/a", and "/" or a bare name gives "".
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"/", ""},
             {"/a", "/"},
             {"a/b", "a"},
             {"a/", "a"},
             {"a//b", "a/"},
             {"name", ""},
             {"/a/b/c", "/a/b"},
         }) {
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(ksutil::dirName(c.in), c.out);
    }
}

TEST(UtilPaths, BaseName) {
    struct Case {
        std::string in, out;
    };
    // Text after the last slash, so a path ending in a slash, "/" included, gives "".
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"/", ""},
             {"/a", "a"},
             {"a/b.txt", "b.txt"},
             {"a/", ""},
             {"name", "name"},
         }) {
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(ksutil::baseName(c.in), c.out);
    }
}

TEST(UtilPaths, Extension) {
    struct Case {
        std::string in, out;
    };
    // The lowercased text after the last dot of the final name only: a dot in a folder name is
    // ignored, a name's leading dot does not start an extension (".bashrc" but ".eslintrc.JSON"
    // gives "json"), and a trailing dot or ".." gives "".
    for (const Case& c : std::vector<Case>{
             {"a.TAR.GZ", "gz"},
             {"file.", ""},
             {"dir.d/file", ""},
             {".bashrc", ""},
             {"/x/.bashrc", ""},
             {"Makefile", ""},
             {"", ""},
             {"src/Main.CPP", "cpp"},
             {"x/..", ""},
             {"a..b", "b"},
             {"dir/.eslintrc.JSON", "json"},
         }) {
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(ksutil::extension(c.in), c.out);
    }
}

// xdgDir takes the variable only when it holds an absolute path; a relative, empty or unset one
// falls back to the home folder joined with the given default.
TEST(UtilPaths, HomeAndXdg) {
    {
        kstest::EnvGuard home("HOME", "/h");
        EXPECT_EQ(ksutil::homeDir(), "/h");
        {
            kstest::EnvGuard xdg("XDG_CONFIG_HOME", "/custom/config");
            EXPECT_EQ(ksutil::xdgDir("XDG_CONFIG_HOME", ".config"), "/custom/config");
        }
        {
            kstest::EnvGuard xdg("XDG_CONFIG_HOME", "relative/config");
            EXPECT_EQ(ksutil::xdgDir("XDG_CONFIG_HOME", ".config"), "/h/.config");
        }
        {
            kstest::EnvGuard xdg("XDG_DATA_HOME", "");
            EXPECT_EQ(ksutil::xdgDir("XDG_DATA_HOME", ".local/share"), "/h/.local/share");
        }
        {
            kstest::EnvGuard xdg("XDG_CACHE_HOME", nullptr);
            EXPECT_EQ(ksutil::xdgDir("XDG_CACHE_HOME", ".cache"), "/h/.cache");
        }
    }
    // Without HOME, the account's home folder (as GLib finds it).
    ASSERT_NE(accountHome(), "");
    {
        kstest::EnvGuard home("HOME", "");
        EXPECT_EQ(ksutil::homeDir(), accountHome());
    }
    {
        kstest::EnvGuard home("HOME", nullptr);
        EXPECT_EQ(ksutil::homeDir(), accountHome());
        // A variable name no environment sets, so the fallback must come from the account's home
        // folder.
        EXPECT_EQ(ksutil::xdgDir("XDG_CONFIG_HOME_UNSET_FOR_TEST", ".config"), accountHome() + "/.config");
    }
}

// ---------------------------------------------------------------- files

TEST(UtilFiles, FindOnPath) {
    kstest::TempDir dir;
    // Present on the path but without execute bits, so it must be passed over.
    dir.write("plain/prog", "#!/bin/sh\n");  // not executable
    std::string exe = dir.write("bin/prog", "#!/bin/sh\n");
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    // A folder named like the program, with execute bits set, which the search must skip rather
    // than return.
    std::string folder = dir.mkdir("shadow/prog");  // a folder named like the program
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    dir.mkdir("empty");

    {
        // Empty entries at the start, in the middle and doubled, with every folder holding
        // something named prog placed before bin, so only skipping each bad match reaches the real
        // program.
        std::string path = "::" + dir.at("empty") + ":" + dir.at("shadow") + ":" + dir.at("plain") + "::" +
                           dir.at("bin");
        kstest::EnvGuard env("PATH", path.c_str());
        EXPECT_EQ(ksutil::findOnPath("prog"), exe);
        EXPECT_EQ(ksutil::findOnPath("missing-program"), "");
        EXPECT_EQ(ksutil::findOnPath(""), "");
        // A name with a slash is taken as it is, when executable.
        EXPECT_EQ(ksutil::findOnPath(exe), exe);
        // A name with a slash bypasses PATH, yet a file without execute bits, or one that is not
        // there, still gives "".
        EXPECT_EQ(ksutil::findOnPath(dir.at("plain/prog")), "");
        EXPECT_EQ(ksutil::findOnPath(dir.at("nothing/prog")), "");
    }
    {
        // An empty entry does not mean the current folder.
        std::string here = cwd();
        // With bin as the current folder, a search that read an empty entry as "." would find
        // prog; the old folder is restored before the result is checked.
        ASSERT_EQ(chdir(dir.at("bin").c_str()), 0);
        kstest::EnvGuard env("PATH", ":");
        std::string found = ksutil::findOnPath("prog");
        ASSERT_EQ(chdir(here.c_str()), 0);
        EXPECT_EQ(found, "");
    }
    {
        // Without PATH the standard folders are searched.
        kstest::EnvGuard env("PATH", nullptr);
        std::string sh = ksutil::findOnPath("sh");
        // Which standard folder holds sh depends on the system, so any of the three is accepted.
        EXPECT_TRUE(sh == "/usr/local/bin/sh" || sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
    }
}

TEST(UtilFiles, ExistenceTests) {
    kstest::TempDir dir;
    std::string file = dir.write("f.txt", "x");
    std::string folder = dir.mkdir("d");
    ASSERT_EQ(symlink(folder.c_str(), dir.at("link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), dir.at("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink(dir.at("gone").c_str(), dir.at("broken").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool file, folder;
    };
    // fileExists is true for anything that exists and is not a folder, a FIFO included; both
    // checks follow links, so a link to a folder counts as a folder, and a broken link or an empty
    // path is neither.
    for (const Case& c : std::vector<Case>{
             {file, true, false},
             {folder, false, true},
             {dir.at("link-to-dir"), false, true},
             {dir.at("link-to-file"), true, false},
             {dir.at("broken"), false, false},
             {dir.at("fifo"), true, false},
             {dir.at("missing"), false, false},
             {"", false, false},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ksutil::fileExists(c.path), c.file);
        EXPECT_EQ(ksutil::dirExists(c.path), c.folder);
    }
}

TEST(UtilFiles, ReadFileRaw) {
    kstest::TempDir dir;
    std::string data;
    // 300000 bytes with each byte value, NUL included, since 7 is odd and i * 7 % 256 walks
    // through all 256; a read stopping at NUL or reading only one buffer would fail.
    for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 % 256);
    std::string big = dir.write("big.bin", data);
    std::string empty = dir.write("empty", "");

    // A failed read must leave the caller's string untouched.
    std::string out = "keep";
    EXPECT_FALSE(ksutil::readFileRaw(dir.at("missing"), out));
    EXPECT_EQ(out, "keep");
    EXPECT_FALSE(ksutil::readFileRaw(dir.path(), out));

    EXPECT_TRUE(ksutil::readFileRaw(big, out));
    EXPECT_EQ(out, data);
    // A successful read of an empty file replaces the old contents with nothing.
    EXPECT_TRUE(ksutil::readFileRaw(empty, out));
    EXPECT_EQ(out, "");

    // /proc files report size 0 but have contents.
    EXPECT_TRUE(ksutil::readFileRaw("/proc/self/status", out));
    EXPECT_NE(out.find("Name:"), std::string::npos);
    // The final newline shows the read went to the end rather than stopping at the reported size.
    EXPECT_EQ(out.back(), '\n');
}

TEST(UtilFiles, ReadFileRawGrowsPastReportedSizeAndIsCloseOnExec) {
    // A pipe reports size 0 and delivers far more than one growth step. While
    // the reader waits, its descriptor must already carry close-on-exec.
    kstest::TempDir dir;
    std::string fifo = dir.at("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string payload;
    // 200000 bytes, enough to need many reads and several growths of the buffer.
    for (int i = 0; i < 200000; ++i) payload += static_cast<char>('a' + i % 26);

    bool sawCloexec = false;
    bool sawDescriptor = false;
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until the reader (readFileRaw below) opens it for
        // reading.
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
        if (fd < 0) return;
        // Our open can return before the reader's descriptor is installed in
        // the table, so look again until it shows up (the reader is blocked in
        // its read until we write, keeping the descriptor open meanwhile).
        kstest::eventually([&] {
            DIR* d = opendir("/proc/self/fd");
            if (!d) return false;
            while (dirent* e = readdir(d)) {
                char target[4096];
                std::string link = std::string("/proc/self/fd/") + e->d_name;
                ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                // readlink adds no NUL, so its length n is used; entries whose target is not the
                // FIFO, and the writer's own descriptor, are skipped so only the reader's
                // descriptor is inspected.
                if (n <= 0 || std::string(target, n) != fifo || atoi(e->d_name) == fd) continue;
                std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
                std::string line;
                while (std::getline(info, line)) {
                    if (line.rfind("flags:", 0) == 0) {
                        // The flags field of fdinfo is written in octal, hence base 8 before
                        // testing the O_CLOEXEC bit.
                        unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
                        sawDescriptor = true;
                        if (flags & O_CLOEXEC) sawCloexec = true;
                    }
                }
            }
            closedir(d);
            // Writing starts only once the reader's descriptor has been seen, so the flag check
            // happens while the reader is still blocked.
            return sawDescriptor;
        });
        size_t done = 0;
        while (done < payload.size()) {
            ssize_t w = write(fd, payload.data() + done, payload.size() - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        // Closing the write end is what gives the reader end of file and ends its read loop.
        close(fd);
    });
    std::string out;
    // Blocks in its open until the writer thread opens the other end; join comes before the checks
    // so the thread's flags are final.
    bool ok = ksutil::readFileRaw(fifo, out);
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.size(), payload.size());
    EXPECT_EQ(out, payload);
    EXPECT_TRUE(sawDescriptor);
    EXPECT_TRUE(sawCloexec);
}

TEST(UtilFiles, WriteFileRaw) {
    kstest::TempDir dir;
    std::string path = dir.at("out.txt");
    // With umask 022 the new file must come out 0644.
    mode_t old = umask(022);
    EXPECT_TRUE(ksutil::writeFileRaw(path, "first contents, long"));
    umask(old);
    EXPECT_EQ(dir.read("out.txt"), "first contents, long");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A shorter write replaces the whole file; no tail of the longer old contents may remain.
    EXPECT_TRUE(ksutil::writeFileRaw(path, "short"));  // truncates
    EXPECT_EQ(dir.read("out.txt"), "short");
    // Writing nothing still leaves an existing, empty file.
    EXPECT_TRUE(ksutil::writeFileRaw(path, ""));
    EXPECT_TRUE(dir.exists("out.txt"));
    EXPECT_EQ(dir.read("out.txt"), "");

    // Embedded NULs and 0xFF must be written by length, not cut at the first NUL.
    std::string binary("\0\xFF\n\0", 4);
    EXPECT_TRUE(ksutil::writeFileRaw(path, binary));
    EXPECT_EQ(kstest::readFile(path), binary);

    // A folder where the file should be, and a missing parent, both fail.
    dir.mkdir("taken");
    EXPECT_FALSE(ksutil::writeFileRaw(dir.at("taken"), "x"));
    EXPECT_FALSE(ksutil::writeFileRaw(dir.at("no/such/parent.txt"), "x"));
}

TEST(UtilFiles, EnsureDir) {
    kstest::TempDir dir;
    // With umask 022, every level made must come out 0755.
    mode_t old = umask(022);
    std::string deep = dir.at("a/b/c/d");
    EXPECT_TRUE(ksutil::ensureDir(deep));
    umask(old);
    for (const char* rel : {"a", "a/b", "a/b/c", "a/b/c/d"}) {
        SCOPED_TRACE(rel);
        struct stat st;
        ASSERT_EQ(stat(dir.at(rel).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    EXPECT_TRUE(ksutil::ensureDir(deep));            // already there
    // A trailing slash and one more level both succeed, and the new level is really made.
    EXPECT_TRUE(ksutil::ensureDir(deep + "/e/"));    // trailing slash
    EXPECT_TRUE(ksutil::dirExists(deep + "/e"));
    // The empty path counts as success.
    EXPECT_TRUE(ksutil::ensureDir(""));

    // A file in the way of a folder or of one of its parents is a failure,
    // not a folder that "already exists".
    dir.write("file", "x");
    EXPECT_FALSE(ksutil::ensureDir(dir.at("file")));
    EXPECT_FALSE(ksutil::ensureDir(dir.at("file/sub/deeper")));
}

// The program's own folders: each one made is the user's alone, one that
// exists keeps its mode; closeOwnFolder closes a folder of ours left open,
// through a link the user put there too, and refuses what is no folder.
TEST(UtilFiles, PrivateFolders) {
    kstest::TempDir dir;
    dir.mkdir("open");
    ASSERT_EQ(::chmod(dir.at("open").c_str(), 0755), 0);
    const mode_t old = umask(022);
    // The given mode 0700 applies to each level made; the existing "open" keeps 0755.
    EXPECT_TRUE(ksutil::ensureDir(dir.at("open/made/deeper"), 0700));
    umask(old);
    auto modeOf = [&](const char* rel) {
        struct stat st;
        return ::stat(dir.at(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(modeOf("open"), 0755u);
    EXPECT_EQ(modeOf("open/made"), 0700u);
    EXPECT_EQ(modeOf("open/made/deeper"), 0700u);

    // closeOwnFolder clears the group and other bits of a folder that already exists.
    EXPECT_TRUE(ksutil::closeOwnFolder(dir.at("open")));
    EXPECT_EQ(modeOf("open"), 0700u);
    dir.mkdir("target");
    // The setgid bit (02000) must survive: through the link, 02775 becomes 02700.
    ASSERT_EQ(::chmod(dir.at("target").c_str(), 02775), 0);
    ASSERT_EQ(::symlink(dir.at("target").c_str(), dir.at("link").c_str()), 0);
    EXPECT_TRUE(ksutil::closeOwnFolder(dir.at("link")));
    EXPECT_EQ(modeOf("target"), 02700u);
    dir.write("file", "x");
    // A plain file and a missing path both give false.
    EXPECT_FALSE(ksutil::closeOwnFolder(dir.at("file")));
    EXPECT_FALSE(ksutil::closeOwnFolder(dir.at("missing")));
}

TEST(UtilFiles, EnsureDirFromManyThreadsAtOnce) {
    // Threads racing to create the same tree all succeed.
    kstest::TempDir dir;
    std::string deep = dir.at("x/y/z/w/v");
    std::vector<std::thread> threads;
    // int rather than vector<bool>, whose packed bits would make writes from different threads to
    // neighbouring entries collide.
    std::vector<int> results(8, 0);
    for (int i = 0; i < 8; ++i) {
        // Each thread must treat a level another thread made first as success; i is copied so each
        // writes its own entry.
        threads.emplace_back([&, i] { results[i] = ksutil::ensureDir(deep) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 1);
    EXPECT_TRUE(ksutil::dirExists(deep));
}

// ---------------------------------------------------------------- encodings

TEST(UtilEncodings, RandomToken) {
    // n random bytes give 2n hex characters, so 0 gives "" and 1 gives two characters.
    EXPECT_EQ(ksutil::randomToken(0), "");
    EXPECT_EQ(ksutil::randomToken(1).size(), 2u);
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string t = ksutil::randomToken(24);
        ASSERT_EQ(t.size(), 48u);
        // Lowercase hex digits only.
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    // Fifty 24-byte tokens, all distinct.
    EXPECT_EQ(seen.size(), 50u);
    // Large requests are filled whole.
    std::string big = ksutil::randomToken(100000);
    EXPECT_EQ(big.size(), 200000u);
}

TEST(UtilEncodings, Sha1KnownVectors) {
    struct Case {
        std::string data, digest;
    };
    // The one-million-byte case runs the hash over many blocks, not just one.
    for (const Case& c : std::vector<Case>{
             {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
             {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
             {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
             {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
             {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
         }) {
        SCOPED_TRACE(c.digest);
        unsigned char out[20];
        ksutil::sha1(c.data, out);
        EXPECT_EQ(hex(out, 20), c.digest);
    }
}

TEST(UtilEncodings, WebSocketAcceptSample) {
    // The handshake sample: key "dGhlIHNhbXBsZSBub25jZQ==".
    unsigned char digest[20];
    // The key joined with the fixed string is hashed, and the 20-byte digest is then encoded.
    ksutil::sha1(std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", digest);
    EXPECT_EQ(ksutil::base64Encode(digest, 20), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(UtilEncodings, Base64Encode) {
    struct Case {
        std::string in, out;
    };
    // One leftover byte gives two characters and "==", two give three and "=", three give four and
    // no padding; "+/+/" shows that values 62 and 63 are '+' and '/'.
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"f", "Zg=="},
             {"fo", "Zm8="},
             {"foo", "Zm9v"},
             {"foob", "Zm9vYg=="},
             {"fooba", "Zm9vYmE="},
             {"foobar", "Zm9vYmFy"},
             {"\xFB\xFF\xBF", "+/+/"},
             {std::string("\0\0\0", 3), "AAAA"},
         }) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(ksutil::base64Encode(c.in.data(), c.in.size()), c.out);
        EXPECT_EQ(bytes(ksutil::base64Decode(c.out)), c.in);
    }
    // Every byte value survives the round trip; no line breaks in long output.
    std::string all;
    // 1024 bytes, each value four times, encode to 1368 characters ((1024 + 2) / 3 * 4), all on
    // one line.
    for (int i = 0; i < 256 * 4; ++i) all += static_cast<char>(i & 0xFF);
    std::string enc = ksutil::base64Encode(all.data(), all.size());
    EXPECT_EQ(enc.find('\n'), std::string::npos);
    EXPECT_EQ(bytes(ksutil::base64Decode(enc)), all);
}

TEST(UtilEncodings, Base64DecodeRules) {
    struct Case {
        std::string in, out;
    };
    // Padding may be left out; a single leftover character makes no byte; space, tab, CR and LF
    // are skipped; decoding stops at the first '='. Any other character outside the alphabet ('-',
    // '_', vertical tab, NUL, a high byte) empties the whole result, and so does a leading '='.
    for (const Case& c : std::vector<Case>{
             {"YWJj", "abc"},
             {"YQ==", "a"},
             {"YQ", "a"},
             {"YWI", "ab"},
             {"Y", ""},
             {"", ""},
             {"YW Jj", "abc"},
             {"YW\r\nJj\t", "abc"},
             {"YQ==garbage", "a"},
             {"YQ=-", "a"},  // nothing after '=' is looked at
             {"=YWJj", ""},
             {"YW-j", ""},
             {"YW_j", ""},
             {"YWJj\xC3\xA9", ""},
             {"YW\vJj", ""},
             {std::string("YW\0Jj", 5), ""},
             {"YWJjZA", "abcd"},
         }) {
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(bytes(ksutil::base64Decode(c.in)), c.out);
    }
}

TEST(UtilEncodings, ToUtf8Lenient) {
    struct Case {
        std::string name, in, out;
    };
    // Valid UTF-8 comes back unchanged; otherwise every byte is converted on its own as
    // Windows-1252, even the valid pieces, as the "one bad byte converts all" case shows. The five
    // bytes with no character there become the code point of the same number.
    for (const Case& c : std::vector<Case>{
             {"empty", "", ""},
             {"ascii", "plain text\n", "plain text\n"},
             {"latin-1 text", "caf\xE9", "caf\xC3\xA9"},
             {"euro", "\x80", "\xE2\x82\xAC"},
             {"undefined 0x81", "\x81", "\xC2\x81"},
             {"undefined 0x8D 0x8F 0x90 0x9D", "\x8D\x8F\x90\x9D", "\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
             {"ellipsis", "\x85", "\xE2\x80\xA6"},
             {"S caron", "\x8A", "\xC5\xA0"},
             {"quotes", "\x93\x94", "\xE2\x80\x9C\xE2\x80\x9D"},
             {"trade mark", "\x99", "\xE2\x84\xA2"},
             {"Y diaeresis", "\x9F", "\xC5\xB8"},
             {"florin", "\x83", "\xC6\x92"},
             {"no-break space", "\xA0", "\xC2\xA0"},
             {"y diaeresis", "\xFF", "\xC3\xBF"},
             {"valid two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
             {"valid four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
             // Not UTF-8 by the Unicode standard: converted byte by byte.
             {"overlong form", "\xC0\x80", "\xC3\x80\xE2\x82\xAC"},
             {"encoded surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
             {"above U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},
             {"F5 lead", "\xF5\x80\x80\x80", "\xC3\xB5\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
             {"truncated at end", "a\xC3", "a\xC3\x83"},
             {"stray continuation", "\xA9x", "\xC2\xA9x"},
             {"F8 lead", "\xF8\x88\x80\x80\x80", "\xC3\xB8\xCB\x86\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
             {"one bad byte converts all", "\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
             {"nul kept", std::string("a\0\x80", 3), std::string("a\0\xE2\x82\xAC", 5)},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ksutil::toUtf8Lenient(c.in), c.out);
    }
}

TEST(UtilEncodings, ToUtf8LenientOutputIsAlwaysValidUtf8) {
    // Every single byte from 0x80 converts to one valid two- or three-byte
    // character; A0..FF map to the code point of the same number.
    for (int b = 0x80; b <= 0xFF; ++b) {
        SCOPED_TRACE(b);
        std::string out = ksutil::toUtf8Lenient(std::string(1, static_cast<char>(b)));
        ASSERT_TRUE(out.size() == 2 || out.size() == 3);
        // Output fed back comes out unchanged, which holds only if it is valid UTF-8.
        EXPECT_EQ(ksutil::toUtf8Lenient(out), out);  // already valid: unchanged
        if (b >= 0xA0) {
            // The five payload bits of the first byte shifted by six, joined with the six of the
            // second: 0xE9 gives C3 A9, and (0x03 << 6) | 0x29 is 0xE9.
            unsigned cp = ((static_cast<unsigned char>(out[0]) & 0x1F) << 6) | (static_cast<unsigned char>(out[1]) & 0x3F);
            EXPECT_EQ(cp, static_cast<unsigned>(b));
        }
    }
}

// The reverse gives back every byte string that went through the
// conversion, and refuses text with a character no byte converts to.
TEST(UtilEncodings, Windows1252ReverseIsExact) {
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    // Every byte value, the five bytes with no character mixed with text, and a valid é that
    // becomes two single bytes because of the stray 0xFF.
    for (const std::string& bytes : {every, std::string("caf\xE9 \x81\x8D\x8F\x90\x9D \x80\x9F"),
                                     std::string(100, 'a') + "\xC3\xA9\xFF"}) {
        // converted reports that the byte-by-byte conversion happened rather than the input being
        // kept.
        bool converted = false;
        const std::string text = ksutil::toUtf8Lenient(bytes, &converted);
        EXPECT_TRUE(converted);
        // A sentinel that a successful reverse must overwrite and a failed one must leave as it
        // was.
        std::string back = "untouched";
        ASSERT_TRUE(ksutil::toWindows1252Exact(text, back));
        EXPECT_TRUE(back == bytes);
    }
    struct Case {
        const char* name;
        std::string text;
        bool reversible;
    };
    // Only characters some byte converts to reverse: U+0081 is reversible because undefined bytes
    // keep their own number, while U+0080 and U+0085 are not, because 0x80 and 0x85 give other
    // characters.
    for (const Case& c : std::vector<Case>{
             {"ascii", "plain\n", true},
             {"empty", "", true},
             {"latin-1 letter", "\xC3\xA9", true},
             {"euro sign", "\xE2\x82\xAC", true},
             {"undefined byte's code point U+0081", "\xC2\x81", true},
             {"C1 control U+0080, which 0x80 does not give", "\xC2\x80", false},
             {"C1 control U+0085", "\xC2\x85", false},
             {"Latin Extended-A U+0100", "\xC4\x80", false},
             {"check mark", "\xE2\x9C\x93", false},
             {"emoji", "\xF0\x9F\x98\x80", false},
             {"not UTF-8", "\xE9", false},
         }) {
        SCOPED_TRACE(c.name);
        std::string out = "untouched";
        EXPECT_EQ(ksutil::toWindows1252Exact(c.text, out), c.reversible);
        if (!c.reversible) {
            EXPECT_EQ(out, "untouched");
        }
    }
}

TEST(UtilEncodings, ValidUtf8ReplacesEachInvalidPiece) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in, out;
    };
    // Each invalid byte becomes one U+FFFD, except a well-formed but unfinished sequence, which
    // becomes one for the whole piece: "E2 82" gives one, while the overlong "E0 80 AF" gives
    // three. The block cases put the fault before, at and after the 32-byte and 64-byte marks.
    const std::vector<Case> cases = {
        {"ascii", "plain text", "plain text"},
        {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + R + "z"},
        {"bytes that never start a character", "\xC0\xC1\xF5\xFF", R + R + R + R},
        {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"truncated sequence then ascii", "\xE2\x82z", R + "z"},
        {"truncated at the end", "ok\xF0\x9F\x98", "ok" + R},
        {"truncated two of three at the end", "ok\xE2\x82", "ok" + R},
        {"truncated four-byte before ascii", "\xF0\x9F\x98z", R + "z"},
        {"invalid leads", "\xFF\xFE", R + R},
        {"overlong two bytes", "\xC0\xAF", R + R},
        {"control bytes kept", std::string("\x01\x7F", 2), std::string("\x01\x7F", 2)},
        {"json kept", "{\"a\":1}", "{\"a\":1}"},
        // Long ASCII runs are stepped over in blocks: faults right at and
        // after a block's edge.
        {"stray after a block", std::string(32, 'a') + "\xFF", std::string(32, 'a') + R},
        {"stray at a block's last byte", std::string(31, 'a') + "\xFF" + std::string(40, 'b'),
         std::string(31, 'a') + R + std::string(40, 'b')},
        {"valid after two blocks", std::string(64, 'x') + "\xC3\xA9" + std::string(33, 'y'),
         std::string(64, 'x') + "\xC3\xA9" + std::string(33, 'y')},
        {"cut after two blocks", std::string(64, 'x') + "\xE2\x82", std::string(64, 'x') + R},
        {"surrogate between blocks", std::string(40, 'x') + "\xED\xBF\xBF" + std::string(40, 'y'),
         std::string(40, 'x') + R + R + R + std::string(40, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ksutil::validUtf8(c.in), c.out);
        // The strict test agrees: only text that needs no repair is valid.
        EXPECT_EQ(ksutil::isValidUtf8(c.in), c.in == c.out);
    }
}

TEST(UtilEncodings, Utf8StreamKeepsACharacterSplitAcrossPieces) {
    // Eight bytes, so the cut goes at each position from 0 to 8, splitting the four-byte and
    // two-byte characters in every possible place.
    const std::string text = "a\xF0\x9F\x98\x80" "b\xC3\xA9";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        ksutil::Utf8Stream stream;
        std::string out;
        stream.feed(text.data(), cut, out);
        stream.feed(text.data() + cut, text.size() - cut, out);
        stream.finish(out);
        EXPECT_EQ(out, text);
    }
    ksutil::Utf8Stream stream;
    std::string out;
    // The unfinished "E2 82" is held back and only "x" comes out.
    stream.feed("x\xE2\x82", 3, out);
    EXPECT_EQ(out, "x");
    out.clear();
    // "y" cannot continue the held bytes, so they come out as one U+FFFD before it.
    stream.feed("y", 1, out);
    EXPECT_EQ(out, "\xEF\xBF\xBDy");  // the held bytes did not complete
    out.clear();
    stream.feed("\xC3", 1, out);
    EXPECT_EQ(out, "");
    // finish turns a lone held lead byte into one U+FFFD.
    stream.finish(out);
    EXPECT_EQ(out, "\xEF\xBF\xBD");
}

// ---- Utf8Stream --------------------------------------------------------

namespace {

// The cleaned text of `bytes` fed in pieces cut at the given points, with the
// pieces checked on the way: each must be valid UTF-8 on its own.
std::string feedInPieces(const std::string& bytes, const std::vector<size_t>& cuts) {
    // Cuts must be ascending; the string's own length is appended so the last piece is fed too.
    ksutil::Utf8Stream stream;
    std::string all;
    size_t from = 0;
    std::vector<size_t> points = cuts;
    points.push_back(bytes.size());
    for (size_t to : points) {
        std::string piece;
        stream.feed(bytes.data() + from, to - from, piece);
        EXPECT_TRUE(ksutil::isValidUtf8(piece)) << "piece ending at " << to;
        // At most three bytes are held: the longest unfinished start of a four-byte character.
        EXPECT_LE(stream.pending(), 3u);
        all += piece;
        from = to;
    }
    std::string tail;
    // What finish emits for held bytes is added last.
    stream.finish(tail);
    return all + tail;
}

}  // namespace

TEST(UtilUtf8Stream, InvalidSequencesBecomeReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"ascii", "plain \x1b]633;A\x07 text", "plain \x1b]633;A\x07 text"},
        {"valid mix", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80z", "a" + R + "z"},
        {"bytes never valid", "\xC0\xC1\xF5\xFF", R + R + R + R},
        {"truncated three-byte before ascii", "\xE2\x82z", R + "z"},
        {"overlong E0", "\xE0\x80\x80", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"lead after lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
        {"cut at the very end", "ok\xF0\x9F\x98", "ok" + R},
        {"binary", std::string("\x00\x01\xFE\xFF", 4), std::string("\x00\x01", 2) + R + R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feedInPieces(c.in, {}), c.out);
        // Every single cut point gives the same text.
        for (size_t cut = 0; cut <= c.in.size(); ++cut) EXPECT_EQ(feedInPieces(c.in, {cut}), c.out) << cut;
        // And so does a byte at a time.
        std::vector<size_t> each;
        // Cuts at 1 up to size - 1 make every piece exactly one byte long.
        for (size_t i = 1; i < c.in.size(); ++i) each.push_back(i);
        EXPECT_EQ(feedInPieces(c.in, each), c.out);
    }
}

// pending counts the held bytes: two after "E2 82", none once the character is completed, so
// finish then adds nothing.
TEST(UtilUtf8Stream, HoldsBackOnlyAnUnfinishedCharacter) {
    ksutil::Utf8Stream stream;
    std::string out;
    stream.feed("A\xE2\x82", 3, out);  // the first two bytes of U+20AC
    EXPECT_EQ(out, "A");
    EXPECT_EQ(stream.pending(), 2u);
    out.clear();
    stream.feed("\xAC" "B", 2, out);
    EXPECT_EQ(out, "\xE2\x82\xAC" "B");
    EXPECT_EQ(stream.pending(), 0u);
    out.clear();
    stream.finish(out);
    EXPECT_EQ(out, "");
}

// A save's temporary lies beside its target, is recognised as one with its
// writer's id, stays within NAME_MAX however long the target's name, and is
// never the same twice.
TEST(UtilSaveTemps, PathsAreRecognisedAndFit) {
    // The expected prefix is the target's folder with its slash, or nothing for a bare name; the
    // 300-byte name checks the shortening.
    const struct {
        std::string target, folder;
    } cases[] = {
        {"/a/b.txt", "/a/"},
        {"/top", "/"},
        {"bare.txt", ""},
        {"/a/.bashrc", "/a/"},
        {"/a/" + std::string(300, 'n'), "/a/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 40));
        const std::string temp = ksutil::saveTempPath(c.target);
        // The temporary must begin with exactly the target's folder.
        ASSERT_EQ(temp.compare(0, c.folder.size(), c.folder), 0) << temp;
        const std::string name = temp.substr(c.folder.size());
        EXPECT_EQ(name.find('/'), std::string::npos);
        // 255 is the NAME_MAX the check relies on.
        EXPECT_LE(name.size(), 255u);
        long pid = 0;
        EXPECT_TRUE(ksutil::isSaveTempName(name, &pid)) << name;
        // The id read back from the name is this process's own.
        EXPECT_EQ(pid, static_cast<long>(::getpid()));
        // A second call for the same target must give a different name.
        EXPECT_NE(ksutil::saveTempPath(c.target), temp);
    }
}
