// Writes a typed-key file: mkkelkey <file> (<version> <type hex> <value hex>)...
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    // The program name and the file take two words, so one key makes argc 5 and two keys make it
    // 8.
    if (argc < 5 || (argc - 2) % 3 != 0) {
        fprintf(stderr, "usage: mkkelkey <file> (<version> <type hex> <value hex>)...\n");
        return 2;
    }
    std::string text = "# typed keys: <version> <type hex> <value hex>\n";
    for (int i = 2; i < argc; i += 3) text += std::string(argv[i]) + " " + argv[i + 1] + " " + argv[i + 2] + "\n";
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write counts as a failure, and close is checked because some file systems report
    // write errors only there.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
