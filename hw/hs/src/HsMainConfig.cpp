// The main object's configuration files: the hypervisor session table, the
// network configuration file with its device lines, and the run-time trace
// options re-read on request.
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "HsDes.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KelClient.h"
#include "KelConnectionRecord.h"
#include "RlqConnectionRecord.h"
#include "hs_util.h"

namespace {

constexpr uint16_t DEFAULT_VSLIP_NETWORK[5] = {10, 253, 0, 0, 16};

std::string netConfigPath() { return hsSettings().data_dir + "/KvoNetConfig"; }
std::string sessionConfigPath() { return hsSettings().data_dir + "/KvoSessionConfig"; }

// Reads a configuration file whole, hands it out line by line and zeroes
// what it read, since a "-nocrypt" file holds clear passwords. Only a file
// that does not exist counts as missing: one that exists but cannot be read
// must stop start-up before the rewrite replaces it with the defaults.
class LineReader {
public:
    // Does all the reading at once, so the descriptor is closed again before the first line is
    // handed out. Success shows in isOpen(); after a failure, call_ and error_ say which step
    // failed and why.
    LineReader(const char* path, mode_t mode) : path_(path) {
        // Without O_NONBLOCK a FIFO at the path would hang start-up.
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            fail("open", errno);
            return;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            fail("fstat", errno);
        } else if (!S_ISREG(st.st_mode)) {
            // An error of 0 stands for a FIFO, device or the like, for which no errno fits;
            // failure() turns it into words.
            fail("fstat", S_ISDIR(st.st_mode) ? EISDIR : 0);
        } else if (readAll(fd)) {
            // The mode is set only once the file has been read, so a file
            // refused above keeps the mode it had.
            if (fchmod(fd, mode) != 0) __VWarning("chmod of %s failed errno = %d", path, errno);
            open_ = true;
        }
        close(fd);
    }
    ~LineReader() {
        if (buffer_ != nullptr) {
            // The whole capacity is zeroed, not just the length.
            explicit_bzero(buffer_, capacity_);
            free(buffer_);
        }
    }
    // A copy would share the buffer, and the second destructor would free it again.
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool isOpen() const { return open_; }
    // The call is compared as well, so that an ENOENT from another step would not pass for a
    // missing file.
    bool isMissing() const { return error_ == ENOENT && call_ == std::string("open"); }
    // "cannot read <path>: <call>: <error text>", for a file that exists.
    std::string failure() const {
        std::string text = "cannot read " + path_ + ": " + call_ + ": ";
        text += error_ != 0 ? strerror(error_) : "not a regular file";
        return text;
    }

    // The next line without its end, split into blank-separated words.
    bool next(std::vector<std::string>& words) {
        // The words of the line before may include a password, so they are zeroed before they are
        // dropped. A blank line gives true with no words, which callers have to test before using
        // words[0]; false means the end of the file.
        for (std::string& w : words) explicit_bzero(&w[0], w.size());
        words.clear();
        if (!open_ || at_ >= length_) return false;
        const char* line = buffer_ + at_;
        const void* end = memchr(line, '\n', length_ - at_);
        size_t n = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - line) + 1 : length_ - at_;
        at_ += n;
        size_t i = 0;
        while (i < n) {
            while (i < n && isBlank(line[i])) ++i;
            size_t start = i;
            while (i < n && !isBlank(line[i])) ++i;
            if (i > start) words.emplace_back(line + start, i - start);
        }
        return true;
    }

private:
    // A file must be smaller than this. The buffer doubles from 4096 and reaches 16 MiB after
    // twelve steps; once that is full, the read that would show the end of the file has no room,
    // and EFBIG is reported.
    static constexpr size_t MAX_SIZE = 16 * 1024 * 1024;

    // Spelled out so that the split does not depend on the locale.
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    // The name is kept as a bare pointer, so pass a string literal.
    void fail(const char* call, int error) {
        call_ = call;
        error_ = error;
    }

    bool readAll(int fd) {
        for (;;) {
            // Growing before the read keeps the requested size above zero; a read of 0 bytes
            // returns 0 and would look like the end of the file.
            if (length_ == capacity_) {
                if (capacity_ >= MAX_SIZE) {
                    fail("read", EFBIG);
                    return false;
                }
                size_t grown = capacity_ == 0 ? 4096 : capacity_ * 2;
                // Not realloc, which may move the block and free the old one with clear passwords
                // still in it.
                char* bigger = static_cast<char*>(malloc(grown));
                if (bigger == nullptr) {
                    fail("read", ENOMEM);
                    return false;
                }
                if (buffer_ != nullptr) {
                    memcpy(bigger, buffer_, length_);
                    explicit_bzero(buffer_, capacity_);
                    free(buffer_);
                }
                buffer_ = bigger;
                capacity_ = grown;
            }
            ssize_t n = read(fd, buffer_ + length_, capacity_ - length_);
            if (n == 0) return true;
            if (n < 0) {
                // A signal before any data arrived is no error; the read is repeated.
                if (errno == EINTR) continue;
                fail("read", errno);
                return false;
            }
            length_ += static_cast<size_t>(n);
        }
    }

    std::string path_;
    bool open_ = false;
    const char* call_ = "";
    int error_ = 0;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
    size_t at_ = 0;
};

// A configuration file that exists but cannot be read ends start-up: the
// line goes to the log, and to standard error when that is not the log too.
void stopOnUnreadable(const LineReader& reader) {
    // Does not return: it ends with an IoException, so callers need no path after it.
    std::string text = "KZTVHSMF: " + reader.failure() + ", start-up stops";
    __VError("%s", text.c_str());
    struct stat out, err;
    // Standard output stands for the log here. Equal device and inode numbers mean both
    // descriptors lead to the same file, where a second line would be a duplicate; if either
    // cannot be examined, the line is printed anyway.
    if (fstat(1, &out) != 0 || fstat(2, &err) != 0 || out.st_dev != err.st_dev || out.st_ino != err.st_ino) {
        hs_print_escaped(stderr, "%s\n", text.c_str());
        fflush(stderr);
    }
    throw IoException("Cannot read a configuration file");
}

// Numbers as the 32-bit system read them: a sign, digits of the base up to the
// first other character, no digits give 0, and a value out of range is clamped.
int32_t readDecimal(const std::string& text, int base = 10) {
    // Read wide first, then clamped: "3000000000" gives 2147483647, "12x" gives 12 and "x" gives
    // 0.
    long long v = strtoll(text.c_str(), nullptr, base);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A time in seconds read into hundredths; false when it does not fit the
// timers' int as hundredths, or is negative.
bool readHundredths(const std::string& text, uint32_t& out) {
    // Multiplied in 64 bits, so the test sees the true product. "30" gives 3000; 21474836 seconds
    // still fit, 21474837 do not. On false the output is untouched, which keeps the caller's
    // default.
    long long v = static_cast<long long>(readDecimal(text)) * 100;
    if (v < 0 || v > INT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// A TCP port; a value outside 1..65535 (or 0..65535 where 0 means "none")
// would be stored as one number and connected as another.
bool readPort(const std::string& text, bool zero_allowed, uint32_t& out) {
    // Without the range check, 70000 cut to 16 bits would become port 4464. As above, a refused
    // value leaves the output alone.
    int32_t v = readDecimal(text);
    if (v < (zero_allowed ? 0 : 1) || v > 65535) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The name still ends in its equals sign, so the two print as one word, such as -port=70000.
void refuseOption(const std::string& name, const std::string& value) {
    __VWarning("Value of parm %s%s out of range, default kept", name.c_str(), value.c_str());
}

// Unlike readDecimal with base 16, this keeps the top bit: "ffffffff" stays ffffffff, where the
// signed reader would clamp it to 7fffffff.
uint32_t readMask(const std::string& text) {
    unsigned long v = strtoul(text.c_str(), nullptr, 16);
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Splits "-name=value" into "-name=" and the value; a switch keeps its whole word.
void splitOption(const std::string& word, std::string& name, std::string& value) {
    // Only the first equals sign splits, so a value may contain more of them. Keeping the sign in
    // the name tells a switch such as -nocrypt from an option that takes a value.
    size_t eq = word.find('=');
    if (eq == std::string::npos) {
        name = word;
        value.clear();
    } else {
        name = word.substr(0, eq + 1);
        value = word.substr(eq + 1);
    }
}

void echoOption(const std::string& name, const std::string& value) {
    // Strips the leading dash and the trailing equals sign, "-port=" to "port", so the name must
    // have both. Passwords must not be passed here; the caller leaves out -authtok.
    std::string bare = name.substr(1, name.size() - 2);
    hs_print_escaped(stdout, "%s:%s\n", bare.c_str(), value.c_str());
    fflush(stdout);
}

// Only printable non-blank bytes reach the file, so no outside text can add
// words or lines to it.
bool printableWord(const std::string& value) {
    // An empty value passes, as it can neither split a word nor break a line.
    for (unsigned char c : value)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// A text the writer could not write back is refused as it is read, so that a
// rewrite does not change it.
bool keepWritable(const std::string& name, const std::string& value) {
    if (printableWord(value)) return true;
    // The warning names the option but not its value, which may be a password token.
    __VWarning("KZTVHSMF: value of %s refused: a byte outside 0x21..0x7E, default kept", name.c_str());
    return false;
}

// Either the whole option is added or nothing, in which case the line keeps its length; addAuthtok
// relies on that.
void addOption(std::string& line, const char* name, const std::string& value) {
    if (!printableWord(value)) {
        __VError("KZTVHSMF: option %s not written: its value holds a byte outside 0x21..0x7E", name);
        return;
    }
    line += ' ';
    line += name;
    line += value;
}

// A number gives digits alone, so it needs no check.
void addOption(std::string& line, const char* name, unsigned long long value) {
    line += ' ';
    line += name;
    line += std::to_string(value);
}

// Takes host order, as IpRecord stores it.
std::string dotted(uint32_t address_host_order) {
    char text[INET_ADDRSTRLEN + 1];
    return ipv4addrToString(text, htonl(address_host_order));
}

// The options both device kinds share; false when the name is not one of them.
template <typename Record>
bool applyCommonOption(Record* record, const std::string& name, const std::string& value) {
    // True means that the name is known, not that the value was taken: a refused number, or a word
    // other than those listed, leaves the field as it was.
    if (name == "-tooltype=") {
        if (value == "lpar")
            record->management_type = LPAR_MANAGEMENT;
        else if (value == "pvb")
            record->management_type = NETWORK_MANAGEMENT;
    } else if (name == "-port=") {
        if (!readPort(value, false, record->port_number)) refuseOption(name, value);
    } else if (name == "-msgtimeout=") {
        if (!readHundredths(value, record->message_timeout)) refuseOption(name, value);
    } else if (name == "-pollfreq=") {
        if (!readHundredths(value, record->polling_frequency)) refuseOption(name, value);
    } else if (name == "-wirl=") {
        if (value == "y")
            record->wirl_stat = 1;
        else if (value == "n")
            record->wirl_stat = 0;
    } else if (name == "-authtoklastupdtimestamp=") {
        record->authtok_last_upd_timestamp = strtoull(value.c_str(), nullptr, 10);
    } else if (name == "-mtms=") {
        if (keepWritable(name, value)) record->mtms = value;
    } else if (name == "-slot=") {
        // Here an unknown value does change the field: anything but A or B gives U.
        record->slot = value == "A" ? 'A' : value == "B" ? 'B' : 'U';
    } else if (name == "-ignorepwdchg=") {
        if (value == "y")
            record->ignore_password_changes = true;
        else if (value == "n")
            record->ignore_password_changes = false;
    } else if (name == "-connecttimeout=") {
        // The connect time-out runs as hundredths too.
        uint32_t hundredths;
        // The conversion serves as a range check; the field itself stays in seconds, so "45"
        // becomes 4500 and is stored as 45.
        if (readHundredths(value, hundredths))
            record->connection_timeout_seconds = hundredths / 100;
        else
            refuseOption(name, value);
    } else {
        return false;
    }
    return true;
}

// The head of a device line both kinds share, up to the options.
template <typename Record>
void writeCommonHead(std::string& line, const Record* record) {
    // Addresses come first because the parser takes the words before the first dash as addresses.
    // Empty slots are skipped, and the first address written is the one that keys the password
    // token.
    for (int slot = 0; slot < IP_RECORD_SLOTS; ++slot) {
        uint32_t address = record->ip_record.record_list[slot];
        if (address == 0) continue;
        line += dotted(address);
        line += ' ';
    }
    if (record->management_type == LPAR_MANAGEMENT)
        addOption(line, "-tooltype=", std::string("lpar"));
    else if (record->management_type == NETWORK_MANAGEMENT)
        addOption(line, "-tooltype=", std::string("pvb"));
    // Defaults are left out; a missing option leaves the record as its constructor made it.
    if (record->port_number != DEFAULT_KEL_DOVA_MESSAGE_SERVER_PORT)
        addOption(line, "-port=", record->port_number);
}

// The name under which the password is encrypted. It must equal the first address word of the
// written line, because parseKvoNetConfig decrypts with that word as the host name. The stored
// host name serves only when no slot holds an address.
template <typename Record>
std::string tokenHostname(const Record* record) {
    for (int slot = 0; slot < IP_RECORD_SLOTS; ++slot)
        if (record->ip_record.record_list[slot] != 0) return dotted(record->ip_record.record_list[slot]);
    return record->hostname;
}

// The trace options, read at start-up and again by the state-dump signal;
// false when the name is none of them.
bool applyTraceOption(const std::string& name, const std::string& value) {
    if (name == "-trace=") {
        hs_util_trace_level = readMask(value);
    } else if (name == "-trace_detail=") {
        // Hexadecimal, matching the %x of the writer. Zero is stored without calling
        // setTraceDetail.
        hs_util_trace_detail = static_cast<uint32_t>(readDecimal(value, 16));
        if (hs_util_trace_detail != 0) setTraceDetail(static_cast<int>(hs_util_trace_detail));
    } else if (name == "-nologging") {
        // This switch works one way: reading a file that lacks the word does not turn logging on
        // again.
        hs_util_logging = false;
    } else if (name == "-trace_entries=") {
        trace_max_entries = readDecimal(value);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Loads the session table, one line per session: number, up buffers, down buffers and capability
// bytes, all in hex. "1f 10 8 0a0b" sets session 0x1f to 16 up, 8 down and the bytes 0x0a, 0x0b.
// The file is optional, but one that exists and cannot be read stops start-up.
void HsMain::parseKvoSessionConfig() {
    std::string path = sessionConfigPath();
    LineReader reader(path.c_str(), 0600);
    if (reader.isMissing()) return;
    if (!reader.isOpen()) stopOnUnreadable(reader);
    std::vector<std::string> words;
    while (reader.next(words)) {
        if (words.empty() || words[0][0] == '#') continue;
        // Missing words become empty strings, which strtoul reads as 0; words after the fourth are
        // dropped. The indexes below are therefore valid for a short line too.
        words.resize(4);
        // The cast keeps the low 16 bits: "12345" gives session 0x2345.
        uint16_t session = static_cast<uint16_t>(strtoul(words[0].c_str(), nullptr, 16));
        SessionConfigRecord config;
        config.up_buffers = static_cast<uint16_t>(strtoul(words[1].c_str(), nullptr, 16));
        config.down_buffers = static_cast<uint16_t>(strtoul(words[2].c_str(), nullptr, 16));
        const std::string& caps = words[3];
        // Two digits make a byte; a single digit left at the end is ignored, so "0a0" gives just
        // 0x0a.
        for (size_t i = 0; i + 1 < caps.size(); i += 2)
            config.capabilities.push_back(static_cast<uint8_t>(strtoul(caps.substr(i, 2).c_str(), nullptr, 16)));
        __VTrace("session %x, up %x, down %x, cap %s", session, config.up_buffers, config.down_buffers, caps.c_str());
        KelClient::setQUILSessionConfig(session, config);
    }
}

// Builds the device records from the configuration file. VEV lines set global options and take
// effect from there on, so a line with -nocrypt has to stand before the device lines whose clear
// passwords it concerns. Each device line goes through three stages: addresses, options, then
// entry into its list with a vport and a timer.
void HsMain::parseKvoNetConfig() {
    touchAllRecords();
    if (client_manager.getVEVMode() == CLUSTER_MODE) {
        hs_trace("KZTVHSMF: Running Cluster Mode, no reading config file");
        return;
    }
    // Records already present mean that the file was read or devices were added; reading again
    // would list them twice.
    if (!s_kelConnectList.empty() || !s_rlqConnectList.empty()) return;
    std::string path = netConfigPath();
    LineReader reader(path.c_str(), 0600);
    if (reader.isMissing()) return;
    if (!reader.isOpen()) stopOnUnreadable(reader);

    std::vector<std::string> words;
    std::string name, value, password;
    while (reader.next(words)) {
        if (words.empty() || words[0][0] == '#') continue;
        // Refers into the words, so it is valid until the next line is read.
        const std::string& key = words[0];
        bool kel = key == "KEL";
        bool rlq = key == "RLQ" || key == "RLD";
        if (key == "VEV") {
            for (size_t i = 1; i < words.size(); ++i) {
                splitOption(words[i], name, value);
                unsigned a, b, c, d, prefix;
                char tail;
                if (name == "-vslipnet=" &&
                    sscanf(value.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &prefix, &tail) == 5 && a < 256 &&
                    b < 256 && c < 256 && d < 256 && prefix <= 32) {
                    vslipd_network_address[0] = static_cast<uint16_t>(a);
                    vslipd_network_address[1] = static_cast<uint16_t>(b);
                    vslipd_network_address[2] = static_cast<uint16_t>(c);
                    vslipd_network_address[3] = static_cast<uint16_t>(d);
                    vslipd_network_address[4] = static_cast<uint16_t>(prefix);
                } else if (name == "-mtms=") {
                    // The tokens' keys come from it: it must survive the rewrite.
                    if (keepWritable(name, value)) {
                        setKvoMTMS(value.c_str());
                        // The flag makes the writer put the option back.
                        s_kvo_mtms_is_overridden = true;
                    }
                } else if (applyTraceOption(name, value)) {
                    // A trace option: already applied.
                } else if (name == "-nocrypt") {
                    // The writer leaves this switch out, since by then it writes passwords as
                    // tokens.
                    m_nocpt = true;
                    __VTrace("encryption disabled");
                } else if (name == "-nowriteconfig") {
                    // Rewrites then go to a file beside this one, with .new added to its name.
                    m_do_not_overwrite_kvonetconfig = true;
                    __VTrace("overwriting KvoNetConfig has been disabled");
                } else {
                    __VWarning("Unrecognized VEV parm (%s)", words[i].c_str());
                }
            }
            continue;
        }
        if (!kel && !rlq) {
            __VWarning("unrecognized key: (%s)", key.c_str());
            continue;
        }

        // Looking at the first character is valid because the reader yields no empty words.
        size_t first_option = 1;
        while (first_option < words.size() && words[first_option][0] != '-') ++first_option;
        if (first_option == 1) {
            // Without an address the link would connect to 0.0.0.0, the console itself.
            __VWarning("%s line without an address skipped", key.c_str());
            continue;
        }

        // One of the two is created, and ip_record and hostname point into it, so the address code
        // serves both kinds. Until it enters its list the record belongs to this function, hence
        // the deletes on the ways out; deleting the null one does nothing.
        KelConnectionRecord* kel_record = nullptr;
        RlqConnectionRecord* rlq_record = nullptr;
        IpRecord* ip_record;
        std::string* hostname;
        if (kel) {
            kel_record = new KelConnectionRecord("");
            ip_record = &kel_record->ip_record;
            hostname = &kel_record->hostname;
        } else {
            rlq_record = new RlqConnectionRecord("");
            ip_record = &rlq_record->ip_record;
            hostname = &rlq_record->hostname;
        }
        // Declared outside the try block so that the handler can name the word that failed.
        size_t word = 1;
        try {
            for (; word < first_option; ++word) {
                // Address 0 would be the console itself, and the writer drops it.
                uint32_t address = resolveIPAddress(words[word]);
                if (address == 0) {
                    __VWarning("%s address word (%s) gives no address, skipped", key.c_str(), words[word].c_str());
                    continue;
                }
                // The resolver answers in network order, while the address record keeps host
                // order.
                ip_record->addIpAddress(ntohl(address));
                if (kel)
                    __VTrace("Found KEL key for (%s)", words[word].c_str());
                else
                    __VTrace("Found RLQ key for (%s)", words[word].c_str());
                // The first usable address word names the device and keys its password, so it must
                // be set before the options are read.
                if (hostname->empty()) *hostname = words[word];
            }
        } catch (IoException&) {
            // The resolver's own lines do not say where the word came from.
            __VError("KZTVHSMF: %s: address %s of a %s line does not resolve, start-up stops", path.c_str(),
                     words[word].c_str(), key.c_str());
            delete kel_record;
            delete rlq_record;
            throw;
        }
        // Reached when each address word gave address 0.
        if (hostname->empty()) {
            __VWarning("%s line without an address skipped", key.c_str());
            delete kel_record;
            delete rlq_record;
            continue;
        }
        // The current address is put back to its start before it is read, then kept in network
        // order.
        ip_record->resetCurrentIpAddr();
        uint32_t current = htonl(ip_record->getCurrentIp());

        // Held in a local variable until all options are read; 0 means no stream connection.
        uint16_t stream_port = DEFAULT_KEL_DOVA_STREAM_SERVER_PORT;
        std::string unreadable;
        for (size_t i = first_option; i < words.size(); ++i) {
            splitOption(words[i], name, value);
            bool known = true;
            if (name == "-authtok=") {
                std::string& authtok = kel ? kel_record->authtok : rlq_record->authtok;
                // A repeated option replaces the earlier one, so the former password is zeroed and
                // the kept token forgotten first. A token that does not decrypt is saved as it
                // stands, so that a rewrite does not lose it.
                explicit_bzero(&authtok[0], authtok.size());
                authtok.clear();
                unreadable.clear();
                if (m_nocpt && !printableWord(value))
                    // It could not be written back as it was read.
                    __VWarning("KZTVHSMF: clear password of %s refused: a byte outside 0x21..0x7E", hostname->c_str());
                else if (m_nocpt && value.size() >= TOKEN_PLAIN_SIZE)
                    // The rewrite turns it into a token, which has no room for it.
                    __VWarning("KZTVHSMF: clear password of %s refused: longer than %d bytes", hostname->c_str(),
                               static_cast<int>(TOKEN_PLAIN_SIZE - 1));
                else if (readAuthtok(*hostname, value, password))
                    authtok = password;
                else if (keepWritable(name, value))
                    unreadable = value;
                // The scratch buffer is zeroed in each branch, also when nothing was decrypted.
                explicit_bzero(&password[0], password.size());
            } else if (kel) {
                if (applyCommonOption(kel_record, name, value)) {
                } else if (name == "-ttyport=") {
                    uint32_t port;
                    if (readPort(value, true, port))
                        stream_port = static_cast<uint16_t>(port);
                    else
                        refuseOption(name, value);
                } else if (name == "-masterslavecounter=") {
                    // The cast keeps the low 16 bits.
                    kel_record->master_slave_counter = static_cast<uint16_t>(readDecimal(value));
                } else if (name == "-quilopentimeout=") {
                    if (!readHundredths(value, kel_record->quil_session_open_timeout)) refuseOption(name, value);
                } else {
                    known = false;
                    __VWarning("Unrecognized KEL parm (%s)", words[i].c_str());
                }
            } else if (!applyCommonOption(rlq_record, name, value)) {
                known = false;
                __VWarning("Unrecognized RLQ parm (%s)", words[i].c_str());
            }
            // Switches, unknown names and the password are not echoed.
            if (known && name != "-authtok=" && name.back() == '=') echoOption(name, value);
        }
        // The last option of the line may have been the password.
        explicit_bzero(&value[0], value.size());

        if (kel) {
            kel_record->ipv4_address_from_hostname = current;
            kel_record->unreadable_authtok = unreadable;
            // Taken after the option loop, because the timestamp option is written behind the
            // token. The writer compares the two stamps: while they are equal, no newer password
            // has come and the kept token is still the right one.
            kel_record->unreadable_authtok_timestamp = kel_record->authtok_last_upd_timestamp;
            kel_record->client_number = 0;
            __VTrace("Setting alarm to try to connect in 0 seconds");
            kel_record->alarm.setTimer(0);
            kel_record->vport = allocateVport();
            __VTrace("KEL addr(%s), port(%d), tty(%d), wirl(%d), vport(%d)", kel_record->hostname.c_str(),
                     static_cast<int>(kel_record->port_number), stream_port, static_cast<int>(kel_record->wirl_stat),
                     static_cast<int>(kel_record->vport));
            kel_record->stream_client_number = 0;
            if (stream_port != 0) {
                kel_record->stream_port_number = stream_port;
                // The stream has a vport of its own; a stream vport of 0 later tells the writer
                // that the stream was switched off.
                kel_record->stream_vport = allocateVport();
            } else {
                kel_record->stream_port_number = 0;
                kel_record->stream_vport = 0;
            }
            // From here on the list holds the record, and recordListChanged follows each
            // insertion.
            s_kelConnectList.push_back(kel_record);
            recordListChanged();
        } else {
            // As for a KEL record, but without a stream.
            rlq_record->ipv4_address_from_hostname = current;
            rlq_record->unreadable_authtok = unreadable;
            rlq_record->unreadable_authtok_timestamp = rlq_record->authtok_last_upd_timestamp;
            rlq_record->client_number = 0;
            __VTrace("Setting alarm to try to connect in 0 seconds");
            rlq_record->alarm.setTimer(0);
            rlq_record->vport = allocateVport();
            __VTrace("RLQ addr(%s), port(%d), wirl(%d), vport(%d)", rlq_record->hostname.c_str(),
                     static_cast<int>(rlq_record->port_number), static_cast<int>(rlq_record->wirl_stat),
                     static_cast<int>(rlq_record->vport));
            s_rlqConnectList.push_back(rlq_record);
            recordListChanged();
        }
    }
}

// Counts rewrites begun, including those that fail later on; cluster mode does not count.
unsigned long HsMain::s_kvo_net_config_writes = 0;

// Just notes that the file is out of date, so several changes can share one write by
// writeMarkedKvoNetConfig.
void HsMain::markKvoNetConfig() {
    if (client_manager.getVEVMode() == CLUSTER_MODE) {
        hs_trace("KZTVHSMF: Running Cluster Mode, no updating config file");
        return;
    }
    kvo_net_config_marked = true;
}

void HsMain::writeMarkedKvoNetConfig() {
    if (kvo_net_config_marked) writeKvoNetConfig();
}

// Rebuilds the whole file from memory and swaps it in. Nothing is carried over from the old text:
// comment lines, unknown options and -trace_entries disappear. Each option written has to be one
// that parseKvoNetConfig can read back to the same value.
void HsMain::writeKvoNetConfig() {
    if (client_manager.getVEVMode() == CLUSTER_MODE) {
        hs_trace("KZTVHSMF: Running Cluster Mode, no updating config file");
        return;
    }
    // Cleared here, so that a direct call also settles a pending mark.
    kvo_net_config_marked = false;
    ++s_kvo_net_config_writes;
    std::string text = "VEV ";
    if (memcmp(vslipd_network_address, DEFAULT_VSLIP_NETWORK, sizeof DEFAULT_VSLIP_NETWORK) != 0) {
        // Five 16-bit numbers with the option name and separators need at most 40 characters.
        char net[64];
        snprintf(net, sizeof net, "-vslipnet=%u.%u.%u.%u/%u ", vslipd_network_address[0], vslipd_network_address[1],
                 vslipd_network_address[2], vslipd_network_address[3], vslipd_network_address[4]);
        text += net;
    }
    if (s_kvo_mtms_is_overridden) addOption(text, "-mtms=", std::string(getKvoMTMS()));
    char hex[16];
    snprintf(hex, sizeof hex, "%x", hs_util_trace_level);
    addOption(text, "-trace=", std::string(hex));
    if (hs_util_trace_detail != 0) {
        snprintf(hex, sizeof hex, "%x", hs_util_trace_detail);
        addOption(text, "-trace_detail=", std::string(hex));
    }
    if (!hs_util_logging) text += " -nologging";
    if (m_do_not_overwrite_kvonetconfig) text += " -nowriteconfig";
    text += '\n';

    // Generic over the record type, so both device kinds share one rule: a known password is
    // encrypted anew, else a token that could not be read goes back unchanged, else nothing is
    // written.
    auto addAuthtok = [this](std::string& line, const auto* record) {
        std::string token;
        if (!record->authtok.empty()) {
            token = encAuthtok(tokenHostname(record), record->authtok);
        } else if (!record->unreadable_authtok.empty() &&
                   record->authtok_last_upd_timestamp == record->unreadable_authtok_timestamp) {
            token = record->unreadable_authtok;
        }
        if (token.empty()) return;
        // addOption may refuse the token. Comparing lengths shows that, and then no timestamp is
        // written without its password.
        size_t before = line.size();
        addOption(line, "-authtok=", token);
        if (line.size() != before && record->authtok_last_upd_timestamp != 0)
            addOption(line, "-authtoklastupdtimestamp=", static_cast<unsigned long long>(record->authtok_last_upd_timestamp));
    };

    for (const KelConnectionRecord* record : s_kelConnectList) {
        std::string line = "KEL ";
        writeCommonHead(line, record);
        // A stream that is off must be written as 0, since a missing option means the default
        // port.
        if (record->stream_vport == 0)
            addOption(line, "-ttyport=", 0ULL);
        else if (record->stream_port_number != DEFAULT_KEL_DOVA_STREAM_SERVER_PORT)
            addOption(line, "-ttyport=", record->stream_port_number);
        // Undoes readHundredths: 3000 is written as 30, and a part of a second is dropped.
        if (record->message_timeout != DEFAULT_KEL_MESSAGE_TIMEOUT_MS)
            addOption(line, "-msgtimeout=", record->message_timeout / 100);
        if (record->polling_frequency != DEFAULT_KEL_POLLING_FREQUENCY_MS)
            addOption(line, "-pollfreq=", record->polling_frequency / 100);
        addOption(line, "-wirl=", std::string(record->wirl_stat != 0 ? "y" : "n"));
        addAuthtok(line, record);
        if (!record->mtms.empty()) addOption(line, "-mtms=", record->mtms);
        // A slot byte that is not printable makes addOption leave the option out.
        addOption(line, "-slot=", std::string(1, record->slot));
        addOption(line, "-masterslavecounter=", record->master_slave_counter);
        addOption(line, "-ignorepwdchg=", std::string(record->ignore_password_changes ? "y" : "n"));
        if (record->quil_session_open_timeout != DEFAULT_QUIL_SESSION_OPEN_TIMEOUT)
            addOption(line, "-quilopentimeout=", record->quil_session_open_timeout / 100);
        if (record->connection_timeout_seconds != DEFAULT_CONNECTION_TIMEOUT_SECONDS)
            addOption(line, "-connecttimeout=", record->connection_timeout_seconds);
        text += line;
        text += '\n';
    }
    // The same order as for KEL, without the stream port, the master-slave counter and the session
    // open time-out.
    for (const RlqConnectionRecord* record : s_rlqConnectList) {
        std::string line = "RLQ ";
        writeCommonHead(line, record);
        if (record->message_timeout != DEFAULT_KEL_MESSAGE_TIMEOUT_MS)
            addOption(line, "-msgtimeout=", record->message_timeout / 100);
        if (record->polling_frequency != DEFAULT_KEL_POLLING_FREQUENCY_MS)
            addOption(line, "-pollfreq=", record->polling_frequency / 100);
        addOption(line, "-wirl=", std::string(record->wirl_stat != 0 ? "y" : "n"));
        addAuthtok(line, record);
        if (!record->mtms.empty()) addOption(line, "-mtms=", record->mtms);
        addOption(line, "-slot=", std::string(1, record->slot));
        addOption(line, "-ignorepwdchg=", std::string(record->ignore_password_changes ? "y" : "n"));
        // Always written: a power controller reads an absent value as 45, not 600.
        addOption(line, "-connecttimeout=", record->connection_timeout_seconds);
        text += line;
        text += '\n';
    }

    // A crash mid-write must never leave a cut file: write aside, then rename.
    std::string path = netConfigPath();
    if (m_do_not_overwrite_kvonetconfig) path += ".new";
    // In the same directory, hence on the same file system, which the atomic rename needs.
    std::string temporary = path + ".tmp";
    // O_TRUNC discards what an interrupted run left behind, and O_NOFOLLOW makes the open fail
    // when the name is a symbolic link.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        __VError("KZTVHSMF: cannot create %s errno = %d", temporary.c_str(), errno);
        return;
    }
    // The mode given to open counts only for a newly created file; a leftover would keep its own.
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    // A write may take only part of the text, so the rest is sent again from where it stopped. A
    // signal is retried; another failure leaves the loop with ok false.
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the new name points to it, or a crash could leave the
    // renamed file incomplete.
    if (ok && fsync(fd) != 0) ok = false;
    // Saved now because close may change errno.
    int err = errno;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        __VError("KZTVHSMF: writing %s failed errno = %d", path.c_str(), err);
        // The old configuration file is still in place, as the rename did not happen; only the
        // partial copy goes.
        unlink(temporary.c_str());
    }
}

// Applies the trace options of the VEV lines to the running process. Device lines are skipped, so
// no record or password changes.
void HsMain::resetRunTimeParameter() {
    std::string path = netConfigPath();
    LineReader reader(path.c_str(), 0400);
    // Unlike at start-up, a missing or unreadable file is merely traced and the current options
    // stay in force.
    if (!reader.isOpen()) {
        hs_trace("HsMain::resetRunTimeParameter(), can not open cfg file");
        return;
    }
    std::vector<std::string> words;
    std::string name, value;
    while (reader.next(words)) {
        if (words.empty() || words[0] != "VEV") continue;
        for (size_t i = 1; i < words.size(); ++i) {
            splitOption(words[i], name, value);
            // The result is ignored: other VEV options, such as -vslipnet or -mtms, have no effect
            // on this path.
            applyTraceOption(name, value);
        }
    }
}
