// A file's bytes through the editor, over real HTTP: a file read and saved
// unchanged comes back byte for byte, a one-line edit changes only that
// line, and a replace rewrites only what it can write back as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "fixture.h"
#include "json.h"
#include "reply.h"
#include "workspace.h"

namespace {

using ksjson::Json;
using kstest::parseJson;

// Every form holds this line once; the edit and the replace change it.
const std::string kLine = "line two\n";
const std::string kEdited = "edited line two, naïve\n";

std::string times(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
    const std::size_t at = bytes.find(from);
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
}

// One form of file: its bytes, and whether a read converts them from
// Windows-1252 (they are not valid UTF-8).
struct Form {
    const char* name;
    std::string bytes;
    bool converted;
};

const std::vector<Form>& forms() {
    static const std::vector<Form> all = {
        {"latin-1", "Gr\xFC\xDF" "e, na\xEFve caf\xE9\n" + kLine + "\xA3" "10 \xA9 \xFF\n", true},
        {"windows-1252, the five undefined bytes too",
         "\x80 \x85 \x8A \x93quoted\x94 \x99 \x9F\n" + kLine + "undefined \x81\x8D\x8F\x90\x9D end", true},
        {"utf-8 but for one stray byte",
         times("Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xE2\x9C\x93 na\xC3\xAF" "ve\n", 40) + kLine + "price 10\xA3",
         true},
        {"shift-jis", "\x93\xFA\x96\x7B\x8C\xEA\n" + kLine + "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\n", true},
        {"gbk", "\xD6\xD0\xCE\xC4\n" + kLine + "\xC4\xE3\xBA\xC3\n", true},
        {"cesu-8 surrogate pair", "smile \xED\xA0\xBD\xED\xB8\x80\n" + kLine, true},
        {"overlong C0 80", "java nul \xC0\x80 here\n" + kLine, true},
        {"F5 lead byte", "\xF5\x80\x80\x80 high\n" + kLine, true},
        {"above U+10FFFF", "\xF4\x90\x80\x80 beyond\n" + kLine, true},
        // The only bad byte lies far from the start.
        {"windows-1252 far in", std::string(200000, 'a') + "\n" + kLine + "caf\xE9", true},
        {"utf-8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80\n" + kLine, false},
        // Every character has a Windows-1252 byte: still UTF-8 on disk.
        {"utf-8 of latin letters only", "na\xC3\xAFve caf\xC3\xA9 \xC2\xA3 \xE2\x82\xAC\n" + kLine, false},
        {"utf-8 with a byte-order mark", "\xEF\xBB\xBF" "caf\xC3\xA9\r\n" + kLine, false},
        {"utf-8, long",
         std::string(65535, 'a') + "\xC3\xA9" + std::string(65534, 'b') + "\xE2\x82\xAC" + "\n" + kLine + "\xC3\xA9",
         false},
        {"ascii", "plain\n" + kLine, false},
    };
    return all;
}

struct BytesApp {
    kstest::TempDir proj;
    kstest::AppFixture fx{kstest::settingsWithRoot("proj", proj.path())};

    Json read(const std::string& path) {
        const kstest::HttpReply r = fx.get("/api/file/read?path=" + kstest::urlEncode(path));
        EXPECT_EQ(r.status, 200) << r.body;
        return parseJson(r);
    }
    int save(const std::string& path, const std::string& text) {
        const kstest::HttpReply r = fx.post(
            "/api/file/write", kstest::object({{"path", Json(path)}, {"contents", Json(text)}}).dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status;
    }
    Json replace(const std::string& path, const std::string& query, const std::string& replacement) {
        Json paths = Json::array();
        paths.push(Json(path));
        const kstest::HttpReply r = fx.post("/api/search/replace", kstest::object({{"query", Json(query)},
                                                                                   {"replacement", Json(replacement)},
                                                                                   {"paths", std::move(paths)}})
                                                                       .dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return parseJson(r);
    }
};

}  // namespace

// Each form read, saved as read, edited on one line and saved, and replaced
// on that line: the bytes before and after each step.
TEST(FileBytes, EachFormComesBackAsItWas) {
    BytesApp a;
    for (const Form& form : forms()) {
        SCOPED_TRACE(form.name);
        a.proj.write("f.txt", form.bytes);
        const Json shown = a.read("proj/f.txt");
        const std::string text = shown["contents"].asString();
        // The reply says when the text was converted.
        EXPECT_EQ(shown["encoding"].asString(), form.converted ? "windows-1252" : "");
        EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "a character was lost on the way";

        // Saved unchanged: the same bytes.
        EXPECT_EQ(a.save("proj/f.txt", text), 200);
        EXPECT_TRUE(a.proj.read("f.txt") == form.bytes) << "an unchanged save changed the file";

        // One line edited: only that line's bytes change, in the file's own
        // encoding (the edit's ï is one byte in Windows-1252).
        const std::string editedBytes =
            replaced(form.bytes, kLine, form.converted ? "edited line two, na\xEFve\n" : kEdited);
        EXPECT_EQ(a.save("proj/f.txt", replaced(text, kLine, kEdited)), 200);
        EXPECT_TRUE(a.proj.read("f.txt") == editedBytes) << "the edit changed more than its line";
        // And it reads back as what was saved.
        EXPECT_EQ(a.read("proj/f.txt")["contents"].asString(), replaced(text, kLine, kEdited));

        // Replace rewrites UTF-8 only: another encoding would be rewritten
        // whole.
        a.proj.write("f.txt", form.bytes);
        const Json r = a.replace("proj/f.txt", "line two", "replaced two");
        if (form.converted) {
            EXPECT_EQ(r["reasons"].dump(),
                      "[\"the file is not valid UTF-8; rewriting it would change its encoding\"]");
            EXPECT_TRUE(a.proj.read("f.txt") == form.bytes);
        } else {
            EXPECT_EQ(r["files"].number, 1) << r.dump();
            EXPECT_TRUE(a.proj.read("f.txt") == replaced(form.bytes, "line two", "replaced two"));
        }
    }
}

// Text with a character that no Windows-1252 byte stands for cannot go back
// through the reverse: the file is written as UTF-8, whole.
TEST(FileBytes, TextWithoutAWindows1252ByteIsSavedAsUtf8) {
    BytesApp a;
    struct Row {
        const char* name;
        std::string added;
    };
    for (const Row& row : std::vector<Row>{
             {"check mark", "\xE2\x9C\x93"},
             {"emoji", "\xF0\x9F\x98\x80"},
             {"C1 control without a byte", "\xC2\x80"},
             {"Latin Extended-A", "\xC4\x80"},
         }) {
        SCOPED_TRACE(row.name);
        a.proj.write("latin.txt", "caf\xE9\n" + kLine);
        const std::string text = a.read("proj/latin.txt")["contents"].asString();
        const std::string edited = replaced(text, kLine, "with " + row.added + "\n");
        ASSERT_EQ(a.save("proj/latin.txt", edited), 200);
        EXPECT_TRUE(a.proj.read("latin.txt") == edited);
        const Json again = a.read("proj/latin.txt");
        EXPECT_EQ(again["contents"].asString(), edited);
        EXPECT_FALSE(again.has("encoding"));
    }
}

// What the file is at the moment of the save decides, not what it was when
// it was read: a program outside the editor may have rewritten it since.
TEST(FileBytes, TheFileOnDiskAtSaveTimeDecides) {
    BytesApp a;
    const std::string text = "caf\xC3\xA9\n";  // café, as the editor holds it
    struct Row {
        const char* name;
        std::string read, onDisk, written;
    };
    for (const Row& row : std::vector<Row>{
             {"read as Windows-1252, UTF-8 by the save", "caf\xE9\n", "x\xC3\xA9\n", text},
             {"read as UTF-8, Windows-1252 by the save", text, "x\xE9\n", "caf\xE9\n"},
             {"read as Windows-1252, gone by the save", "caf\xE9\n", "", text},
         }) {
        SCOPED_TRACE(row.name);
        a.proj.write("moved.txt", row.read);
        EXPECT_EQ(a.read("proj/moved.txt")["contents"].asString(), text);
        if (row.onDisk.empty())
            ASSERT_EQ(::unlink(a.proj.at("moved.txt").c_str()), 0);
        else
            a.proj.write("moved.txt", row.onDisk);
        ASSERT_EQ(a.save("proj/moved.txt", text), 200);
        EXPECT_TRUE(a.proj.read("moved.txt") == row.written);
    }
}

// One judgement of a file's encoding wherever it is read: the read, search
// and replace take a file as Windows-1252 alike, on the whole of any file
// search reads, even where the read sends only the file's start. A file
// longer than search reads is judged on as much as search would read.
TEST(FileBytes, OneEncodingWhereverTheFileIsRead) {
    BytesApp a;
    const std::string head = "caf\xC3\xA9 alpha\n";
    std::string filler;
    for (int i = 0; i < 1000; ++i) filler += std::string(99, 'f') + "\n";
    const auto longer = [&](std::size_t bytes) {
        std::string out = head;
        while (out.size() < bytes) out += filler;
        return out;
    };
    const std::string past12 = longer(13u << 20), past16 = longer(17u << 20);
    struct Row {
        const char* name;
        std::string bytes;
        bool windows1252;
        bool searched;  // no larger than search reads
    };
    const std::vector<Row> rows = {
        {"utf-8 but for a byte past what the read sends", past12 + "\xE9", true, true},
        {"utf-8 throughout, longer than the read sends", past12 + "\xC3\xA9", false, true},
        {"utf-8 but for a byte past what search reads", past16 + "\xE9", false, false},
        {"windows-1252 from the start", "caf\xE9 alpha\n" + filler, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        a.proj.write("f.txt", row.bytes);
        const Json shown = a.read("proj/f.txt");
        EXPECT_EQ(shown.has("encoding"), row.windows1252);
        const std::string firstLine = shown["contents"].asString().substr(0, shown["contents"].asString().find('\n'));

        const kstest::HttpReply found = a.fx.get("/api/search/text?q=alpha");
        ASSERT_EQ(found.status, 200);
        const Json hits = parseJson(found)["results"];
        if (!row.searched) {
            EXPECT_EQ(hits.size(), 0u) << found.body;
            continue;
        }
        ASSERT_EQ(hits.size(), 1u) << found.body;
        EXPECT_EQ(hits[0]["text"].asString(), firstLine);

        const Json r = a.replace("proj/f.txt", "alpha", "beta");
        EXPECT_EQ(r["files"].number, row.windows1252 ? 0 : 1) << r.dump();
        if (row.windows1252) {
            EXPECT_EQ(r["reasons"].dump(),
                      "[\"the file is not valid UTF-8; rewriting it would change its encoding\"]");
            EXPECT_TRUE(a.proj.read("f.txt") == row.bytes) << "the file was rewritten";
        }
    }
}

// A save whose file cannot be read to judge its encoding (here an I/O error:
// /proc/self/mem is a regular file whose first bytes cannot be read) is
// refused with the read's reason, never written as UTF-8 on a guess. Text
// that is the same either way needs no judgement.
TEST(FileBytes, ASaveThatCannotJudgeTheFileIsRefused) {
    std::string bytes;
    bool reverse = true;
    EXPECT_EQ(ksws::windows1252ForSave("/proc/self/mem", "caf\xC3\xA9", bytes, reverse), EIO);
    EXPECT_FALSE(reverse);
    EXPECT_EQ(ksws::encodingRefusal(EIO), "could not read the file to tell its encoding: input/output error");
    for (const std::string text : {"plain ascii", "no byte for \xE2\x9C\x93"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ksws::windows1252ForSave("/proc/self/mem", text, bytes, reverse), 0);
        EXPECT_FALSE(reverse);
    }
    // Nothing there yet: a new file is written as UTF-8.
    kstest::TempDir dir;
    EXPECT_EQ(ksws::windows1252ForSave(dir.at("new.txt"), "caf\xC3\xA9", bytes, reverse), 0);
    EXPECT_FALSE(reverse);
}

// Replace never rewrites what search does not show: a file with a NUL among
// its first 8192 bytes (UTF-16 without a byte-order mark, any binary) and a
// file over 16 MiB. Each is named with its reason and keeps its bytes; the
// same texts at the edge of each rule are replaced.
TEST(FileBytes, ReplaceLeavesAloneWhatSearchDoesNotShow) {
    BytesApp a;
    std::string utf16;
    for (char c : std::string("a line with alpha\n")) utf16 += std::string(1, c) + '\0';
    const std::string notText =
        "the file is not text (a NUL byte among its first 8192 bytes); search leaves it out";
    const std::string tooLarge = "the file is larger than 16 MiB; search leaves it out";
    std::string nulAtEdge(8191, 'x');
    nulAtEdge += '\0';
    nulAtEdge += "alpha";
    std::string nulPastEdge(8192, 'x');
    nulPastEdge += '\0';
    nulPastEdge += "alpha";
    std::string sixteen = "alpha\n" + std::string((16u << 20) - 6, 'x');
    std::string over = sixteen + "y";
    struct Row {
        const char* name;
        std::string bytes;
        std::string reason;  // "" when the file is replaced
        std::string query = "alpha";
    };
    const std::vector<Row> rows = {
        // a -> aa would break its two-byte alignment.
        {"UTF-16LE without a byte-order mark", utf16, notText, "a"},
        {"binary", std::string("\x7F" "ELF\x02\x01\x01\0\0\0alpha", 15), notText},
        {"a NUL as the last of the first 8192 bytes", nulAtEdge, notText},
        {"one byte over 16 MiB", over, tooLarge},
        {"a NUL right after the first 8192 bytes", nulPastEdge, ""},
        {"exactly 16 MiB", sixteen, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        a.proj.write("f.bin", row.bytes);
        const Json r = a.replace("proj/f.bin", row.query, "ALPHAX");
        if (row.reason.empty()) {
            EXPECT_EQ(r["files"].number, 1) << r.dump();
            EXPECT_EQ(r["failed"].size(), 0u) << r.dump();
            EXPECT_TRUE(a.proj.read("f.bin") == replaced(row.bytes, row.query, "ALPHAX"));
            continue;
        }
        EXPECT_EQ(r["files"].number, 0) << r.dump();
        EXPECT_EQ(r["failed"].dump(), "[\"proj/f.bin\"]");
        EXPECT_EQ(r["reasons"].dump(), "[" + Json(row.reason).dump() + "]");
        EXPECT_TRUE(a.proj.read("f.bin") == row.bytes) << "the file was rewritten";
    }
}
