// Single instance (being built).
#include "instance.h"

namespace kswin {

std::string instanceSocketPath() { return "/tmp/kestrova.sock"; }
bool forwardToExistingInstance(const std::vector<std::string>&) { return false; }

}  // namespace kswin
