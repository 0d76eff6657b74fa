// A record on disk of the user's git write (a checkout, merge, or a pull's
// writing step) while git writes the checkout, so that one a killed
// program left in the middle is judged as it would have been at its end:
// at the next start and before the next git write into that checkout.
//
// A record names the checkout by its path and its top folder's device and
// inode, HEAD before (its branch and commit) and what git was asked to go
// to. The judgement changes nothing in the checkout; it says what the
// program would have said:
//   - HEAD moved and files git wrote do not hold what HEAD has for them (a
//     full disk): they are named, with the command that writes them;
//   - HEAD did not move and files git was to write differ from the index:
//     they are named, since git may have written part of them;
//   - otherwise nothing is said.
// A checkout that is away is said and its record kept until it is back;
// another checkout at that path is said and left as it is; one a git still
// works in (its index lock) is looked at later.
//
// The records lie beside a task merge's (record.h), in the program's own
// data folder, each held locked (flock) by the program that writes.
#pragma once

#include "proc.h"
#include "record.h"

#include <string>
#include <vector>

namespace kscheckout {

struct WriteState {
    std::string top;   // the checkout's top
    std::string ref;   // the branch HEAD was on ("" when detached)
    std::string head;  // HEAD's commit before ("" before the first)
    std::string to;    // the commit git was asked to go to ("" when not known)
    std::string what;  // what git was doing, for a message ("checked out side")
};

class WriteRecord {
public:
    WriteRecord() = default;
    WriteRecord(const WriteRecord&) = delete;
    WriteRecord& operator=(const WriteRecord&) = delete;
    // The write ended as the program saw it end: the record goes.
    ~WriteRecord();

    // False with error when it cannot be kept (then git must not run).
    bool begin(const WriteState& state, std::string& error);

private:
    ksproc::UniqueFd folder_;
    ksproc::UniqueFd file_;
    std::string name_;
};

// Judges the records of writes a program that ended left, for the
// checkout at top ("" for every checkout). `atStart`: a record that said
// something stays to be said again in the next write's reply; otherwise it
// goes once said. Records of running programs are left alone.
std::vector<Leftover> settleWrites(const std::string& top, bool atStart = false);
std::vector<Leftover> settleWrites(const std::string& top, const Settling& how);

}  // namespace kscheckout
