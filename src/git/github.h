// The GitHub layer: free functions over the GitHub command-line program gh,
// found through a Locator its owner keeps. Every run is one command line in a
// repository's top folder, and every value put into it is quoted.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "json.h"

namespace ksgh {

// Time limits of the gh runs, in milliseconds.
constexpr uint32_t kVersionTimeoutMs = 8000;
constexpr uint32_t kAuthTimeoutMs = 12000;
constexpr uint32_t kJsonTimeoutMs = 25000;
constexpr uint32_t kDiffTimeoutMs = 45000;
constexpr uint32_t kCommentTimeoutMs = 30000;

// The time limit of every gh run: ownMs, the run's own limit, unless tests
// have set a shorter one for every run (0 clears it).
uint32_t runTimeoutMs(uint32_t ownMs);
void setRunTimeoutMs(uint32_t ms);

// Caps of what gh prints, applied as it arrives. JSON past kJsonOutputCap,
// and the short answers of --version and auth status past kStatusOutputCap,
// stop gh and fail; an error text keeps its last kErrorTail bytes.
constexpr size_t kJsonOutputCap = size_t(8) << 20;
constexpr size_t kStatusOutputCap = size_t(64) << 10;
constexpr size_t kErrorTail = size_t(64) << 10;

// Whether gh is there and signed in; what `check` found out.
struct Availability {
    bool installed = false;
    bool authenticated = false;
    std::string version;  // such as 2.45.0, when it could be read
    std::string account;  // the signed-in account, when it could be read
    std::string message;  // a sentence for the user when gh is missing, cannot start or is signed out
};

// Where gh lies. The application owns one, so that gh is looked for once
// and every request then runs the same program.
class Locator {
public:
    // Path of gh, or "" when there is none. Searched on the first call (PATH,
    // then a few usual places), then fixed for the life of the locator.
    std::string executable();
    // Forgets the search so that the next call of `executable` searches
    // again. For tests, which change PATH between cases; not for the program.
    void forget();

private:
    std::mutex mutex_;  // guards searched_ and path_
    bool searched_ = false;
    std::string path_;
};

// Never fails: a missing, broken or signed-out gh shows in the fields.
Availability check(Locator& gh);

// The open pull requests, open issues and recent workflow runs of the
// repository in folder, as the JSON array gh prints. On failure an empty
// array, and error says why: gh's own text, that it did not answer in time,
// or why what it printed could not be read as JSON.
ksjson::Json pullRequests(Locator& gh, const std::string& folder, int limit, std::string& error);
ksjson::Json issues(Locator& gh, const std::string& folder, int limit, std::string& error);
ksjson::Json runs(Locator& gh, const std::string& folder, int limit, std::string& error);

// "owner/name" of the GitHub repository behind folder, or "". With error:
// why gh could not tell, when it failed ("" when it answered without a name).
std::string nameWithOwner(Locator& gh, const std::string& folder);
std::string nameWithOwner(Locator& gh, const std::string& folder, std::string& error);

// The diff, head commit id and title of pull request `number`. Reads at
// most `limit` bytes of the diff (gh is stopped past them), so a caller
// that uses N bytes asks for N + 1 and still tells a longer diff.
bool pullRequestDiff(Locator& gh, const std::string& folder, int number, size_t limit, std::string& diff,
                     std::string& head, std::string& title, std::string& error);

// Posts body as a review comment on line `line` (new side) of path in pull
// request `number` at commit `commitId`; url is the comment's address when
// GitHub gave one. The body travels in a private temporary file, never on
// the command line. A path holding a NUL byte is refused before anything
// runs: no command line can carry it.
bool postReviewComment(Locator& gh, const std::string& folder, int number, const std::string& commitId, const std::string& path,
                       int line, const std::string& body, std::string& url, std::string& error);

}  // namespace ksgh
