/*
 * Tests the file-type table. extensionOf derives a lower-case lookup key from a file name,
 * findRule maps that key to a Rule row carrying a kind, a MIME type and an editor language, and
 * TableShape checks the rows themselves. Each lookup case checks the derived key first and then
 * the row found for that key, so a wrong key and a wrong row fail separately. TableShape pins the
 * row count and the index of several rows, so adding rows to kRules or reordering them means
 * updating those numbers here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "filetype.h"

namespace {

// One row of the Lookups table. When kind is null, findRule must return nullptr and mime and
// language are not read.
struct LookupCase {
    std::string name;  // what a caller passes to extensionOf
    std::string key;   // the lookup key
    const char* kind;  // nullptr: no row matches
    // mime and language are compared with EXPECT_STREQ, so an expected language of "" means a row
    // that holds an empty string, which is not the same as a missing row.
    const char* mime;
    const char* language;
};

}  // namespace

// The key is the text after the last dot, lower-cased. A name that starts with a dot and has no
// other dot gives the rest of the name, as ".gitignore" gives "gitignore". No dot, a trailing dot
// or an empty name gives "". "src/.env" gives "" while "src/main.CPP" gives "cpp", so the
// leading-dot rule does not apply after a directory part.
TEST(FileType, ExtensionOf) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"README", ""},
             {"archive.TAR.GZ", "gz"},
             {".gitignore", "gitignore"},
             {".ENV", "env"},
             {".eslintrc.json", "json"},
             {".bashrc", "bashrc"},
             {"file.", ""},
             {"src/.env", ""},
             {"src/main.CPP", "cpp"},
             {"", ""},
             {".", ""},
         }) {
        // The brackets make an empty input, or one made of dots, visible in the failure trace.
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(kstype::extensionOf(c.in), c.out);
    }
}

TEST(FileType, Lookups) {
    // Most text rows share this MIME string, so it is spelled once.
    const char* plain = "text/plain; charset=utf-8";
    for (const LookupCase& c : std::vector<LookupCase>{
             {"init.lua", "lua", "text", plain, "lua"},
             {"app.js", "js", "text", "text/javascript; charset=utf-8", "javascript"},
             {"mod.MJS", "mjs", "text", "text/javascript; charset=utf-8", "javascript"},
             {"main.ts", "ts", "text", plain, "typescript"},
             {"view.tsx", "tsx", "text", plain, "typescript"},
             {"app.js.map", "map", "text", "application/json; charset=utf-8", "json"},
             {"site.scss", "scss", "text", "text/css; charset=utf-8", "scss"},
             {"index.htm", "htm", "text", "text/html; charset=utf-8", "html"},
             {"notes.markdown", "markdown", "text", "text/markdown; charset=utf-8", "markdown"},
             {"ci.yml", "yml", "text", "text/yaml; charset=utf-8", "yaml"},
             {"Cargo.toml", "toml", "text", plain, "ini"},
             {"x.c", "c", "text", plain, "c"},
             {"x.h", "h", "text", plain, "cpp"},
             {"build.sh", "sh", "text", plain, "shell"},
             {"run.cmd", "cmd", "text", plain, "bat"},
             {"fx.hlsl", "hlsl", "text", plain, "cpp"},
             {"data.csv", "csv", "text", "text/csv; charset=utf-8", "plaintext"},
             {".gitignore", "gitignore", "text", plain, "plaintext"},
             {".gitattributes", "gitattributes", "text", plain, "plaintext"},
             {".editorconfig", "editorconfig", "text", plain, "ini"},
             {".env", "env", "text", plain, "ini"},
             {"brick.vmt", "vmt", "text", plain, "keyvalues"},
             {"model.qci", "qci", "text", plain, "qc"},
             {"panel.res", "res", "text", plain, "keyvalues"},
             {"logo.PNG", "png", "image", "image/png", ""},
             {"photo.jpeg", "jpeg", "image", "image/jpeg", ""},
             {"favicon.ico", "ico", "image", "image/x-icon", ""},
             {"icon.svg", "svg", "image", "image/svg+xml", "xml"},
             {"song.mp3", "mp3", "audio", "audio/mpeg", ""},
             {"voice.m4a", "m4a", "audio", "audio/mp4", ""},
             {"clip.mov", "mov", "video", "video/quicktime", ""},
             {"paper.pdf", "pdf", "pdf", "application/pdf", ""},
             {"font.woff2", "woff2", "font", "font/woff2", ""},
             {"addon.gma", "gma", "archive", "application/octet-stream", ""},
             {"pack.7z", "7z", "archive", "application/x-7z-compressed", ""},
             {"archive.TAR.GZ", "gz", "archive", "application/gzip", ""},
             {"app.exe", "exe", "binary", "application/octet-stream", ""},
             {"store.sqlite", "sqlite", "binary", "application/octet-stream", ""},
             {"README", "", nullptr, nullptr, nullptr},
             {".bashrc", "bashrc", nullptr, nullptr, nullptr},
             {"module.wasm", "wasm", nullptr, nullptr, nullptr},
             {"file.", "", nullptr, nullptr, nullptr},
             {"src/.env", "", nullptr, nullptr, nullptr},
         }) {
        SCOPED_TRACE("name: [" + c.name + "]");
        std::string key = kstype::extensionOf(c.name);
        EXPECT_EQ(key, c.key);
        // The key comes from extensionOf rather than from c.key, so each case tests the two
        // functions chained the way a caller uses them.
        const kstype::Rule* rule = kstype::findRule(key);
        // A null kind covers both the empty key (README, "file.", "src/.env") and keys that simply
        // have no row (bashrc, wasm).
        if (!c.kind) {
            EXPECT_EQ(rule, nullptr);
            continue;
        }
        // This is an ASSERT because every check below dereferences rule.
        ASSERT_NE(rule, nullptr);
        // The row's own ext must equal the key, which shows that findRule returned the row for
        // this exact key and not some other row.
        EXPECT_STREQ(rule->ext, c.key.c_str());
        EXPECT_STREQ(rule->kind, c.kind);
        EXPECT_STREQ(rule->mime, c.mime);
        EXPECT_STREQ(rule->language, c.language);
    }
}

TEST(FileType, TableShape) {
    // 99 rows, unique lower-case keys, text rows first, and only text rows
    // (plus svg) carry a language.
    ASSERT_EQ(kstype::kRuleCount, 99u);
    // These are the eight kinds a row may carry; any other string fails.
    const std::set<std::string> kinds = {"text", "image", "audio", "video", "pdf", "font", "archive", "binary"};
    std::set<std::string> seen;
    for (std::size_t i = 0; i < kstype::kRuleCount; ++i) {
        const kstype::Rule& r = kstype::kRules[i];
        SCOPED_TRACE(std::to_string(i) + " " + r.ext);
        // insert reports false in .second when the key is already in seen, which marks a duplicate
        // row.
        EXPECT_TRUE(seen.insert(r.ext).second) << "duplicate";
        EXPECT_GT(std::strlen(r.ext), 0u);
        // extensionOf always lower-cases, so a row whose key holds an upper-case letter could
        // never be found.
        for (const char* p = r.ext; *p; ++p) EXPECT_FALSE(*p >= 'A' && *p <= 'Z');
        EXPECT_TRUE(kinds.count(r.kind));
        EXPECT_GT(std::strlen(r.mime), 0u);
        bool text = std::strcmp(r.kind, "text") == 0;
        // Rows 0 through 60 must be exactly the text rows, so 61 text rows come ahead of the other
        // 38. A text row placed after index 60, or any other row placed before it, fails here.
        EXPECT_EQ(text, i <= 60);
        if (text) {
            EXPECT_NE(std::strstr(r.mime, "charset=utf-8"), nullptr);
            EXPECT_GT(std::strlen(r.language), 0u);
        } else if (std::strcmp(r.ext, "svg") != 0) {
            EXPECT_STREQ(r.language, "");
        }
    }
    // These fix where particular rows sit, so inserting a row ahead of any of them shifts its
    // index and fails. With 99 rows, index 98 is the last row.
    EXPECT_STREQ(kstype::kRules[0].ext, "lua");
    EXPECT_STREQ(kstype::kRules[51].ext, "gitignore");
    EXPECT_STREQ(kstype::kRules[87].ext, "gz");
    EXPECT_STREQ(kstype::kRules[98].ext, "sqlite");
    // The empty key matches no row, so names without an extension never get a type.
    EXPECT_EQ(kstype::findRule(""), nullptr);
}
