// The cost of a save beside many names: /api/file/write through the real
// server, with the watcher and the index running as in the program, of a
// file in a folder holding NAMES other names (200,000) and, side by side,
// of the same file in a folder holding ten. Saves alternate between the two
// folders, each round writing the same new text to both; every reply must
// be 200 and both files must hold exactly the text sent before any figure
// is printed. Wanted: the large folder's median within 1.5x of the small
// one's. Not part of CI.
//   save_bench [NAMES] [ROUNDS] [BYTES]
#include "app.h"
#include "json.h"
#include "startup.h"
#include "util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using ksjson::Json;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "set-up failed: %s\n", command.c_str());
        std::exit(2);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One POST on a fresh connection; the status, or 0 when nothing came back.
int post(int port, const std::string& token, const std::string& target, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-token: " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, std::size_t(n));
    ::close(fd);
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which `share` of the figures lie (nearest rank).
double rank(std::vector<double> v, double share) {
    std::sort(v.begin(), v.end());
    std::size_t at = std::size_t(share * double(v.size()));
    return v[std::min(at, v.size() - 1)];
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

}  // namespace

int main(int argc, char** argv) {
    const long names = argc > 1 ? std::atol(argv[1]) : 200000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    const long bytes = argc > 3 ? std::max(16L, std::atol(argv[3])) : 4096;

    char tmpl[] = "/tmp/ks-save-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string big = dir + "/big", small = dir + "/small";
    ::mkdir(big.c_str(), 0755);
    ::mkdir(small.c_str(), 0755);
    std::fprintf(stderr, "making %ld names in %s ...\n", names, big.c_str());
    for (long i = 0; i < names; ++i) std::ofstream(big + "/name" + std::to_string(i) + ".txt");
    for (int i = 0; i < 10; ++i) std::ofstream(small + "/name" + std::to_string(i) + ".txt");
    for (const std::string& folder : {big, small}) std::ofstream(folder + "/saved.txt") << "first\n";

    int status = 0;
    {
        App app;
        app.configPath = dir + "/kestrova.json";
        std::ofstream(app.configPath) << "{\"roots\":[{\"name\":\"big\",\"path\":\"" << big
                                      << "\"},{\"name\":\"small\",\"path\":\"" << small << "\"}]}";
        loadSettings(app, dir);
        app.server.token = ksutil::randomToken(24);
        prepareApp(app, dir);
        const int port = app.server.start(0);
        if (port == 0) return 1;
        // As the program runs: the roots watched and indexed.
        app.watchRoots();
        app.startIndex();
        std::fprintf(stderr, "indexing ...\n");
        while (app.index.scanning.load() || app.index.stats().files == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::fprintf(stderr, "indexed %d files\n", int(app.index.stats().files));

        std::vector<double> bigMs, smallMs;
        for (int r = 0; r < rounds && status == 0; ++r) {
            // The same new text for both, ending in the round's number.
            std::string text(std::size_t(bytes), 'x');
            const std::string tag = "\nround " + std::to_string(r) + "\n";
            text.replace(text.size() - tag.size(), tag.size(), tag);
            // Alternating which goes first, so neither always follows the other.
            const bool bigFirst = r % 2 == 0;
            for (int k = 0; k < 2; ++k) {
                const bool isBig = (k == 0) == bigFirst;
                const std::string root = isBig ? "big" : "small";
                Json body = Json::object();
                body.set("path", Json(root + "/saved.txt"));
                body.set("contents", Json(text));
                const auto start = Clock::now();
                const int code = post(port, app.server.token, "/api/file/write", body.dump());
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (code != 200) {
                    std::printf("round %d: the save in %s answered %d\n", r, root.c_str(), code);
                    status = 1;
                    break;
                }
                if (readFile((isBig ? big : small) + "/saved.txt") != text) {
                    std::printf("round %d: the file in %s does not hold the text sent\n", r, root.c_str());
                    status = 1;
                    break;
                }
                (isBig ? bigMs : smallMs).push_back(ms);
            }
        }
        if (status == 0) {
            std::printf("%d saves of %ld bytes into each folder, alternating; every reply 200, "
                        "both files hold the text sent\n",
                        rounds, bytes);
            const auto line = [](long beside, const std::vector<double>& ms) {
                std::printf("  beside %7ld names: min %7.2f  median %7.2f  p90 %7.2f  mean %7.2f ms\n", beside,
                            rank(ms, 0), median(ms), rank(ms, 0.9), mean(ms));
            };
            line(names, bigMs);
            line(10, smallMs);
            std::printf("  ratio of medians %.2fx (wanted within 1.5x)\n", median(bigMs) / median(smallMs));
        }
        stopAll(app);
        finishIndex(app);
    }
    run("rm -rf '" + dir + "'");
    return status;
}
