// Room for the output of children whose output becomes events (language
// servers, the Claude session and background tasks, terminals). While a
// reader of the events falls behind, the threads that read those children
// wait before their next read, so the children block on their pipes and the
// events waiting in memory stay bounded; nothing is dropped and publishing
// itself never waits.
#pragma once

#include <mutex>

namespace ksproc {

class OutputRoom {
public:
    OutputRoom();
    ~OutputRoom();
    OutputRoom(const OutputRoom&) = delete;
    OutputRoom& operator=(const OutputRoom&) = delete;

    // A reader fell behind (true) or caught up or went (false); called once
    // per change of one reader's state.
    void behind(bool isBehind);
    // Whether no reader is behind now.
    bool hasRoom() const;
    // Waits until no reader is behind, or the program shuts down; false, at
    // once, when `wakeFd` (-1: none) turns readable. The wait ends at the
    // latest when the reader behind is closed for taking nothing.
    bool wait(int wakeFd) const;

private:
    mutable std::mutex mutex_;  // guards behind_ and the count of fd_
    int behind_ = 0;            // readers behind now
    int fd_ = -1;               // eventfd: readable exactly while behind_ is 0
};

}  // namespace ksproc
