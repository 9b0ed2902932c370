// Points standard output at a temporary file so a test can read back what the
// trace sink wrote, and restores it afterwards.
#ifndef TESTS_TRACE_CAPTURE_H
#define TESTS_TRACE_CAPTURE_H

#include <string>
#include <vector>

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Everything written to standard output since construction (or clear()).
    std::string text();
    std::vector<std::string> lines();
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
    void clear();

private:
    int saved_stdout_;
    int file_fd_;
};

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
bool fileExists(const std::string& path);

// Strips the "yy-mm-dd HH:MM:SS.uuuuuu " stamp of a trace line, when it has one.
std::string stripStamp(const std::string& line);

#endif
