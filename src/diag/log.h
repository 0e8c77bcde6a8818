// The library log: one diagnostic file per process, "zudodizur.log" in the current directory, for
// failures that have no error number to carry them (loading the TLS libraries, TLS handshakes and
// transfers).
//
// The first message of the process creates the file, or empties it when it exists, and writes the
// header lines "\r\n" and "Opened Log file\r\n". Every message is formatted printf-style, followed by
// "\r\n" and flushed at once. When the file cannot be created the message is dropped, and the next
// message tries again. Messages from several threads are written one at a time, never interleaved.
#pragma once

namespace qln {

constexpr const char kLogFileName[] = "zudodizur.log";

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void Log(const char* format, ...);

// For tests: closes the log and makes the next message behave as the first of a new process, writing
// to `path` (null: kLogFileName in the current directory).
void SetLogPathForTesting(const char* path);

}  // namespace qln
