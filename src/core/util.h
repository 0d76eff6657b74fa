// ksutil: small string helpers (blanks, ASCII case), lexical path arithmetic,
// errno texts, whole-file I/O, folder creation, PATH search, home and XDG
// folders, random tokens, SHA-1, Base64, lenient UTF-8 conversion and
// cleaning of UTF-8 streams.
//
// The path functions are purely lexical: nothing here resolves symbolic links.
// Every descriptor is opened close-on-exec, since children are forked from many
// threads. SHA-1 and the file writer live in util.cpp, which keeps OpenSSL's
// headers out of every source that includes this one.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace ksutil {

// ---------------------------------------------------------------- strings

// Space, tab, carriage return or line feed (the JSON and HTTP blanks).
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII-only case folding: the result never depends on the process locale,
// which GTK sets.
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string text) {
    for (char& c : text) c = lowerAscii(c);
    return text;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// Base-10 reading like strtoll: blanks (space, tab to carriage return), an
// optional sign, then the digits up to the first other character. None when
// no digit follows; TooLarge, with `value` untouched and `negative` telling
// the side, when the number lies outside int64.
enum class LeadingInteger { None, Read, TooLarge };
inline LeadingInteger readLeadingInteger(std::string_view text, int64_t& value, bool& negative) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return LeadingInteger::None;
    // The magnitude up to 2^63, the most an int64 holds (as its negative).
    constexpr uint64_t kMostMagnitude = uint64_t(1) << 63;
    uint64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(text[i] - '0');
        if (magnitude > (kMostMagnitude - digit) / 10) return LeadingInteger::TooLarge;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative && magnitude == kMostMagnitude) return LeadingInteger::TooLarge;
    value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return LeadingInteger::Read;
}

// The temporary file a save writes beside its target and then renames over
// it: ".<name>.kstmp-<pid>-<count>-<hex>", the writer's process id and a
// count in kSaveTempDigits decimal digits each, then kSaveTempHexDigits
// lower-case hexadecimal digits, all zero-padded. The fixed widths let one
// glob (saveTempGlob) name exactly these files and no file of the user's,
// so that git can be told to pass them by whenever they come and go. Such
// files are never shown, indexed, searched or given to git.
constexpr std::size_t kSaveTempDigits = 10;
constexpr std::size_t kSaveTempHexDigits = 16;
constexpr std::string_view kSaveTempMark = ".kstmp-";
// Most bytes of the target's name kept in the temporary's, so that the
// temporary's name stays within NAME_MAX.
constexpr std::size_t kSaveTempMaxBase = 200;

// The suffix (from kSaveTempMark on) of a temporary with these fields.
std::string saveTempSuffix(long pid, uint64_t count, uint64_t hex);
// A fresh temporary's path beside `target`, in the same folder; no two
// calls in this process give the same one.
std::string saveTempPath(const std::string& target);
// git's glob of one path segment that matches exactly the names
// isSaveTempName accepts.
std::string saveTempGlob();

// Whether a file name is a save's temporary (see kSaveTempMark); `pid` gets
// the writer's process id.
inline bool isSaveTempName(std::string_view name, long* pid = nullptr) {
    constexpr std::size_t kSuffix = kSaveTempMark.size() + 2 * kSaveTempDigits + 2 + kSaveTempHexDigits;
    // A dot, at least one byte of the target's name, then the suffix.
    if (name.size() < 2 + kSuffix || name[0] != '.') return false;
    const std::string_view suffix = name.substr(name.size() - kSuffix);
    if (suffix.substr(0, kSaveTempMark.size()) != kSaveTempMark) return false;
    std::size_t i = kSaveTempMark.size();
    auto field = [&](std::size_t width, bool hex) {
        for (std::size_t end = i + width; i < end; ++i) {
            const char c = suffix[i];
            if (!((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    const std::size_t pidAt = i;
    if (!field(kSaveTempDigits, false) || suffix[i++] != '-' || !field(kSaveTempDigits, false) ||
        suffix[i++] != '-' || !field(kSaveTempHexDigits, true))
        return false;
    if (pid) {
        long v = 0;
        for (std::size_t k = pidAt; k < pidAt + kSaveTempDigits; ++k) v = v * 10 + (suffix[k] - '0');
        *pid = v;
    }
    return true;
}

// Whether name is a save's temporary file whose writer (another process,
// never this one) no longer runs: a save killed mid-way, which nothing else
// would ever remove. A file of a live writer may be a save in progress.
inline bool isStaleSaveTemp(std::string_view name) {
    long pid = 0;
    if (!isSaveTempName(name, &pid) || pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

inline bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && equalsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// The system's text for an errno value ("No such file or directory").
inline std::string errnoText(int e) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = ::strerror_r(e, buf, sizeof buf);
    return text ? std::string(text) : "error " + std::to_string(e);
}

inline std::string trim(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// ---------------------------------------------------------------- paths

// The user's home folder: $HOME when set and not empty, else the folder of
// the user's account entry (as GLib finds it); "" when neither names one.
// Never a shared folder such as /tmp: what lives there others could plant
// or read, so a caller without a home goes without.
std::string homeDir();

// An XDG base folder: the variable's value when it is absolute, else the
// fallback below the home folder; "" without a home.
inline std::string xdgDir(const char* variable, const char* fallback) {
    const char* value = variable ? std::getenv(variable) : nullptr;
    if (value && value[0] == '/') return value;
    const std::string home = homeDir();
    if (home.empty()) return std::string();
    return home + "/" + (fallback ? fallback : "");
}

inline std::string pathJoin(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::string left = a;
    if (left.size() > 1 && left.back() == '/') left.pop_back();
    std::string right = b[0] == '/' ? b.substr(1) : b;
    if (left == "/") return "/" + right;
    return left + "/" + right;
}

// Every backslash made a slash, for paths written the Windows way (what a
// drop hands over). Never for a path that names a file here: on Linux a
// backslash is one byte of a name.
inline std::string toPosixPath(std::string text) {
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

// The lexical absolute form: "~" and a leading "~/" made the home folder, a
// relative path taken against the current folder, "." and empty segments
// dropped, ".." taking the segment before it away; no link is resolved.
// Only "/" separates: a backslash stays one byte of its segment.
inline std::string canonical(const std::string& input) {
    std::string path = input;
    if (path.empty()) return std::string();
    if (path == "~" || startsWith(path, "~/")) {
        // Without a home "~" stays a name, relative like any other.
        const std::string home = homeDir();
        if (!home.empty()) path = home + path.substr(1);
    }
    if (path[0] != '/') {
        char buf[4096];
        if (getcwd(buf, sizeof buf)) {
            path = std::string(buf) + "/" + path;
        }
    }
    std::vector<std::string> segments;
    for (std::string& seg : split(path, '/')) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(std::move(seg));
    }
    if (segments.empty()) return "/";
    std::string out;
    for (const std::string& seg : segments) {
        out += '/';
        out += seg;
    }
    return out;
}

// The folder part of a path: "" without a slash (and for "/" itself), "/"
// for a name directly under the root.
inline std::string dirName(const std::string& path) {
    std::size_t at = path.rfind('/');
    if (at == std::string::npos) return std::string();
    if (at == 0) return path.size() == 1 ? std::string() : std::string("/");
    return path.substr(0, at);
}

// The part after the last slash: the whole path without one.
inline std::string baseName(const std::string& path) {
    std::size_t at = path.rfind('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}

inline std::string extension(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < nameStart || dot == nameStart) return std::string();
    return lowerAscii(path.substr(dot + 1));
}

// ---------------------------------------------------------------- files

// The text a symbolic link holds (its target as written); false when path
// is no link or cannot be read.
inline bool readLink(const std::string& path, std::string& out) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), &buf[0], buf.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            out = buf;
            return true;
        }
        if (buf.size() > 65536) return false;
        buf.resize(buf.size() * 2);
    }
}

inline bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

inline bool dirExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline std::string findOnPath(const std::string& name) {
    if (name.empty()) return std::string();
    if (name.find('/') != std::string::npos) {
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    const char* env = std::getenv("PATH");
    std::string searchPath = (env && *env) ? env : "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& dir : split(searchPath, ':')) {
        if (dir.empty()) continue;  // an empty entry does not mean the current folder
        std::string candidate = dir + "/" + name;
        if (fileExists(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

inline bool readFileRaw(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    constexpr std::size_t kGrow = 65536;
    out.clear();
    out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : kGrow);
    std::size_t got = 0;
    while (true) {
        if (got == out.size()) out.resize(out.size() + kGrow);
        ssize_t r = ::read(fd, &out[got], out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            out.clear();
            return false;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    ::close(fd);
    return true;
}

// What readBoundedFile found.
enum class BoundedRead {
    Read,        // out holds the whole file
    CannotOpen,  // missing, or not ours to open
    NotRegular,  // a folder, a named pipe, a device, a socket
    TooLarge,    // more than the limit
    Failed,      // a read failed
};

// Reads a regular file of at most limit bytes (links followed unless
// followLinks is false: a link is then CannotOpen). It is opened without
// blocking and never as our terminal, and anything but a regular file is
// refused before a byte is read: a named pipe would hold the reader for
// ever, a device such as /dev/zero never end. out is empty unless Read.
BoundedRead readBoundedFile(const std::string& path, size_t limit, std::string& out, bool followLinks = true);

// Creates or truncates path (mode 0644) and writes data whole.
bool writeFileRaw(const std::string& path, const std::string& data);

// Gives `path` exactly `data` and `mode` through a private temporary file in
// the same folder, renamed over it: whatever stood there, a link included,
// is replaced, never written through or given the mode, and a write that
// stops part-way (a full disk, a file-size limit) leaves the old file whole.
// The temporary's name is a save's (see isSaveTempName), so a copy left by a
// killed run is never shown and can be recognised. In a folder that lets no
// name go (folderKeepsNames) no temporary is made. On false, errno tells why.
bool replaceWhole(const std::string& path, const std::string& data, mode_t mode);

// Whether `folder` takes new names but lets none go (append-only): a
// temporary made there could never be renamed or removed again.
bool folderKeepsNames(const std::string& folder);

// The folder and its missing parents exist afterwards; each folder made
// here gets `mode` (before the umask), folders that exist are left as they
// are. The program's own folders are made with 0700.
inline bool ensureDir(const std::string& path, mode_t mode = 0755) {
    if (path.empty()) return true;
    if (dirExists(path)) return true;
    std::string parent = dirName(path);
    if (!parent.empty() && parent != path && !dirExists(parent)) {
        if (!ensureDir(parent, mode)) return false;
    }
    if (::mkdir(path.c_str(), mode) == 0) return true;
    // Someone else may have made it meanwhile; a file of that name is no folder.
    return errno == EEXIST && dirExists(path);
}

// Takes group and other access away from a folder that is wholly the
// program's (the web view's storage, the worktrees): an earlier version may
// have left it open. Only a folder of this user is changed (a link the user
// put there is followed to it). False when it is not such a folder or stays
// open.
bool closeOwnFolder(const std::string& path);

// ---------------------------------------------------------------- encodings

constexpr char kHex[] = "0123456789abcdef";
constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// n random bytes as 2n lower-case hex digits; "" when the kernel cannot
// supply them, which every caller must treat as a failure.
inline std::string randomToken(std::size_t n) {
    if (n == 0) return std::string();
    std::vector<unsigned char> buf(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(buf.data() + got, n - got, 0);
        if (r < 1) {
            if (r < 0 && errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    if (got < n) {
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            while (got < n) {
                ssize_t r = ::read(fd, buf.data() + got, n - got);
                if (r < 1) {
                    if (r < 0 && errno == EINTR) continue;
                    break;
                }
                got += static_cast<std::size_t>(r);
            }
            ::close(fd);
        }
    }
    if (got < n) return std::string();
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : buf) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

// The SHA-1 digest of data.
void sha1(const std::string& data, unsigned char out[20]);

inline std::string base64Encode(const void* bytes, std::size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kTable[(v >> 18) & 63];
        out += kTable[(v >> 12) & 63];
        out += kTable[(v >> 6) & 63];
        out += kTable[v & 63];
    }
    std::size_t rest = length - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        out += kTable[(v >> 18) & 63];
        out += kTable[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out += kTable[(v >> 18) & 63];
        out += kTable[(v >> 12) & 63];
        out += kTable[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Lenient reader: blanks skipped, '=' ends the text, leftover bits dropped;
// any byte outside the standard alphabet rejects the whole text (empty result).
inline std::vector<unsigned char> base64Decode(const std::string& text) {
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        int v;
        if (c == '=') break;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else return std::vector<unsigned char>();
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Windows-1252 code points of the bytes 0x80..0x9F; the five undefined bytes
// map to the code point of the same number.
constexpr std::uint16_t k1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Where the pure ASCII run that starts at p[i] may end: most text is ASCII,
// so it is stepped over 32 bytes, then 8 bytes, at a time while no byte has
// its high bit. The result is at most n and at most the first non-ASCII
// byte, which lies fewer than 8 bytes after it.
inline std::size_t skipAscii(const char* p, std::size_t i, std::size_t n) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (n - i >= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
        i += 32;
    }
    while (n - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        if ((w & kHigh) != 0) break;
        i += 8;
    }
    return i;
}

// The length of the UTF-8 sequence that byte c begins (0: c begins none) and
// the allowed range of its second byte, which rules out overlong forms,
// surrogates and code points above U+10FFFF.
inline std::size_t utf8LeadLength(unsigned char c, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        return 4;
    }
    return 0;
}

// Strictly valid UTF-8, as the Unicode standard defines it: no overlong
// form, surrogate, code point above U+10FFFF, stray or cut sequence.
inline bool isValidUtf8(const char* p, std::size_t n) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    std::size_t i = 0;
    while (i < n) {
        i = skipAscii(p, i, n);
        while (i < n && u[i] < 0x80) ++i;  // at most 7 bytes
        if (i >= n) break;
        unsigned char lo, hi;
        const std::size_t len = utf8LeadLength(u[i], lo, hi);
        if (len == 0 || len > n - i) return false;
        if (u[i + 1] < lo || u[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((u[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}
inline bool isValidUtf8(const std::string& text) { return isValidUtf8(text.data(), text.size()); }

// The bytes as Windows-1252, converted to UTF-8 whatever they are.
inline std::string fromWindows1252(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        std::uint32_t cp = c;
        if (c < 0x80) {
            out += ch;
            continue;
        }
        if (c < 0xA0) cp = k1252[c - 0x80];
        if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Text that is not valid UTF-8 is taken as Windows-1252 and converted whole.
inline std::string toUtf8Lenient(const std::string& text, bool* converted = nullptr) {
    if (converted) *converted = false;
    if (text.empty() || isValidUtf8(text)) return text;
    if (converted) *converted = true;
    return fromWindows1252(text);
}

// How much of a file its encoding is judged on: the whole of any file search
// reads, so that reading, searching, replacing and saving a file take it as
// the same encoding.
constexpr std::size_t kEncodingJudgeBytes = 16777216;  // 16 MiB

// Whether a file is taken as Windows-1252: its first kEncodingJudgeBytes
// (the whole file when shorter), cut at a character's start, are not valid
// UTF-8. `bytes` holds the file's start: all of it, or at least one byte
// past kEncodingJudgeBytes.
inline bool judgedWindows1252(const std::string& bytes) {
    std::size_t n = bytes.size();
    if (n > kEncodingJudgeBytes) {
        // A character split by the cut is left out, as the read route leaves it out.
        n = kEncodingJudgeBytes;
        std::size_t back = n;
        for (int k = 0; k < 3 && back > 0 && (static_cast<unsigned char>(bytes[back]) & 0xC0) == 0x80; ++k) --back;
        if ((static_cast<unsigned char>(bytes[back]) & 0xC0) != 0x80) n = back;
    }
    return !isValidUtf8(bytes.data(), n);
}

// The exact reverse of toUtf8Lenient's conversion: the bytes that convert to
// `text`, one byte per character. False, with `out` untouched, when a
// character of `text` is none that the conversion makes from a byte (or the
// text is not valid UTF-8). Every byte has its own character, so bytes that
// went through the conversion come back as they were.
inline bool toWindows1252Exact(const std::string& text, std::string& out) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string bytes;
    bytes.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t ascii = skipAscii(text.data(), i, n);
        bytes.append(text, i, ascii - i);
        i = ascii;
        if (i >= n) break;
        if (u[i] < 0x80) {
            bytes += static_cast<char>(u[i++]);
            continue;
        }
        unsigned char lo, hi;
        const std::size_t len = utf8LeadLength(u[i], lo, hi);
        // Every character the conversion makes lies below U+2200: two or
        // three bytes.
        if ((len != 2 && len != 3) || len > n - i || u[i + 1] < lo || u[i + 1] > hi) return false;
        std::uint32_t cp;
        if (len == 2) {
            cp = ((u[i] & 0x1Fu) << 6) | (u[i + 1] & 0x3Fu);
        } else {
            if ((u[i + 2] & 0xC0) != 0x80) return false;
            cp = ((u[i] & 0x0Fu) << 12) | ((u[i + 1] & 0x3Fu) << 6) | (u[i + 2] & 0x3Fu);
        }
        i += len;
        if (cp >= 0xA0 && cp <= 0xFF) {
            bytes += static_cast<char>(cp);
            continue;
        }
        // 0x80..0x9F: the table, where the five undefined bytes stand for
        // the code points of their own number; no other code point below
        // U+00A0 comes from a byte.
        std::size_t at = 0;
        while (at < 32 && k1252[at] != cp) ++at;
        if (at == 32) return false;
        bytes += static_cast<char>(0x80 + at);
    }
    out.swap(bytes);
    return true;
}

// Turns a byte stream from a child (terminal output, a server's messages)
// into valid UTF-8 pieces: each ill-formed sequence becomes one U+FFFD (the
// longest valid start of a broken sequence counts as one), and a character
// cut at the end of one piece is held back and finished by the next, so no
// piece splits a character. At most three bytes are ever held back.
class Utf8Stream {
public:
    // Appends the cleaned text of everything fed so far to out, except an
    // unfinished character at the end, which waits for the next feed.
    void feed(const char* data, std::size_t size, std::string& out) {
        if (heldLen_ > 0) {
            // Finish (or break) the held character with the first new bytes.
            std::string joined(held_, heldLen_);
            std::size_t take = size < 3 ? size : 3;
            joined.append(data, take);
            std::size_t used = scan(joined.data(), joined.size(), out);
            if (used < heldLen_) {
                // Still unfinished: every new byte went into it.
                std::size_t keep = joined.size() - used;
                std::memcpy(held_, joined.data() + used, keep);
                heldLen_ = keep;
                return;
            }
            std::size_t consumed = used - heldLen_;
            heldLen_ = 0;
            data += consumed;
            size -= consumed;
        }
        std::size_t used = scan(data, size, out);
        heldLen_ = size - used;
        std::memcpy(held_, data + used, heldLen_);
    }
    // At the end of the stream: a held-back unfinished character becomes U+FFFD.
    void finish(std::string& out) {
        if (heldLen_ > 0) out += kReplacement;
        heldLen_ = 0;
    }
    std::size_t pending() const { return heldLen_; }

    static constexpr const char* kReplacement = "\xEF\xBF\xBD";

private:
    // Appends the cleaned form of data to out and returns how many bytes it
    // used; the rest (a valid but unfinished character at the end) is left.
    static std::size_t scan(const char* data, std::size_t size, std::string& out) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
        std::size_t i = 0, runStart = 0;
        while (i < size) {
            if (p[i] < 0x80) {
                ++i;
                continue;
            }
            unsigned char lo, hi;
            std::size_t len = utf8LeadLength(p[i], lo, hi);
            std::size_t good = 1;  // bytes of a valid start seen so far
            if (len > 0) {
                while (good < len && i + good < size) {
                    unsigned char c = p[i + good];
                    unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
                    if (c < l || c > h) break;
                    ++good;
                }
                if (good == len) {
                    i += len;
                    continue;
                }
                if (i + good == size) {
                    // Valid so far but cut off by the end: hold it back.
                    out.append(data + runStart, i - runStart);
                    return i;
                }
            }
            out.append(data + runStart, i - runStart);
            out += kReplacement;
            i += good;
            runStart = i;
        }
        out.append(data + runStart, size - runStart);
        return size;
    }

    char held_[4] = {0, 0, 0, 0};
    std::size_t heldLen_ = 0;
};

// A whole text made valid UTF-8 (invalid sequences become U+FFFD); valid
// text comes back unchanged.
inline std::string validUtf8(const std::string& text) {
    if (isValidUtf8(text)) return text;
    Utf8Stream stream;
    std::string out;
    out.reserve(text.size());
    stream.feed(text.data(), text.size(), out);
    stream.finish(out);
    return out;
}
// The same for a text given away: valid text comes back without a copy.
inline std::string validUtf8(std::string&& text) {
    if (isValidUtf8(text)) return std::move(text);
    return validUtf8(static_cast<const std::string&>(text));
}

// ---------------------------------------------------------------- names that are not UTF-8

// A listing shows a name that is not UTF-8 with U+FFFD in place of its bad
// bytes, so the path it lists stands for a file it does not name: used as it
// is, it would reach, or create, another item. This finds such a path: the
// part of `absolute` up to its first name below `base` that holds U+FFFD
// where the folder above holds a name that is not UTF-8 and reads the same
// once repaired (whether or not a file of exactly that name exists too).
// "" when there is none; a path without U+FFFD is never looked up. Both
// paths are canonical, `absolute` inside `base`.
std::string nameNotUtf8On(const std::string& base, const std::string& absolute);

// The refusal of such a path, shown as `shown`.
inline std::string nameNotUtf8Refusal(const std::string& shown) {
    return "the name of " + shown + " is not valid UTF-8; rename it outside the editor";
}

}  // namespace ksutil
