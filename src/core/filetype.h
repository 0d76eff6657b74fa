// kstype: the table that tells, by file extension, what a file is: its kind,
// the MIME type it is served with and the editor language of text files.
// Shared by the static file server and the workspace.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "util.h"

namespace kstype {

struct Rule {
    const char* ext;       // without the dot, lower-case ASCII
    const char* kind;      // text, image, audio, video, pdf, font, archive, binary
    const char* mime;      // Content-Type value
    const char* language;  // editor language; empty for non-text rows except svg
};

namespace detail {
constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kJs = "text/javascript; charset=utf-8";
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kCss = "text/css; charset=utf-8";
constexpr const char* kOctet = "application/octet-stream";
}  // namespace detail

// Rows 0..60 are text. Lookups take the first row whose ext equals the key.
constexpr Rule kRules[] = {
    {"lua", "text", detail::kPlain, "lua"},
    {"js", "text", detail::kJs, "javascript"},
    {"mjs", "text", detail::kJs, "javascript"},
    {"cjs", "text", detail::kJs, "javascript"},
    {"jsx", "text", detail::kJs, "javascript"},
    {"ts", "text", detail::kPlain, "typescript"},
    {"tsx", "text", detail::kPlain, "typescript"},
    {"json", "text", detail::kJson, "json"},
    {"jsonc", "text", detail::kJson, "json"},
    {"map", "text", detail::kJson, "json"},
    {"css", "text", detail::kCss, "css"},
    {"scss", "text", detail::kCss, "scss"},
    {"less", "text", detail::kCss, "less"},
    {"html", "text", "text/html; charset=utf-8", "html"},
    {"htm", "text", "text/html; charset=utf-8", "html"},
    {"xml", "text", "text/xml; charset=utf-8", "xml"},
    {"md", "text", "text/markdown; charset=utf-8", "markdown"},
    {"markdown", "text", "text/markdown; charset=utf-8", "markdown"},
    {"yml", "text", "text/yaml; charset=utf-8", "yaml"},
    {"yaml", "text", "text/yaml; charset=utf-8", "yaml"},
    {"toml", "text", detail::kPlain, "ini"},
    {"ini", "text", detail::kPlain, "ini"},
    {"cfg", "text", detail::kPlain, "ini"},
    {"conf", "text", detail::kPlain, "ini"},
    {"c", "text", detail::kPlain, "c"},
    {"h", "text", detail::kPlain, "cpp"},
    {"cc", "text", detail::kPlain, "cpp"},
    {"cpp", "text", detail::kPlain, "cpp"},
    {"hpp", "text", detail::kPlain, "cpp"},
    {"cs", "text", detail::kPlain, "csharp"},
    {"py", "text", detail::kPlain, "python"},
    {"rb", "text", detail::kPlain, "ruby"},
    {"go", "text", detail::kPlain, "go"},
    {"rs", "text", detail::kPlain, "rust"},
    {"java", "text", detail::kPlain, "java"},
    {"php", "text", detail::kPlain, "php"},
    {"sql", "text", detail::kPlain, "sql"},
    {"sh", "text", detail::kPlain, "shell"},
    {"bash", "text", detail::kPlain, "shell"},
    {"bat", "text", detail::kPlain, "bat"},
    {"cmd", "text", detail::kPlain, "bat"},
    {"ps1", "text", detail::kPlain, "powershell"},
    {"psm1", "text", detail::kPlain, "powershell"},
    {"glsl", "text", detail::kPlain, "cpp"},
    {"hlsl", "text", detail::kPlain, "cpp"},
    {"shader", "text", detail::kPlain, "cpp"},
    {"patch", "text", detail::kPlain, "plaintext"},
    {"diff", "text", detail::kPlain, "plaintext"},
    {"log", "text", detail::kPlain, "plaintext"},
    {"txt", "text", detail::kPlain, "plaintext"},
    {"csv", "text", "text/csv; charset=utf-8", "plaintext"},
    {"gitignore", "text", detail::kPlain, "plaintext"},
    {"gitattributes", "text", detail::kPlain, "plaintext"},
    {"editorconfig", "text", detail::kPlain, "ini"},
    {"env", "text", detail::kPlain, "ini"},
    {"vmt", "text", detail::kPlain, "keyvalues"},
    {"vmf", "text", detail::kPlain, "ini"},
    {"vdf", "text", detail::kPlain, "keyvalues"},
    {"qc", "text", detail::kPlain, "qc"},
    {"qci", "text", detail::kPlain, "qc"},
    {"res", "text", detail::kPlain, "keyvalues"},
    {"png", "image", "image/png", ""},
    {"jpg", "image", "image/jpeg", ""},
    {"jpeg", "image", "image/jpeg", ""},
    {"gif", "image", "image/gif", ""},
    {"webp", "image", "image/webp", ""},
    {"bmp", "image", "image/bmp", ""},
    {"ico", "image", "image/x-icon", ""},
    {"avif", "image", "image/avif", ""},
    {"svg", "image", "image/svg+xml", "xml"},
    {"mp3", "audio", "audio/mpeg", ""},
    {"wav", "audio", "audio/wav", ""},
    {"ogg", "audio", "audio/ogg", ""},
    {"flac", "audio", "audio/flac", ""},
    {"m4a", "audio", "audio/mp4", ""},
    {"mp4", "video", "video/mp4", ""},
    {"webm", "video", "video/webm", ""},
    {"mov", "video", "video/quicktime", ""},
    {"pdf", "pdf", "application/pdf", ""},
    {"ttf", "font", "font/ttf", ""},
    {"otf", "font", "font/otf", ""},
    {"woff", "font", "font/woff", ""},
    {"woff2", "font", "font/woff2", ""},
    {"zip", "archive", "application/zip", ""},
    {"gma", "archive", detail::kOctet, ""},
    {"vpk", "archive", detail::kOctet, ""},
    {"7z", "archive", "application/x-7z-compressed", ""},
    {"gz", "archive", "application/gzip", ""},
    {"exe", "binary", detail::kOctet, ""},
    {"dll", "binary", detail::kOctet, ""},
    {"lib", "binary", detail::kOctet, ""},
    {"mdl", "binary", detail::kOctet, ""},
    {"vtf", "binary", detail::kOctet, ""},
    {"vtx", "binary", detail::kOctet, ""},
    {"vvd", "binary", detail::kOctet, ""},
    {"phy", "binary", detail::kOctet, ""},
    {"bsp", "binary", detail::kOctet, ""},
    {"db", "binary", detail::kOctet, ""},
    {"sqlite", "binary", detail::kOctet, ""},
};
constexpr std::size_t kRuleCount = sizeof(kRules) / sizeof(kRules[0]);
static_assert(kRuleCount == 99, "the file-type table has 99 rows");

// The lookup key of a file name: its lower-cased extension, or for a dot-file
// name (".gitignore", ".ENV") the lower-cased name without its dot.
inline std::string extensionOf(const std::string& name) {
    std::string ext = ksutil::extension(name);
    if (ext.empty() && !name.empty() && name[0] == '.') {
        ext = ksutil::lowerAscii(name.substr(1));
    }
    return ext;
}

// The first row whose ext equals key, or nullptr (always for the empty key).
inline const Rule* findRule(const std::string& key) {
    if (key.empty()) return nullptr;
    for (const Rule& rule : kRules) {
        if (key == rule.ext) return &rule;
    }
    return nullptr;
}

}  // namespace kstype
