// Text search and replace in files, on real temporary folder trees.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fixture.h"
#include "eventually.h"
#include "thread_count.h"
#include "search.h"
#include "util.h"
#include "workspace.h"

namespace {

// Builds a Workspace whose config lists one root per pair, name first and folder second, in the
// order given. Nothing here checks that the folder exists, and ExtensionFilterAndMissingRoot
// relies on that to list a root that is gone.
ksws::Workspace makeWorkspace(const std::vector<std::pair<std::string, std::string>>& roots) {
    ksws::Workspace ws;
    for (const auto& r : roots) {
        ksindex::Root root;
        root.name = r.first;
        root.path = r.second;
        ws.config.roots.push_back(root);
    }
    return ws;
}

// The flags are positional: regex, then case sensitivity, then whole word. So opts() is a literal,
// case-insensitive search that also matches inside words, and opts(true) is the same search as a
// regular expression.
ksmatch::Options opts(bool regex = false, bool caseSensitive = false, bool wholeWord = false) {
    ksmatch::Options o;
    o.regex = regex;
    o.caseSensitive = caseSensitive;
    o.wholeWord = wholeWord;
    return o;
}

// Keeps one entry per hit in the order the search returned them. A file with two hits therefore
// appears twice, and comparing against a vector checks both order and hit counts.
std::vector<std::string> paths(const std::vector<ksws::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.path);
    return out;
}

// Searches one file made of `content` and returns its hits.
std::vector<ksws::SearchHit> searchOne(const std::string& content, const std::string& query,
                                       const ksmatch::Options& o, int cap = 500) {
    kstest::TempDir dir;
    std::string abs = dir.write("f.txt", content);
    std::string error;
    // The absolute path is what gets read, while "proj/f.txt" is the workspace path each hit
    // reports. That is why every SearchHits case expects that path.
    auto hits = ksws::Workspace::searchFileList({{abs, "proj/f.txt"}}, query, o, cap, error);
    // Every caller of searchOne expects an empty error, including the cap and long-line cases.
    EXPECT_EQ(error, "");
    return hits;
}

}  // namespace

// ---------------------------------------------------------------------------
// File selection

TEST(SearchSelection, SearchableTable) {
    // One row per file. The fields are the file name, its size in bytes, an extension filter
    // (empty means no filter) and whether the file should be searched.
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<std::string> exts;
        bool expected;
    };
    // 16777216 is 16 × 1024 × 1024 bytes. A file of exactly this size passes, and one byte more
    // fails.
    const std::uint64_t limit = 16777216;
    // Names with no extension, dotfiles and unknown extensions count as text by default, but svg
    // and png do not. A filter matches extensions in any letter case ("a.JS" against "js"). Once a
    // filter is given, a name without an extension fails, and an explicit "svg" admits logo.svg.
    const std::vector<Case> cases = {
        {"a.txt", limit, {}, true},
        {"a.txt", limit + 1, {}, false},
        {"Makefile", 10, {}, true},
        {".bashrc", 10, {}, true},
        {".gitignore", 10, {}, true},
        {"logo.svg", 10, {}, false},
        {"photo.png", 10, {}, false},
        {"main.cpp", 10, {}, true},
        {"x.unknownext", 10, {}, true},
        {"a.ts", 10, {"ts", "js"}, true},
        {"a.JS", 10, {"ts", "js"}, true},
        {"a.cpp", 10, {"ts", "js"}, false},
        {"Makefile", 10, {"ts"}, false},
        {"logo.svg", 10, {"svg"}, true},
    };
    for (const auto& c : cases) {
        // Labels each failure with the row, since all rows share one EXPECT.
        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
        EXPECT_EQ(ksws::Workspace::searchable(c.name, c.size, c.exts), c.expected);
    }
}

TEST(SearchSelection, NormaliseExtensions) {
    // Each entry is trimmed of spaces, tabs, CR and LF, loses every leading dot ("..md" becomes
    // "md") and is lowercased. Entries left empty ("" and " . ") are dropped, while duplicates
    // ("ts" twice) and input order are kept.
    EXPECT_EQ(ksws::Workspace::normaliseExtensions({".TS", " Js ", "..md", "", " . ", "\tTXT\r\n", "ts"}),
              (std::vector<std::string>{"ts", "js", "md", "txt", "ts"}));
    EXPECT_TRUE(ksws::Workspace::normaliseExtensions({}).empty());
}

TEST(SearchSelection, WorkerCountTable) {
    struct Case {
        std::size_t files;
        unsigned hardware;
        unsigned expected;
    };
    // The rows are (files, hardware threads, workers). The result is at least 1 even for no files
    // and never exceeds the file count ({3,8,3}, {5,64,5}). A reported hardware count of 0 or 1
    // still gives 2 workers for a long list, and the count tops out at 8 ({100,64,8}).
    const std::vector<Case> cases = {
        {0, 8, 1}, {1, 8, 1}, {3, 8, 3}, {100, 0, 2}, {100, 1, 2}, {100, 4, 4}, {100, 8, 8}, {100, 64, 8}, {5, 64, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.hardware) + " threads");
        EXPECT_EQ(ksws::searchWorkerCount(c.files, c.hardware), c.expected);
    }
}

TEST(SearchSelection, WalkSkipsFoldersBinaryAndLinks) {
    kstest::TempDir dir;
    dir.write("proj/src/a.txt", "needle\n");
    // node_modules is skipped at any depth and in any letter case, as the next line shows.
    dir.write("proj/node_modules/m.js", "needle\n");
    dir.write("proj/sub/Node_Modules/m.js", "needle\n");
    // .git is skipped as a folder even though dotfiles such as .bashrc are searched.
    dir.write("proj/.git/config", "needle\n");
    // The skip list ignores case here too: TARGET is dropped.
    dir.write("proj/TARGET/out.txt", "needle\n");
    dir.write("proj/Backups/b.txt", "needle\n");
    dir.write("proj/deep/backups/b.txt", "needle\n");
    // "backupsx" is searched, so skipping needs the whole folder name "backups" in some case, not
    // a prefix.
    dir.write("proj/backupsx/c.txt", "needle\n");
    // svg is excluded by extension even though its content is plain text with a hit.
    dir.write("proj/logo.svg", "<svg>needle</svg>");
    dir.write("proj/Makefile", "needle:\n");
    dir.write("proj/.bashrc", "needle\n");
    // A relative link to a file. Neither this link nor the folder link below appears in the
    // results, so the walk does not follow links of either kind.
    ASSERT_EQ(::symlink("src/a.txt", dir.at("proj/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(dir.at("proj/src").c_str(), dir.at("proj/linkdir").c_str()), 0);
    // NUL as the last of the first 8192 bytes: binary; right after them: text.
    std::string bin(8192, 'a');
    bin[8191] = '\0';
    // The hit sits after the NUL. bin1 has its NUL at index 8191, inside the sniffed range, and is
    // dropped. bin2 has its NUL at index 8192, just past that range, and is searched.
    dir.write("proj/bin1.txt", bin + "needle");
    std::string text(8192, 'a');
    text += '\0';
    dir.write("proj/bin2.txt", text + "needle");
    // The same in files large enough to be sniffed before the rest is read.
    dir.write("proj/bin3.txt", bin + std::string(100000, 'b') + "needle");
    dir.write("proj/bin4.txt", text + std::string(100000, 'b') + "needle");

    auto ws = makeWorkspace({{"proj", dir.at("proj")}});
    std::string error;
    // A default SearchScope carries no extension filter.
    auto hits = ws.searchInFiles("needle", opts(), ksws::SearchScope(), error);
    EXPECT_EQ(error, "");
    // Paths come sorted by byte value: "proj/.bashrc" precedes "proj/Makefile" because '.' sorts
    // before 'M', and "Makefile" precedes "backupsx" because capitals sort before lowercase
    // letters.
    EXPECT_EQ(paths(hits), (std::vector<std::string>{"proj/.bashrc", "proj/Makefile", "proj/backupsx/c.txt",
                                                     "proj/bin2.txt", "proj/bin4.txt", "proj/src/a.txt"}));
    // The list itself is sorted by workspace path and holds no skipped file.
    auto list = ksws::walkSearchableFiles(ws, {});
    // The strict less-than also proves that no workspace path appears twice.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].second, list[i].second);
}

TEST(SearchSelection, NestedRootsGiveEachFileOnce) {
    kstest::TempDir dir;
    dir.write("outer/inner/x.txt", "hit\n");
    dir.write("outer/y.txt", "hit\n");
    // The inner root lies inside the outer one, so a naive walk of both would reach x.txt twice.
    auto ws = makeWorkspace({{"outer", dir.at("outer")}, {"inner", dir.at("outer/inner")}});
    std::string error;
    auto hits = ws.searchInFiles("hit", opts(), ksws::SearchScope(), error);
    // x.txt is reported once, under the outer root's name ("outer/inner/x.txt" and not
    // "inner/x.txt").
    EXPECT_EQ(paths(hits), (std::vector<std::string>{"outer/inner/x.txt", "outer/y.txt"}));
}

TEST(SearchSelection, ExtensionFilterAndMissingRoot) {
    kstest::TempDir dir;
    dir.write("p/a.ts", "hit");
    dir.write("p/b.JS", "hit");
    dir.write("p/c.cpp", "hit");
    dir.write("p/Makefile", "hit");
    // The missing root is listed first, and the search over the second root still returns its
    // hits. The error string is not checked here.
    auto ws = makeWorkspace({{"gone", dir.at("missing")}, {"p", dir.at("p")}});
    ksws::SearchScope scope;
    // Raw filter values are normalised as in NormaliseExtensions, so ".TS" and " Js" become "ts"
    // and "js". c.cpp and Makefile drop out.
    scope.extensions = {".TS", " Js"};
    std::string error;
    auto hits = ws.searchInFiles("hit", opts(), scope, error);
    EXPECT_EQ(paths(hits), (std::vector<std::string>{"p/a.ts", "p/b.JS"}));
}

TEST(SearchSelection, SizeLimitOfSixteenMiB) {
    kstest::TempDir dir;
    // 16 MiB minus the 3 bytes of "hit", so exact.txt is exactly 16777216 bytes, the largest size
    // allowed, and over.txt is one byte more.
    std::string big(16777216 - 3, 'a');
    dir.write("p/exact.txt", "hit" + big);
    dir.write("p/over.txt", "hit" + big + "x");
    auto ws = makeWorkspace({{"p", dir.at("p")}});
    std::string error;
    auto hits = ws.searchInFiles("hit", opts(), ksws::SearchScope(), error);
    EXPECT_EQ(paths(hits), (std::vector<std::string>{"p/exact.txt"}));
    // A list handed in (as from the index) with a file that grew past the
    // limit: it is not read.
    hits = ksws::Workspace::searchFileList({{dir.at("p/over.txt"), "p/over.txt"}}, "hit", opts(), 500, error);
    EXPECT_TRUE(hits.empty());
}

// ---------------------------------------------------------------------------
// Hits

TEST(SearchHits, FieldsOfOneHit) {
    // line and column are 1-based positions in the file. text is the hit's line with leading
    // whitespace and a trailing CR removed, matchColumn is the hit's position within text, and
    // length counts bytes of the hit.
    struct Case {
        const char* name;
        std::string content;
        std::string query;
        bool regex;
        int line, column, matchColumn, length;
        std::string text;
    };
    // Tab row: column 2 counts the tab, and matchColumn 1 is measured after trimming it. CR-only
    // row: the lone CRs do not end lines and stay in text. Windows-1252 row: é is re-encoded to
    // two UTF-8 bytes, so "needle" at byte 5 of the file reports column 7. Multi-line row: 9 + 1 +
    // 2 = 12 bytes, but text shows only the starting line. "^" matches only at the file's start
    // and not after "\n". An empty file still yields one empty hit.
    const std::vector<Case> cases = {
        {"tab before the hit", "x\n\tneedle here\n", "needle", false, 2, 2, 1, 6, "needle here"},
        {"CRLF lines", "a\r\nb\r\n  needle\r\n", "needle", false, 3, 3, 1, 6, "needle"},
        {"CR-only lines are one line", "a\rb\rneedle", "needle", false, 1, 5, 5, 6, "a\rb\rneedle"},
        {"Windows-1252 byte counts as two", std::string("caf\xE9 needle"), "needle", false, 1, 7, 7, 6,
         "caf\xC3\xA9 needle"},
        {"hit across lines", "one\ntwo three\nfour", "two three\nfo", true, 2, 1, 1, 12, "two three"},
        {"caret only at the start", "a\nb", "^", true, 1, 1, 1, 0, "a"},
        {"empty file with a match-all", "", "x*", true, 1, 1, 1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hits = searchOne(c.content, c.query, opts(c.regex));
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].path, "proj/f.txt");
        EXPECT_EQ(hits[0].line, c.line);
        EXPECT_EQ(hits[0].column, c.column);
        EXPECT_EQ(hits[0].matchColumn, c.matchColumn);
        EXPECT_EQ(hits[0].length, c.length);
        EXPECT_EQ(hits[0].text, c.text);
    }
}

TEST(SearchHits, LongLineTextIsCutAt400Bytes) {
    // 10 spaces, 600 'a', "needle" and 394 'b' make a 1010-byte line.
    std::string line = std::string(10, ' ') + std::string(600, 'a') + "needle" + std::string(394, 'b');
    auto hits = searchOne("first\n" + line + "\nlast\n", "needle", opts());
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].line, 2);
    // column 611 = 10 spaces + 600 'a' + 1. matchColumn 601 drops the 10 trimmed spaces.
    EXPECT_EQ(hits[0].column, 611);
    EXPECT_EQ(hits[0].matchColumn, 601);
    // text is the first 400 bytes of the trimmed line, taken from its start rather than around the
    // hit, so here it holds none of "needle".
    EXPECT_EQ(hits[0].text, std::string(400, 'a'));
}

TEST(SearchHits, EmptyMatchesStepForwardUpToTheCap) {
    auto hits = searchOne("ab\nc", "x*", opts(true));
    ASSERT_EQ(hits.size(), 5u);  // before a, b, \n, c and at the end
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].length, 0);
    EXPECT_EQ(hits[4].line, 2);
    EXPECT_EQ(hits[4].column, 2);
    hits = searchOne(std::string(2000, 'a'), "x*", opts(true));
    // 2000 'a' would give 2001 empty hits, and the default cap of 500 stops them.
    EXPECT_EQ(hits.size(), 500u);
}

TEST(SearchHits, CaseAndWholeWord) {
    // The default is case-insensitive: all three spellings match.
    EXPECT_EQ(searchOne("Foo foo FOO", "foo", opts()).size(), 3u);
    EXPECT_EQ(searchOne("Foo foo FOO", "foo", opts(false, true)).size(), 1u);
    // Whole word treats '_' and digits as word characters and '(' , ')' and '-' as boundaries, so
    // only "(foo)" and the "foo" of "foo-bar" count.
    EXPECT_EQ(searchOne("foo_bar foo1 (foo) foo-bar", "foo", opts(false, false, true)).size(), 2u);
}

TEST(SearchHits, CapOverSeveralFilesKeepsFileOrder) {
    kstest::TempDir dir;
    // 300 'x' give 300 one-character hits per file, so two such files overflow the cap of 500.
    std::string three(300, 'x');
    ksws::SearchFileList files;
    // Many small files first so workers race, then the two heavy ones.
    for (int i = 0; i < 20; ++i) {
        std::string name = "b" + std::to_string(100 + i) + ".txt";
        files.push_back({dir.write(name, "x"), "p/" + name});
    }
    // Inserting a2 and then a1 at the front gives the order a1, a2, b100 … b119.
    files.insert(files.begin(), {dir.write("a2.txt", three), "p/a2.txt"});
    files.insert(files.begin(), {dir.write("a1.txt", three), "p/a1.txt"});
    // Five runs give the small files several chances to finish before the heavy ones.
    for (int run = 0; run < 5; ++run) {
        std::string error;
        auto hits = ksws::Workspace::searchFileList(files, "x", opts(), 500, error);
        // The cap is filled by 300 hits from a1 and the first 200 from a2, and none from the b
        // files. Results follow list order even when later files finish first.
        ASSERT_EQ(hits.size(), 500u);
        for (int i = 0; i < 300; ++i) ASSERT_EQ(hits[i].path, "p/a1.txt");
        for (int i = 300; i < 500; ++i) ASSERT_EQ(hits[i].path, "p/a2.txt");
        // Hit 299 is a1's last 'x', at column 300. Hit 499 is a2's 200th, at column 200.
        EXPECT_EQ(hits[299].column, 300);
        EXPECT_EQ(hits[499].column, 200);
    }
    // One file with 600 hits gives its first 500; a cap below 1 means 400.
    std::string error;
    auto hits = ksws::Workspace::searchFileList({{dir.write("six.txt", std::string(600, 'x')), "p/six.txt"}}, "x", opts(),
                                     500, error);
    ASSERT_EQ(hits.size(), 500u);
    // The 500th hit of the 600 is at column 500, so a single file is also cut in order.
    EXPECT_EQ(hits.back().column, 500);
    hits = ksws::Workspace::searchFileList({{dir.at("six.txt"), "p/six.txt"}}, "x", opts(), 0, error);
    EXPECT_EQ(hits.size(), 400u);
}

TEST(SearchErrors, PatternErrors) {
    kstest::TempDir dir;
    ksws::SearchFileList files = {{dir.write("a.txt", "abc"), "p/a.txt"}};
    std::string error;
    // An empty query returns no hits and sets the error rather than matching everywhere.
    EXPECT_TRUE(ksws::Workspace::searchFileList(files, "", opts(), 500, error).empty());
    EXPECT_EQ(error, "nothing to search for");
    EXPECT_TRUE(ksws::Workspace::searchFileList(files, "(", opts(true), 500, error).empty());
    // rfind at position 0 checks that the error starts with the prefix, whatever the engine
    // appends.
    EXPECT_EQ(error.rfind("invalid pattern: ", 0), 0u) << error;
    // The same text is fine as a literal.
    EXPECT_TRUE(ksws::Workspace::searchFileList(files, "(", opts(false), 500, error).empty());
    EXPECT_EQ(error, "");
}

TEST(SearchErrors, CatastrophicPatternEndsWithAnError) {
    kstest::TempDir dir;
    ksws::SearchFileList files;
    for (int i = 0; i < 4; ++i) {
        std::string name = "f" + std::to_string(i) + ".txt";
        // Forty 'a' then '!' make "$" fail at every start, so "(a+)+" backtracks through ever more
        // ways of splitting the run.
        files.push_back({dir.write(name, std::string(40, 'a') + "!"), "p/" + name});
    }
    std::string error;
    // The look-ahead keeps it on the backtracking engine, whose limits apply.
    auto hits = ksws::Workspace::searchFileList(files, "(?=a)(a+)+$", opts(true), 500, error);
    // No file produced a hit, so the reply is empty and the error carries the engine's too-complex
    // prefix.
    EXPECT_TRUE(hits.empty());
    EXPECT_EQ(error.rfind(ksmatch::kTooComplexPrefix, 0), 0u) << error;
}

TEST(SearchErrors, LongLineRegexDoesNotCrash) {
    std::string line(2 * 1024 * 1024, 'z');
    // A 2 MiB line with a cap of 5 hits.
    auto hits = searchOne(line + "\nend", ".*", opts(true), 5);
    ASSERT_GE(hits.size(), 1u);
    // ".*" takes the whole 2097152-byte line as one hit, while text is still cut to 400 bytes.
    // ASSERT_GE allows for the hits that follow it.
    EXPECT_EQ(hits[0].length, static_cast<int>(line.size()));
    EXPECT_EQ(hits[0].text.size(), 400u);
}

TEST(SearchErrors, GivingUpOnOneFileKeepsTheOtherHits) {
    // A back-reference keeps the pattern on the backtracking engine, where a
    // long run of "a" exceeds its work limits.
    const std::string pattern = "(a+)+\\1b";
    kstest::TempDir dir;
    ksws::SearchFileList files = {
        {dir.write("a.txt", "aab\n" + std::string(30000, 'a') + "\nb\n"), "p/a.txt"},
        {dir.write("b.txt", "x aab y\n"), "p/b.txt"},
    };
    std::string error;
    auto hits = ksws::Workspace::searchFileList(files, pattern, opts(true), 500, error);
    // A hit was found, so giving up on part of a.txt is not reported as an error.
    EXPECT_EQ(error, "");
    // The file keeps the hit found before the engine gave up; the next file
    // is searched all the same.
    ASSERT_EQ(paths(hits), (std::vector<std::string>{"p/a.txt", "p/b.txt"}));
    EXPECT_EQ(hits[0].line, 1);
    // In "x aab y" the match starts at column 3.
    EXPECT_EQ(hits[1].column, 3);

    // No hit anywhere: the engine's message tells why.
    files = {{dir.write("c.txt", std::string(30000, 'a') + "\nc"), "p/c.txt"}, {dir.at("b.txt"), "p/b.txt"}};
    hits = ksws::Workspace::searchFileList(files, "(a+)+\\1c", opts(true), 500, error);
    EXPECT_TRUE(hits.empty());
    EXPECT_EQ(error.rfind(ksmatch::kTooComplexPrefix, 0), 0u) << error;
}

TEST(SearchText, Utf8CheckAroundWordBoundaries) {
    // Bad or multi-byte sequences at every place the word-at-a-time scan
    // may meet them.
    for (std::size_t len : {0u, 1u, 31u, 32u, 33u, 64u, 100u}) {
        // Every position is tried for the first 40 bytes, then every 17th, to keep the run short.
        for (std::size_t at = 0; at < len; at += (at < 40 ? 1 : 17)) {
            SCOPED_TRACE(std::to_string(len) + " bytes, odd byte at " + std::to_string(at));
            std::string s(len, 'a');
            s[at] = static_cast<char>(0xE9);  // Windows-1252 é: not UTF-8
            EXPECT_FALSE(ksutil::isValidUtf8(s));
            // Swapping the one byte for its two-byte UTF-8 form makes the string valid again.
            std::string u = s.substr(0, at) + "\xC3\xA9" + s.substr(at + 1);  // é in UTF-8
            EXPECT_TRUE(ksutil::isValidUtf8(u));
            // Cutting right after the lead byte 0xC3 leaves an incomplete sequence, which must be
            // rejected.
            EXPECT_FALSE(ksutil::isValidUtf8(u.substr(0, at + 1)));  // cut inside the character
        }
        // Pure ASCII of every length is valid, including the empty string where the inner loop
        // never runs.
        EXPECT_TRUE(ksutil::isValidUtf8(std::string(len, 'a')));
    }
}

TEST(SearchHits, FilesOfEverySizeAreReadWholeOneAfterAnother) {
    // One worker buffer serves files that grow and shrink from one to the
    // next, across the sniff length and the large-buffer limit.
    kstest::TempDir dir;
    ksws::SearchFileList files;
    // The sizes mix large and small files back to back, including 0 and 1 byte and the values on
    // each side of 8192 and 65536.
    const std::size_t sizes[] = {3u << 20, 0, 8191, 8192, 8193, 65536, 65537, 1, (1u << 20) + 5, 100, 200000};
    int n = 0;
    for (std::size_t size : sizes) {
        // The names run fa, fb, …, but searchFileList keeps the given order, so hits line up with
        // sizes[i].
        std::string name = "f" + std::string(1, static_cast<char>('a' + n++)) + ".txt";
        std::string body(size, 'z');
        // A newline replaces every byte at an index of the form 4096k + 4095, so each 4096-byte
        // block is one line and the size is unchanged.
        for (std::size_t i = 4095; i < size; i += 4096) body[i] = '\n';
        body += "needle";
        files.push_back({dir.write(name, body), "p/" + name});
    }
    std::string error;
    // Three rounds make each worker reuse a buffer that last held a file of a different size.
    for (int round = 0; round < 3; ++round) {
        auto hits = ksws::Workspace::searchFileList(files, "needle", opts(), 500, error);
        ASSERT_EQ(hits.size(), files.size());
        for (std::size_t i = 0; i < hits.size(); ++i) {
            SCOPED_TRACE(files[i].second);
            EXPECT_EQ(hits[i].path, files[i].second);
            EXPECT_EQ(hits[i].line, 1 + static_cast<int>(sizes[i] / 4096));
            EXPECT_EQ(hits[i].column, 1 + static_cast<int>(sizes[i] % 4096));
        }
    }
}

TEST(SearchPool, RepeatedAndConcurrentSearchesShareTheSameThreads) {
    kstest::TempDir dir;
    ksws::SearchFileList files;
    for (int i = 0; i < 40; ++i) {
        std::string name = "f" + std::to_string(100 + i) + ".txt";
        // File i holds "word" followed by i % 4, so each of word0 to word3 is in ten files.
        files.push_back({dir.write(name, "word" + std::to_string(i % 4) + "\n"), "p/" + name});
    }
    std::string error;
    // The first search lets the pool start its threads before the baseline count is taken.
    ASSERT_EQ(ksws::Workspace::searchFileList(files, "word", opts(), 500, error).size(), 40u);
    // The pool may still start threads up to its limit, and no more.
    const std::size_t limit = ksws::searchWorkerCount(1000, std::thread::hardware_concurrency()) - 1;
    // The baseline plus the threads the pool may still add is the most the process may reach.
    const int most = kstest::threadCount() + static_cast<int>(limit - ksws::searchPoolThreads());
    for (int i = 0; i < 20; ++i) ksws::Workspace::searchFileList(files, "word1", opts(), 500, error);
    EXPECT_LE(kstest::threadCount(), most);

    // Searches from several threads at once each get their own hits.
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&, c] {
            std::string err;
            for (int r = 0; r < 10; ++r) {
                auto hits = ksws::Workspace::searchFileList(files, "word" + std::to_string(c), opts(), 500, err);
                // word<c> is in files c, c+4, …, c+36, so each caller expects ten hits, and hit k
                // must come from files[c + 4k].
                if (hits.size() != 10u || !err.empty()) ++wrong;
                for (std::size_t k = 0; k < hits.size(); ++k)
                    if (hits[k].path != files[c + 4 * k].second) ++wrong;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // A joined thread can stay listed for a moment after join returns.
    EXPECT_TRUE(kstest::eventually([&] { return kstest::threadCount() <= most; }))
        << kstest::threadCount() << " threads, at most " << most;
    EXPECT_LE(ksws::searchPoolThreads(), limit);
}

// ---------------------------------------------------------------------------
// Replace

TEST(Replace, ReplaceAllInTable) {
    struct Case {
        const char* pattern;
        bool regex;
        const char* replacement;
        std::string text;
        std::string expected;
        int count;
    };
    // Literal mode writes "$&" as is, and regex mode expands "$1" and "$2". Matches never overlap
    // ("aa" in "aaa" replaces once), and an empty match sits between each pair of characters and
    // at both ends. "^" and "$" match only at the text's start and end, not around "\n". With no
    // hit, out is not compared.
    const std::vector<Case> cases = {
        {"a", false, "$&", "aaa", "$&$&$&", 3},
        {"(\\w+)=(\\w+)", true, "$2=$1", "key=value", "value=key", 1},
        {"x*", true, "-", "ab", "-a-b-", 3},
        {"a", true, "b", "aaa", "bbb", 3},
        {"aa", true, "b", "aaa", "ba", 1},
        {"z", false, "y", "abc", "", 0},
        // Empty hits never split a multi-byte character.
        {"x*", true, "-", "\xC3\xA9\xE2\x82\xAC", "-\xC3\xA9-\xE2\x82\xAC-", 3},
        {"^", true, "> ", "a\nb", "> a\nb", 1},
        {"$", true, ";", "a\nb", "a\nb;", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        ksmatch::Matcher m;
        std::string error;
        // Every row compiles case-sensitive.
        ASSERT_TRUE(m.compile(c.pattern, opts(c.regex, true), error)) << error;
        std::string out;
        // Starting at -1 shows that replaceAllIn set the count, including to 0.
        int count = -1;
        ASSERT_TRUE(ksws::replaceAllIn(m, c.text, c.replacement, out, count, error)) << error;
        EXPECT_EQ(count, c.count);
        if (c.count > 0) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

TEST(Replace, MixOfFiles) {
    kstest::TempDir dir;
    dir.write("p/a.txt", "key=value\nother=thing\n");
    dir.write("p/b.txt", "no hits here\n");
    dir.write("p/latin1.txt", std::string("caf\xE9 key=value\n"));
    // A non-UTF-8 file without a hit is neither failed nor changed; only one that would be
    // rewritten is refused.
    dir.write("p/latin1-nohit.txt", std::string("caf\xE9\n"));
    dir.write("p/c.txt", "x=y");
    dir.mkdir("p/folder");
    // A file beside the root that "p/../outside.txt" reaches.
    dir.write("outside.txt", "k=v");
    ::chmod(dir.at("p/c.txt").c_str(), 0751);
    struct stat before;
    // The timestamps and inode of a file without a hit are recorded so the test can show it was
    // not rewritten.
    ASSERT_EQ(::stat(dir.at("p/b.txt").c_str(), &before), 0);
    auto ws = makeWorkspace({{"p", dir.at("p")}});

    ksws::ReplaceReport report;
    std::string error;
    std::vector<std::string> rewritten;
    ASSERT_TRUE(ksws::replaceInFiles(ws, "(\\w+)=(\\w+)", "$2=$1", opts(true),
                                     {"p/a.txt", "p/b.txt", "p/latin1.txt", "p/latin1-nohit.txt", "p/missing.txt",
                                      "p/../outside.txt", "p/folder", "", "p/c.txt"},
                                     report, error, [&](const std::string& abs) { rewritten.push_back(abs); }))
        << error;
    EXPECT_EQ(report.files, 2);
    // 3 = two swaps in a.txt and one in c.txt, over 2 files.
    EXPECT_EQ(report.replacements, 3);
    // failed keeps request order, and reasons runs in step with it. The empty path is reported as
    // outside the workspace.
    EXPECT_EQ(report.failed, (std::vector<std::string>{"p/latin1.txt", "p/missing.txt", "p/../outside.txt",
                                                       "p/folder", ""}));
    EXPECT_EQ(report.reasons,
              (std::vector<std::string>{"the file is not valid UTF-8; rewriting it would change its encoding",
                                        "file not found", "path is outside the workspace",
                                        "could not read the file: it is a folder",
                                        "path is outside the workspace"}));
    EXPECT_EQ(report.changed, (std::vector<std::string>{"p/a.txt", "p/c.txt"}));
    EXPECT_EQ(rewritten, (std::vector<std::string>{dir.at("p/a.txt"), dir.at("p/c.txt")}));
    EXPECT_EQ(dir.read("p/a.txt"), "value=key\nthing=other\n");
    EXPECT_EQ(dir.read("p/c.txt"), "y=x");
    // Not valid UTF-8: never rewritten (it would be re-encoded whole).
    EXPECT_EQ(dir.read("p/latin1.txt"), std::string("caf\xE9 key=value\n"));
    EXPECT_EQ(dir.read("outside.txt"), "k=v");
    struct stat after;
    ASSERT_EQ(::stat(dir.at("p/b.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The same mtime and inode show that b.txt, which has no hit, was left alone.
    EXPECT_EQ(after.st_ino, before.st_ino);
    struct stat mode;
    ASSERT_EQ(::stat(dir.at("p/c.txt").c_str(), &mode), 0);
    // The 07777 mask compares the permission and special bits, which survive the rewrite.
    EXPECT_EQ(mode.st_mode & 07777, 0751u);
}

TEST(Replace, PathTwiceIsReplacedOnce) {
    kstest::TempDir dir;
    dir.write("p/a.txt", "a");
    auto ws = makeWorkspace({{"p", dir.at("p")}});
    ksws::ReplaceReport report;
    std::string error;
    // Three spellings of one file. A second rewrite would have given "aaaa", and "aa" shows it ran
    // once.
    ASSERT_TRUE(ksws::replaceInFiles(ws, "a", "aa", opts(), {"p/a.txt", "p/./a.txt", "p/a.txt"}, report, error));
    EXPECT_EQ(dir.read("p/a.txt"), "aa");
    EXPECT_EQ(report.files, 1);
    EXPECT_EQ(report.replacements, 1);
    // The file is named once, under the first spelling given.
    EXPECT_EQ(report.changed, (std::vector<std::string>{"p/a.txt"}));
}

TEST(Replace, BadPatternTouchesNothing) {
    kstest::TempDir dir;
    dir.write("p/a.txt", "((");
    auto ws = makeWorkspace({{"p", dir.at("p")}});
    ksws::ReplaceReport report;
    std::string error;
    // Refused before any file is read, with the same message as searchFileList.
    EXPECT_FALSE(ksws::replaceInFiles(ws, "", "x", opts(), {"p/a.txt"}, report, error));
    EXPECT_EQ(error, "nothing to search for");
    EXPECT_FALSE(ksws::replaceInFiles(ws, "(", "x", opts(true), {"p/a.txt"}, report, error));
    EXPECT_EQ(error.rfind("invalid pattern: ", 0), 0u);
    EXPECT_EQ(dir.read("p/a.txt"), "((");
    // A pattern that exhausts the backtracking engine's limits (look-ahead
    // keeps it there) leaves that file whole and lists it with the reason.
    dir.write("p/b.txt", std::string(40, 'a') + "!");
    // Giving up on a file does not fail the call: it returns true, lists the file with the reason
    // and leaves it whole.
    EXPECT_TRUE(ksws::replaceInFiles(ws, "(?=a)(a+)+$", "x", opts(true), {"p/b.txt"}, report, error));
    EXPECT_EQ(report.failed, (std::vector<std::string>{"p/b.txt"}));
    ASSERT_EQ(report.reasons.size(), 1u);
    EXPECT_EQ(report.reasons[0].rfind(ksmatch::kTooComplexPrefix, 0), 0u) << report.reasons[0];
    EXPECT_EQ(dir.read("p/b.txt"), std::string(40, 'a') + "!");
    // No file counts as rewritten.
    EXPECT_EQ(report.files, 0);
}
