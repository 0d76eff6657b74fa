// Benchmark server: ksnet::Server on a static folder with one trivial JSON
// route, which also counts the bytes of a request's body. Prints the bound port on standard output, then serves until its
// standard input closes.
//   bench_server <static folder> <token>
#include "json.h"
#include "net.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <static folder> <token>\n", argv[0]);
        return 2;
    }
    ksnet::Server server;
    server.staticRoot = argv[1];
    server.token = argv[2];
    server.route("/api/bench", [](const ksnet::Request& req, ksnet::Response& res) {
        ksjson::Json out = ksjson::Json::object();
        out.set("ok", ksjson::Json(true));
        out.set("path", ksjson::Json(req.path));
        out.set("answer", ksjson::Json(42.0));
        out.set("bytes", ksjson::Json(req.body.size()));
        res = ksnet::Response::json(out.dump());
        return true;
    }, true);
    int port = server.start(0);
    if (port == 0) {
        std::fprintf(stderr, "could not bind\n");
        return 1;
    }
    std::printf("%d\n", port);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}
