// The text search's file list kept with the index: built once per index
// state, published as an immutable snapshot, rebuilt at the end of a run and
// a short while after a burst of single-file updates.
#include "indexer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

namespace ksindex {

namespace {

// A burst of updates (one watcher batch, a replace over many files) ends in
// one build: the builder waits for this long without a further change ...
constexpr auto kListQuiet = std::chrono::milliseconds(50);
// ... but no longer than this after the first change of the burst.
constexpr auto kListMaxDelay = std::chrono::milliseconds(1000);

}  // namespace

void SearchList::absPathInto(std::size_t i, std::string& out) const {
    const Root& root = roots_[recs_[i].root];
    std::string_view k = path(i);
    std::string_view rest = k.size() > root.name.size() ? k.substr(root.name.size() + 1) : std::string_view();
    out.assign(root.path);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rest.data(), rest.size());
}

std::shared_ptr<const SearchList> Index::searchList() {
    {
        std::shared_lock<std::shared_mutex> l(lock);
        // Same files as the published list: a size that changed since is
        // taken up by the background build.
        if (list_ && list_->members_ == members_) return list_;
    }
    return rebuildSearchList();
}

std::shared_ptr<const SearchList> Index::rebuildSearchList() {
    std::lock_guard<std::mutex> building(buildMutex_);
    auto fresh = std::make_shared<SearchList>();
    {
        std::shared_lock<std::shared_mutex> l(lock);
        if (list_ && list_->changes_ == changes_) return list_;
        fresh->members_ = members_;
        fresh->changes_ = changes_;
        fresh->roots_ = entries.rootTable();
        const std::size_t n = entries.size();
        fresh->recs_.reserve(n);
        fresh->arena_.reserve(n * 48);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view key = entries.key(i);
            if (inSkippedDir(key) || key.find("/backups/") != std::string_view::npos) continue;
            const EntryStore::Rec& r = entries.rec(i);
            SearchList::Rec out;
            out.off = static_cast<std::uint32_t>(fresh->arena_.size());
            out.len = static_cast<std::uint32_t>(key.size());
            out.nameLen = r.nameLen;
            out.root = r.root;
            out.size = r.size;
            fresh->arena_.append(key.data(), key.size());
            if (entries.nameEndsKey(i)) {
                out.nameOff = out.off + out.len - r.nameLen;
            } else {
                const std::string_view name = entries.name(i);
                out.nameOff = static_cast<std::uint32_t>(fresh->arena_.size());
                fresh->arena_.append(name.data(), name.size());
            }
            fresh->recs_.push_back(out);
        }
    }
    const char* base = fresh->arena_.data();
    std::sort(fresh->recs_.begin(), fresh->recs_.end(), [base](const SearchList::Rec& a, const SearchList::Rec& b) {
        return std::string_view(base + a.off, a.len) < std::string_view(base + b.off, b.len);
    });
    std::unique_lock<std::shared_mutex> l(lock);
    if (!list_ || list_->changes_ < fresh->changes_) list_ = std::move(fresh);
    return list_;
}

void Index::noteChangeLocked(bool membership) {
    ++changes_;
    if (membership) ++members_;
}

void Index::scheduleListBuild() {
    std::lock_guard<std::mutex> g(builderMutex_);
    if (builderStop_) return;
    builderWanted_ = true;
    if (!builderThread_.joinable()) {
        try {
            builderThread_ = std::thread([this] { listBuilderLoop(); });
        } catch (const std::system_error&) {
            // No thread: the next search that needs a new list builds it.
            return;
        }
    }
    builderCv_.notify_all();
}

void Index::listBuilderLoop() {
    std::unique_lock<std::mutex> g(builderMutex_);
    const auto woken = [this] { return builderStop_ || builderWanted_; };
    for (;;) {
        builderCv_.wait(g, woken);
        if (builderStop_) return;
        const auto first = std::chrono::steady_clock::now();
        builderWanted_ = false;
        while (std::chrono::steady_clock::now() - first < kListMaxDelay) {
            if (!builderCv_.wait_for(g, kListQuiet, woken)) break;  // quiet: the burst is over
            if (builderStop_) return;
            builderWanted_ = false;
        }
        g.unlock();
        try {
            rebuildSearchList();
        } catch (const std::exception&) {
            // Out of memory: the list stays as it was; a search builds one when it needs it.
        }
        g.lock();
    }
}

void Index::stopListBuilder() {
    std::thread builder;
    {
        std::lock_guard<std::mutex> g(builderMutex_);
        builderStop_ = true;
        builder = std::move(builderThread_);
    }
    builderCv_.notify_all();
    if (builder.joinable()) builder.join();
}

}  // namespace ksindex
