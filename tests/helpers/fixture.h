// Shared test fixtures: a temporary folder tree that removes itself.
#pragma once

#include <string>

namespace kstest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Absolute path of a relative name inside the folder.
    std::string at(const std::string& rel) const;
    // Writes a file (creating parent folders) and returns its absolute path.
    std::string write(const std::string& rel, const std::string& content) const;
    // Creates a folder (with parents) and returns its absolute path.
    std::string mkdir(const std::string& rel) const;
    // Reads a whole file; "" when it cannot be read.
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;

private:
    std::string path_;
};

// Reads a whole file by absolute path; "" when it cannot be read.
std::string readFile(const std::string& path);
// The whole number a file holds once its writer is done with it: digits and
// then a newline, as `echo $! > file` leaves it. -1 while the file is
// missing, empty or still being written (the shell makes the file before it
// writes the number), so a wait on it waits for the number, not the file.
int numberIn(const std::string& path);
// Runs a shell command, returns its exit status (-1 when it could not run).
int sh(const std::string& command);
// Runs a shell command and returns its standard output.
std::string shOut(const std::string& command);

}  // namespace kstest
