/*
 * Every Watcher member here has an empty body, so watching, starting, stopping and resetting do
 * nothing.
 */
#include "watcher.h"

namespace kswatch {

Watcher::~Watcher() {}
void Watcher::watch(const std::string&) {}
void Watcher::reset() {}
void Watcher::start(Callback) {}
void Watcher::stop() {}
void Watcher::addTree(const std::string&) {}
void Watcher::run() {}

}  // namespace kswatch
