// Open-file limits. The window, the server's connections and every terminal
// or language server hold descriptors, so the program raises its soft limit
// to the hard one at start; the children it starts get the limit it was
// started with back, since programs that still use select() cannot take a
// descriptor numbered 1024 or more. Long-lived children are refused while
// starting one would eat into a reserve kept for the server, the window and
// files: running out of descriptors inside the web view ends the program.
#pragma once

#include <functional>

#include <sys/resource.h>

namespace ksproc {

// Descriptors left free when a long-lived child (a terminal, a language
// server, a Claude session) is started.
constexpr long kChildDescriptorReserve = 128;
// The most descriptors one long-lived child holds in the program while it
// starts (its pipes or pty, wake-ups, a pidfd).
constexpr long kChildDescriptors = 10;
// Why a long-lived child was refused, after the usual "could not start ..." text.
constexpr const char* kTooManyOpenFiles = "too many open files (close some terminals or language servers first)";

// Raises the soft limit of open files to the hard one and remembers the
// soft limit found, for children. Once per process, at start, before any
// child is started; later calls do nothing.
void raiseDescriptorLimit();
// The limit a child gets back before it runs its program; false when the
// limit was never raised (children then inherit ours as it is).
bool childDescriptorLimit(rlimit& out);
// The current soft limit of open files.
long descriptorLimit();
// The descriptors open in this process now; the limit itself when even the
// count cannot open its folder (no descriptor is left).
long openDescriptors();
// True when `needed` more descriptors, beside those claimed by children
// being started, still leave `reserve` free under the current soft limit.
bool descriptorsToSpare(long needed, long reserve);

// How long the start of a child waits for descriptors that were let go of
// to be closed.
constexpr int kReclaimWaitMs = 2000;
// Asked for beyond what a child lacks: descriptors that the server's new
// connections may take while room is being made.
constexpr long kReclaimMargin = 4;

// Something in the process that holds descriptors nobody needs right now
// (the server's idle connections): asked for `wanted` of them, it starts
// closing that many and says so, or, when it has fewer, closes none and
// says 0. They are closed a moment later, by their own threads.
using DescriptorReclaimer = std::function<long(long wanted)>;
// Registers one; the id to remove it with.
int addDescriptorReclaimer(DescriptorReclaimer reclaimer);
// Removes it; once this returns it is not running and never runs again.
// An id of 0 does nothing.
void removeDescriptorReclaimer(int id);
// Returns once no child start is waiting for room to be made (at most
// kReclaimWaitMs): what takes new descriptors waits here, so that the
// room made for a child is not taken by them first.
void waitWhileRoomIsMade();

// Room for the descriptors of one long-lived child while it starts, held
// from the check until they are open: children started at the same moment
// never count the same free descriptors twice. When there is too little,
// the reclaimers are asked for the rest and the claim waits up to
// kReclaimWaitMs for it to be closed (see waitWhileRoomIsMade).
class DescriptorClaim {
public:
    explicit DescriptorClaim(long needed = kChildDescriptors, long reserve = kChildDescriptorReserve);
    ~DescriptorClaim();
    DescriptorClaim(const DescriptorClaim&) = delete;
    DescriptorClaim& operator=(const DescriptorClaim&) = delete;
    // False when the child is to be refused.
    explicit operator bool() const { return granted_; }

private:
    long needed_ = 0;
    bool granted_ = false;
};

}  // namespace ksproc
