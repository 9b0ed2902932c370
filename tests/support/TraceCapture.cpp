/*
 * Captures output at the level of descriptor 1, so printf, direct writes and forked children all
 * land in one temporary file. Standard output is flushed before each switch, read or truncation,
 * because text still in the stdio buffer would otherwise be missed or end up on the wrong side.
 * The rest are small helpers for temporary directories, files and trace lines.
 */
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string readDescriptor(int fd) {
    std::string text;
    char buf[8192];
    off_t at = 0;
    ssize_t n;
    // pread leaves the file offset alone. Descriptor 1 shares that offset, so a plain read would
    // move the place where the next output goes.
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

}  // namespace

// The file is unlinked at once and read through its descriptor, so nothing is
// left behind even by a forked child that ends with _exit inside the capture.
TraceCapture::TraceCapture() {
    char tmpl[] = "/tmp/hs_trace_XXXXXX";
    file_fd_ = mkstemp(tmpl);
    if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
    unlink(tmpl);
    fflush(stdout);
    saved_stdout_ = dup(1);
    dup2(file_fd_, 1);
}

TraceCapture::~TraceCapture() {
    fflush(stdout);
    // Test failures reported inside the capture went to the file: show them.
    std::string captured = ::testing::Test::HasFailure() ? readDescriptor(file_fd_) : std::string();
    dup2(saved_stdout_, 1);
    // Printed after descriptor 1 is restored, so it reaches the real output.
    if (!captured.empty()) printf("--- output captured during the test ---\n%s--- end ---\n", captured.c_str());
    close(saved_stdout_);
    close(file_fd_);
}

std::string TraceCapture::text() {
    fflush(stdout);
    return readDescriptor(file_fd_);
}

std::vector<std::string> TraceCapture::lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

void TraceCapture::clear() {
    fflush(stdout);
    if (ftruncate(1, 0) != 0) return;
    // Without the seek, the next write after 100 truncated bytes would start at offset 100 and
    // leave 100 zero bytes before it.
    lseek(1, 0, SEEK_SET);
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/hs_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
        // Best effort.
    }
}

// A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content, int mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Done after the stream is closed; chmod sets the exact mode whatever the umask, also on a
    // file that existed before.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string stripStamp(const std::string& line) {
    static const std::regex stamp(R"(^\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )");
    std::smatch m;
    if (std::regex_search(line, m, stamp)) return line.substr(m.length());
    return line;
}
