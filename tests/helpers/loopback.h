// Socket plumbing shared by the test clients.
#pragma once

#include <chrono>
#include <string>

namespace kstest {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline, never negative.
int msLeft(Clock::time_point deadline);
// ASCII lower case.
std::string lowerAscii(std::string s);
// A TCP connection to 127.0.0.1:port (close-on-exec, no Nagle delay), with
// an optional receive-buffer size; -1 on failure.
int connectLoopback(int port, int receiveBuffer = 0);
// Sends every byte; false when the connection fails first.
bool sendAll(int fd, const std::string& bytes);
// Waits up to timeoutMs for readable data and appends one read of it to
// buffer; false on time-out, error or end of stream.
bool readSome(int fd, std::string& buffer, int timeoutMs);
// Reads until the peer closes (end of stream or reset), appending what comes
// to `received` when given; false when still open after timeoutMs.
bool waitPeerClosed(int fd, int timeoutMs, std::string* received);

}  // namespace kstest
