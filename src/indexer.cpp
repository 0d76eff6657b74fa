#include "indexer.h"

namespace ksindex {

bool shouldSkipDir(const std::string&) { return false; }
bool inSkippedDir(const std::string&) { return false; }
bool containsLower(std::string_view, std::string_view, std::size_t&) { return false; }

void EntryStore::clear() {}
long EntryStore::find(std::string_view) const { return -1; }
bool EntryStore::put(const FileEntry&, const std::string&, std::size_t) { return false; }
void EntryStore::erase(std::size_t) {}
std::size_t EntryStore::eraseUnder(std::string_view) { return 0; }
void EntryStore::materialize(std::size_t, FileEntry&) const {}
std::string EntryStore::absPath(std::size_t) const { return {}; }
std::size_t EntryStore::memoryBytes() const { return 0; }
void EntryStore::rebuildTable(const std::vector<std::uint64_t>*) {}

Index::~Index() {}
void Index::setRoots(std::vector<Root>) {}
bool Index::toRelative(const std::string&, std::string&) const { return false; }
bool Index::toAbsolute(const std::string&, std::string&) const { return false; }
bool Index::entryFor(const std::string&, FileEntry&) const { return false; }
void Index::reindexFile(const std::string&) {}
void Index::removeFile(const std::string&) {}
std::vector<std::pair<std::string, std::string>> Index::filesWhere(const std::function<bool(const FileEntry&)>&) const { return {}; }
Stats Index::stats() const { return {}; }
void Index::collect(std::vector<Root>, std::vector<FileEntry>&, int) const {}
void Index::waitForScan() {}
std::vector<FileEntry> Index::searchFiles(const std::string&, int) const { return {}; }
void Index::rescanAsync(ProgressCallback) {}
void Index::scanWorker(ProgressCallback) {}

}  // namespace ksindex
