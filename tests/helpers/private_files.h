// Checks of what other local accounts can reach below a folder: by the
// modes on the way (works as any user) and by the other account itself
// (needs the rights to act as it, see other_account.h).
#pragma once

#include <string>
#include <vector>

namespace kstest {

// Makes `folder` enterable and listable by others, as a home folder made by
// useradd is, so that only the modes the program gives decide what another
// account reaches below it. False when the other account still cannot list
// it (a folder above it keeps others out, or no rights to act as another
// account).
bool openToOthers(const std::string& folder);

// What below `top` another account that may enter `top` could list or
// read, judged by the modes of each folder on the way and of the thing
// itself: folders it may list and files it may read, each with its mode
// ("path 0644").
std::vector<std::string> readableByOthers(const std::string& top);

// Each path (a folder or a file) whose mode gives group or others any
// access, with its mode; a path that is missing is named as missing.
std::vector<std::string> notPrivate(const std::vector<std::string>& paths);

// The files below `top` that hold `text` (as it is or as UTF-16), one a
// line, as this process finds them; "" for none.
std::string filesHolding(const std::string& top, const std::string& text);

// The same search as the other account makes it.
std::string foundByOtherAccount(const std::string& top, const std::string& text);

}  // namespace kstest
