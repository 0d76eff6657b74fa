// Shared by the window tests: a private environment (XDG folders, runtime
// folder, a fake desktop browser), GTK start-up under the test display, main
// loop pumping, a tiny loopback HTTP server and an event recorder.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "allowance.h"
#include "display.h"
#include "fixture.h"
#include "json.h"
#include "window.h"

namespace kstest {

// One private folder per test process, holding HOME, the XDG folders and the
// runtime folder, so parallel test processes never share a socket or a
// website-data folder. The desktop's default browser for http and https is a
// script that appends each address it is given to `browserLog()`.
inline TempDir& windowEnv() {
    static TempDir* dir = [] {
        auto* d = new TempDir();
        std::string root = d->path();
        d->mkdir("home");
        d->mkdir("runtime");
        d->mkdir("config");
        d->mkdir("cache");
        d->mkdir("data/applications");
        d->write("fakebrowser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + root + "/browser.log'\n");
        sh("chmod 755 '" + root + "/fakebrowser.sh'");
        d->write("data/applications/fakebrowser.desktop",
                 "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + root +
                     "/fakebrowser.sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        std::string defaults =
            "[Default Applications]\nx-scheme-handler/http=fakebrowser.desktop\n"
            "x-scheme-handler/https=fakebrowser.desktop\n";
        d->write("config/mimeapps.list", defaults);
        d->write("data/applications/mimeapps.list", defaults);
        ::chmod(d->at("runtime").c_str(), 0700);
        setenv("HOME", d->at("home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", d->at("config").c_str(), 1);
        setenv("XDG_DATA_HOME", d->at("data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (d->at("data") + ":/usr/local/share:/usr/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", d->at("cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", d->at("runtime").c_str(), 1);
        // The folder must outlive every test of the process, so it is removed
        // at exit rather than by a destructor.
        static const std::string made = root;
        std::atexit([] { sh("rm -rf '" + made + "'"); });
        return d;
    }();
    return *dir;
}

inline std::string browserLog() { return readFile(windowEnv().at("browser.log")); }

// GTK started once per process on the test display, after the window
// tests' environment is in place.
inline bool displayReady() {
    static bool ready = [] {
        windowEnv();
        return displayOpens();
    }();
    return ready;
}

#define KS_REQUIRE_DISPLAY() KS_REQUIRE_DISPLAY_WHEN(kstest::displayReady())

// Runs the default main context until `done` holds or `timeoutMs` passed.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs the default main context until the work posted to the host so far
// (Host::post, deferred idle work) has run: a marker posted now runs after
// it. Used where a test shows that posted work did nothing.
inline bool pumpPosted(int timeoutMs = kWaitMs) {
    auto done = std::make_shared<bool>(false);
    kswin::Host::post([done] { *done = true; });
    return pumpUntil([&] { return *done; }, timeoutMs);
}

// Runs the default main context for a while (kQuietMs at most, as any
// watch for what does not happen). Only for what no marker can follow: work
// of the web process or the window manager that may or may not come.
inline void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}

// A left click at x, y of a web view, delivered as input events, so that the
// page sees a user gesture (scripts alone may not open windows).
inline void clickAt(WebKitWebView* view, int x, int y) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* ev = gdk_event_new(type);
        ev->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        ev->button.send_event = TRUE;
        ev->button.time = GDK_CURRENT_TIME;
        ev->button.x = x;
        ev->button.y = y;
        ev->button.button = 1;
        gdk_event_set_device(ev, pointer);
        gtk_widget_event(widget, ev);
        gdk_event_free(ev);
    }
}

// Clicks at x, y until `done` holds: a view that has just been shown or laid
// out may not yet know its size when the first click arrives, so a click
// that has had no effect for a few seconds is made again, until kWaitMs.
inline bool clickUntil(WebKitWebView* view, int x, int y, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    do {
        clickAt(view, x, y);
        if (pumpUntil(done, 3000)) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// A tiny HTTP/1.1 server on 127.0.0.1: serves fixed pages by path (404
// otherwise), one request per connection, and records every path asked for
// and the head of the last request for each.
class PageServer {
public:
    PageServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { loop(); });
    }
    ~PageServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // A page whose text begins with kHold is sent without its end, so its
    // load never finishes by itself.
    static inline const std::string kHold = "\x01hold\x01";
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void page(const std::string& path, const std::string& html) {
        std::lock_guard<std::mutex> lock(mutex_);
        pages_[path] = html;
    }
    bool asked(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& p : asked_)
            if (p == path) return true;
        return false;
    }
    // The head of the last request for `path`; "" when none came.
    std::string head(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = heads_.find(path);
        return it == heads_.end() ? "" : it->second;
    }

private:
    void loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) break;
                continue;
            }
            // One thread per connection: browsers open connections they
            // may never use.
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, c] { serve(c); });
        }
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
    }

    void serve(int c) {
        timeval tv{0, 200000};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        if (head.find("\r\n\r\n") == std::string::npos) {
            ::close(c);
            return;
        }
        std::string path;
        size_t sp = head.find(' ');
        if (sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        std::string body, status = "200 OK";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(path);
            heads_[path] = head;
            auto it = pages_.find(path);
            if (it == pages_.end())
                status = "404 Not Found";
            else
                body = it->second;
        }
        if (body.rfind(kHold, 0) == 0) {
            // Part of the page, then nothing until the server stops: a load
            // that stays in progress.
            body = body.substr(kHold.size());
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                "Content-Length: 1000000\r\n\r\n" + body;
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                stopped_.wait(lock, [this] { return stop_.load(); });
            }
            ::close(c);
            return;
        }
        std::string reply = "HTTP/1.1 " + status +
                            "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;  // guards pages_, asked_, heads_, workers_; stop_ is set under it for stopped_
    std::condition_variable stopped_;
    std::map<std::string, std::string> pages_;
    std::map<std::string, std::string> heads_;
    std::vector<std::string> asked_;
    std::vector<std::thread> workers_;
};

// A loopback port with nothing listening on it.
inline int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Collects the events a host broadcasts, parsed.
struct EventLog {
    std::vector<ksjson::Json> events;
    std::vector<std::string> texts;
    void attach(kswin::Host& host) {
        kswin::connectEvents(host, [this](const ksjson::Json& event) {
            // The text as App::publish would send it.
            texts.push_back(event.dump());
            events.push_back(event);
        });
    }
    std::vector<ksjson::Json> ofType(const std::string& type) const {
        std::vector<ksjson::Json> out;
        for (const auto& e : events)
            if (e["type"].asString() == type) out.push_back(e);
        return out;
    }
};

// A host made on a page of `server`, with its own data folder.
inline kswin::HostOptions hostOptions(const std::string& url) {
    kswin::HostOptions o;
    o.title = "Kestrova";
    o.url = url;
    o.width = 800;
    o.height = 600;
    return o;
}

}  // namespace kstest
