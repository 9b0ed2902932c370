// The peer-server side of the main object: the peer listener, peer lists and peer links.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <sstream>
#include <vector>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GlobalPeer.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "hs_util.h"

namespace {

// At least two successful passes are needed, because getLocalAddress settles only when two lengths
// in a row agree.
constexpr int IFCONF_PASSES = 10;
constexpr size_t VERSION_LINE_MAX = 255;  // the command's lines are read 256 bytes at a time

std::string dataPath(const std::string& name) { return hsSettings().data_dir + "/" + name; }

// The server never writes the peer lists but keeps them private whenever it reads them.
bool openPeerList(std::ifstream& in, const std::string& name) {
    std::string path = dataPath(name);
    // The result is not checked: if the list does not exist, the open below fails and the caller
    // gets false.
    chmod(path.c_str(), 0600);
    in.open(path);
    return in.is_open();
}

// A new record starts in WAITING_FOR_CONNECT, which checkGlobalPeers passes over, since it dials
// only records in WAITING_TO_CONNECT. The type and version texts are starting values that depend
// on the list the entry came from.
GlobalConfig::GlobalPeerRecord newPeerRecord(HsMain::PeerListKind kind) {
    GlobalConfig::GlobalPeerRecord record;
    bool qrv = kind == HsMain::QRV_NET_CONFIG;
    record.status = GlobalConfig::WAITING_FOR_CONNECT;
    record.client_number = 0;
    record.fd = 0;
    record.peer_type = qrv ? "QRV" : "KVO";
    record.kvo_version = qrv ? "QRV" : "KVO v3";
    record.udr_version = qrv ? "QRV" : "N/A";
    record.traz_version = qrv ? "QRV" : "N/A";
    return record;
}

// The pointer leads into the list itself and is good only as long as that record stays there.
// Callers therefore search again by address after a call that may change the list.
GlobalConfig::GlobalPeerRecord* findPeer(GlobalConfig::PeerList& list, const std::string& address) {
    for (GlobalConfig::GlobalPeerRecord& record : list)
        if (record.string_address == address) return &record;
    return nullptr;
}

// A missing or unreadable file gives an empty version, not an error.
std::string readVersionFile(const std::string& name) {
    std::ifstream in(dataPath(name));
    if (!in.is_open()) return std::string();
    std::string version = HsMain::parseRpmVersion(in);
    __VTrace("the kvo version # is %s\n", version.c_str());
    return version;
}

}  // namespace

// Opens the listening socket for peers on all local addresses. On success global_fd holds the
// descriptor and is also returned; on failure it is -1 and an IoException is thrown.
int HsMain::openReHsSocket() {
    hs_trace("KZTVHSMT: -> HsMain::openReHsSocket()");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        hs_trace("KZTVHSMD: HsMain::openReHsSocket() failed during socket() errno = %d", errno);
        global_fd = -1;
        throw IoException("Error creating hs server socket.");
    }
    global_fd = fd;
    int one = 1;
    // This has to come before the bind, which would otherwise fail after a restart while old
    // connections on the port linger in TIME_WAIT. A failure here is only traced, and the bind is
    // tried anyway.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        hs_trace("KZTVHSMD: HsMain::openReHsSocket() failed during setsockopt() errno = %d", errno);
    memset(&global_addr, 0, sizeof global_addr);
    global_addr.sin_family = AF_INET;
    global_addr.sin_port = htons(hsSettings().peer_port);
    global_addr.sin_addr.s_addr = htonl(INADDR_ANY);

    ListenStep failed = bindAndListen(fd, global_addr);
    if (failed != LISTEN_OK) {
        // errno is saved at once, because the trace and close() may change it.
        int err = errno;
        const char* step = failed == LISTEN_BIND ? "bind()" : failed == LISTEN_FCNTL ? "fcntl()" : "listen()";
        hs_trace("KZTVHSMD: HsMain::openReHsSocket() failed during %s errno = %d", step, err);
        close(fd);
        global_fd = -1;
        throw IoException(listenFailureText(failed));
    }
    hs_trace("KZTVHSMD: HsMain hs server socket opened on fd = %d", fd);
    hs_trace("KZTVHSMT: <- HsMain::openReHsSocket()");
    return global_fd;
}

// Turns each usable line into one peer with its addresses. Records are appended to out, so that
// parseGlobalKvoNetConfig can read two lists into one.
void HsMain::readPeerList(std::istream& in, PeerListKind kind, GlobalConfig::PeerList& out) {
    std::string line;
    while (std::getline(in, line)) {
        hs_trace("reading peer config file %s\n", line.c_str());
        // A '#' anywhere drops the whole line, not just the part after it.
        if (line.find('#') != std::string::npos) continue;
        GlobalConfig::GlobalPeerRecord record = newPeerRecord(kind);
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            struct in_addr a;
            int rc = inet_pton(AF_INET, word.c_str(), &a);
            if (rc == 0) {
                hs_trace("KZTVHSMF: %s is not a valid peer ip_address", word.c_str());
                break;
            }
            if (rc < 0) {
                hs_trace("KZTVHSMF: Failed during inet_pton for %s, errno= %d", word.c_str(), errno);
                break;
            }
            // Two are held; further ones are ignored.
            record.peer_ip_record.addIpAddress(ntohl(a.s_addr));
        }
        // Blank lines and lines that start with a bad word have no main address and make no
        // record.
        if (record.peer_ip_record.getMainIp() == 0) continue;
        record.ip_address = record.peer_ip_record.getMainIp();
        // The text is rebuilt from the number, so that it has one fixed form for findPeer to
        // compare.
        record.string_address = dottedHostOrder(record.ip_address);
        out.push_back(record);
    }
}

// Reads the peer lists and brings the global configuration in line with them. In standalone mode
// both lists count and either one may be missing. In other modes only the main list is read, and
// without it the call ends with nothing changed.
void HsMain::parseGlobalKvoNetConfig() {
    __VInPrint("HsMain::parseGlobalKvoNetConfig");
    bool standalone = client_manager.getVEVMode() == STANDALONE_MODE;
    const HsSettings& settings = hsSettings();
    std::ifstream peers;
    PeerListKind first = RE_NET_CONFIG;
    if (!openPeerList(peers, settings.peer_list_name)) {
        if (!standalone) return;
        if (!openPeerList(peers, settings.qrv_peer_list_name)) return;
        first = QRV_NET_CONFIG;
    }
    parse_state = KVO_IP_PENDING;
    config_peer_list.clear();
    readPeerList(peers, first, config_peer_list);
    if (first == RE_NET_CONFIG && standalone) {
        std::ifstream qrv;
        if (openPeerList(qrv, settings.qrv_peer_list_name)) {
            readPeerList(qrv, QRV_NET_CONFIG, config_peer_list);
        } else {
            // The second list is optional here: the failure is only printed, and the peers from
            // the first list are still used.
            if (qrv.eof()) printf("eof bit is set\n");
            if (qrv.fail()) printf("fail bit is set\n");
            if (qrv.bad()) printf("bad bit is set\n");
            printf("failed when reading the qrv net config file\n");
            fflush(stdout);
        }
    }
    parse_state = BEGIN_PARSE;
    // An empty configuration leaves the known peers as they are.
    if (config_peer_list.empty()) return;
    // The order matters: getLocalAddress marks this machine's own record in config_peer_list, or
    // empties the list, before addNewPeers takes it over. No return may be placed between begin
    // and end, or the modification would stay open.
    bool in_charge = global_config.beginQuorumModification();
    global_config.removeDefunctPeers(config_peer_list);
    getLocalAddress();
    global_config.addNewPeers(config_peer_list);
    global_config.endQuorumModification(in_charge, false, false);
}

// Finds which configured peer is this machine by comparing the addresses of its network interfaces
// with the peer records. The interface list is read into addr_buffer, a member that keeps its
// grown size for later calls.
void HsMain::getLocalAddress() {
    hs_trace("In the getlocaladress function for linux\n");
    struct ifconf ifc;
    memset(&ifc, 0, sizeof ifc);
    int last_len = -1;
    bool settled = false;
    // SIOCGIFCONF cuts a long list short without an error, so the buffer grows until the length
    // stops changing. With three interfaces, 40-byte entries and an 80-byte buffer, the passes
    // return 80, 120 and 120, and the third one settles it.
    for (int pass = 0; pass < IFCONF_PASSES && !settled; ++pass) {
        ifc.ifc_len = addr_buffer_len;
        ifc.ifc_buf = addr_buffer;
        if (ioctl(hs_fd, SIOCGIFCONF, &ifc) < 0) {
            if (errno == EINVAL)
                hs_trace("KZTVHSMD: ioctl failed addr_buffer_len = %d, ifc_len = %d", addr_buffer_len, ifc.ifc_len);
            else
                hs_trace("KZTVHSMD: ioctl failed with errno = %d", errno);
            // A failed pass uses up one of the tries and leaves the buffer as it is.
            continue;
        }
        // The loop must end before the buffer is replaced below, because the entries are read from
        // it afterwards.
        if (ifc.ifc_len == last_len) {
            settled = true;
            break;
        }
        last_len = ifc.ifc_len;
        // One more entry: an entry is a whole struct ifreq, 40 bytes on a 64-bit build.
        int grown = addr_buffer_len + static_cast<int>(sizeof(struct ifreq));
        delete[] addr_buffer;
        addr_buffer = new char[grown];
        memset(addr_buffer, 0, static_cast<size_t>(grown));
        addr_buffer_len = grown;
    }
    // Without a settled list nothing is marked as local, and config_peer_list stays as it was
    // read.
    if (!settled) {
        hs_trace("KZTVHSMD: ioctl failed, loop failed addr_buffer_len = %d, ifc_len = %d", addr_buffer_len, last_len);
        return;
    }
    int entries = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    for (int i = 0; i < entries; ++i) {
        struct ifreq entry;
        // The entry is copied out because a char buffer gives no guarantee of the alignment that a
        // struct ifreq needs. The socket address below is copied for a similar reason, to avoid
        // reading it through another type.
        memcpy(&entry, addr_buffer + i * sizeof(struct ifreq), sizeof entry);
        if (entry.ifr_addr.sa_family != AF_INET) continue;
        struct sockaddr_in in;
        memcpy(&in, &entry.ifr_addr, sizeof in);
        uint32_t address = ntohl(in.sin_addr.s_addr);
        for (GlobalConfig::GlobalPeerRecord& record : config_peer_list) {
            if (!record.peer_ip_record.isExist(address)) continue;
            hs_trace("KZTVHSMF: Local ostrand peer identified: %s", record.string_address.c_str());
            // The first interface address found in a record decides, and the search ends there.
            // Getting the KVO version runs an external command, so this step can take a while.
            record.status = GlobalConfig::LOCAL_PEER;
            record.peer_type = "KVO";
            global_config.setLocalPeerType("KVO");
            global_config.setLocalKVOVersion(getKvoVersion());
            global_config.setLocalUDRVersion(getUdrVersion());
            global_config.setLocalTRAZVersion(getTrazVersion());
            localAddressUpdate(record.ip_address, record.string_address);
            return;
        }
    }
    // No configured peer is this machine. The list is emptied, so the addNewPeers call that
    // follows in parseGlobalKvoNetConfig adds none of them, and the local address is set to
    // 0xFFFFFFFF.
    config_peer_list.clear();
    global_config.removeDefunctPeers(config_peer_list);
    localAddressUpdate(0xFFFFFFFF, std::string());
    hs_trace("KZTVHSMD: Unable to determine local peer address.");
}

void HsMain::localAddressUpdate(uint32_t address, const std::string& text) {
    global_config.localAddressUpdate(address, text);
}

// Starts a connection to each peer that waits for one. A failed attempt puts its record back to
// WAITING_TO_CONNECT, so a later call tries again.
void HsMain::checkGlobalPeers() {
    GlobalConfig::PeerList& peers = global_config.getGlobalList();
    for (auto it = peers.begin(); it != peers.end(); ++it) {
        if (it->status != GlobalConfig::WAITING_TO_CONNECT) continue;
        try {
            connectPeerConnection(it);
        } catch (IoException&) {
        }
    }
}

// Only starts the connection: on success the record is left in CONNECTION_PENDING, and
// checkGlobalFds later handles the outcome. IoExceptions from the attempt are handled here by
// undoing it.
void HsMain::connectPeerConnection(GlobalConfig::PeerList::iterator record) {
    hs_trace("KZTVHSMT: -> HsMain::connectPeerConnection()");
    GlobalPeer* link = new GlobalPeer(client_manager, global_config, sys_event);
    record->client_number = 0;
    record->status = GlobalConfig::WAITING_TO_CONNECT;
    // The text is copied because the record may have changed or gone by the time the failure path
    // needs its address.
    std::string text = record->string_address;
    int number = 0;
    try {
        try {
            // Once the client is added, the link is ended through deleteClient with its number.
            // Only a refused link is deleted directly; number is then still 0, which tells the
            // handler below that there is no client to delete.
            number = client_manager.addClient(link);
        } catch (ClientInsertException&) {
            delete link;
            throw IoException();
        }
        record->client_number = static_cast<uint32_t>(number);
        // Each attempt takes the peer's next configured address.
        record->peer_ip_record.resetCurrentIpAddr();
        int fd = link->connectToPeer(record->peer_ip_record.getCurrentIp(), hsSettings().peer_port);
        link->setPeerAddress(record->ip_address);
        // Only writing is watched at first, since a socket turns writable when its connect
        // finishes. The status changes after this call, so a record never counts as pending
        // without being watched.
        if (io_watch.setFdFlags(fd, false, true) < 0) throw IoException();
        record->status = GlobalConfig::CONNECTION_PENDING;
        record->fd = fd;
        hs_trace("KZTVHSMD: HsMain Global Peer CONNECTION_PENDING, client_id = %d, fd = %d, ip = %s", number, fd,
                 text.c_str());
        hs_trace("KZTVHSMT: <- HsMain::connectPeerConnection()");
    } catch (IoException&) {
        sys_event.logConnectFailEvent(text);
        if (number != 0) {
            try {
                client_manager.deleteClient(number);
            } catch (HsException&) {
            }
        }
        // The link's end went through the configuration; take the record afresh.
        if (GlobalConfig::GlobalPeerRecord* again = findPeer(global_config.getGlobalList(), text)) {
            again->client_number = 0;
            again->fd = 0;
            again->status = GlobalConfig::WAITING_TO_CONNECT;
        }
        hs_trace("KZTVHSMF: HsMain::connectPeerConnection() IoException.");
        hs_trace("KZTVHSMT: <~ HsMain::connectPeerConnection()");
    }
}

// Handles the outcome of the connections that connectPeerConnection started: failed ones go back
// to WAITING_TO_CONNECT, finished ones are switched to reading.
void HsMain::checkGlobalFds() {
    // Holds copies instead of pointers, because ending a client may change the list while the
    // round is still going on.
    struct Pending {
        std::string address;
        uint32_t client_number;
    };
    std::vector<Pending> pending;
    for (const GlobalConfig::GlobalPeerRecord& record : global_config.getGlobalList())
        if (record.status == GlobalConfig::CONNECTION_PENDING) pending.push_back({record.string_address, record.client_number});
    for (const Pending& p : pending) {
        // Handling one record may end links and change the others.
        GlobalConfig::GlobalPeerRecord* record = findPeer(global_config.getGlobalList(), p.address);
        // The client number shows whether this is still the same attempt. A record that was
        // dialled again in the meantime has another number and is left alone.
        if (record == nullptr || record->status != GlobalConfig::CONNECTION_PENDING ||
            record->client_number != p.client_number)
            continue;
        // The try sits inside the loop, so trouble with one peer does not keep the others from
        // being handled.
        try {
            int fd = record->fd;
            if (io_watch.isErrorSet(fd)) {
                record->status = GlobalConfig::WAITING_TO_CONNECT;
                // The address is saved for the trace, as the record may be gone after
                // deleteClient. For the same reason the record is searched again before its fields
                // are cleared.
                uint32_t address = record->ip_address;
                try {
                    client_manager.deleteClient(static_cast<int>(p.client_number));
                } catch (ClientNotFoundException&) {
                    // Already gone: nothing left to end.
                }
                record = findPeer(global_config.getGlobalList(), p.address);
                if (record != nullptr) {
                    record->client_number = 0;
                    record->fd = 0;
                }
                sys_event.logConnectFailEvent(p.address);
                hs_trace("KZTVHSMD: HsMain connection to peer %s (%x) failed.", p.address.c_str(), address);
            } else if (io_watch.isWriteFdSet(fd)) {
                // The error test has to come first, because a socket whose connect failed turns
                // writable too. Watching for writing ends here, since an idle connected socket is
                // nearly always writable and would keep waking the loop.
                io_watch.setFdFlags(fd, true, false);
                hs_trace("KZTVHSMD: HsMain connection to peer %s (%x) completed.", p.address.c_str(),
                         record->ip_address);
            }
        } catch (IoException&) {
            hs_trace("KZTVHSMD: HsMain::checkFds() got an IoException");
            hs_trace("KZTVHSMD: HsMain connection to peer fail");
        } catch (ClientDeleteException&) {
            hs_trace("KZTVHSMD: HsMain::checkFds() got a ClientDeleteException");
            hs_trace("KZTVHSMD: HsMain connection to peer fail");
        } catch (ClientNotFoundException&) {
            hs_trace("KZTVHSMD: HsMain::checkFds() got an ClientNotFoundException");
            hs_trace("KZTVHSMD: HsMain connection to peer fail");
        }
    }
}

// The client is registered before the connection is accepted, so a refused link is simply deleted
// and no descriptor has to be closed. After that, failures are undone through deleteClient.
void HsMain::acceptPeerConnection() {
    hs_trace("KZTVHSMT: -> HsMain::acceptPeerConnection()");
    GlobalPeer* link = new GlobalPeer(client_manager, global_config, sys_event);
    int number;
    try {
        number = client_manager.addClient(link);
    } catch (ClientInsertException&) {
        delete link;
        hs_trace("KZTVHSMT: <~ HsMain::acceptPeerConnection()");
        return;
    }
    try {
        int fd = link->acceptConnection(global_fd);
        // The link may have ended during its own announcements.
        if (!client_manager.hasClient(number)) throw IoException();
        if (io_watch.setFdFlags(fd, true, false) < 0) throw IoException();
        // The link is started only after it is known to be still registered and its descriptor is
        // being watched.
        link->startAcceptPeer();
        hs_trace("KZTVHSMD: new GlobalPeer created on fd = %d", fd);
        hs_trace("KZTVHSMT: <- HsMain::acceptPeerConnection()");
    } catch (IoException&) {
        // errno is saved before deleteClient, which may change it, because the choice below
        // depends on the accept error.
        int err = errno;
        try {
            client_manager.deleteClient(number);
        } catch (HsException&) {
            // Already gone.
        }
        // These errors are passing ones: an interrupted call, no connection waiting, or a peer
        // that gave up before the accept. Others go to pauseAccepting, and errno is traced if that
        // returns false.
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED) {
            hs_trace("KZTVHSMT: <- HsMain::acceptPeerConnection()");
        } else if (pauseAccepting(global_accept_pause, global_fd, err, "peer")) {
            hs_trace("KZTVHSMT: <~ HsMain::acceptPeerConnection()");
        } else {
            hs_trace("KZTVHSMD: acceptPeerConnection errno = %d", err);
            hs_trace("KZTVHSMT: <~ HsMain::acceptPeerConnection()");
        }
    }
}

// Builds one text from three kinds of line. "Version: 7", "Release: 2" and "KVO a b L3" together
// give "KVO v7 r2 L3". A part that is not found stays empty.
std::string HsMain::parseKvoVersion(std::istream& in) {
    std::string version, release, level;
    std::string line;
    while (std::getline(in, line)) {
        // A long line is cut into pieces of 255 characters, and each is examined as a line of its
        // own: 600 characters give pieces at 0, 255 and 510. The test for 0 lets an empty line
        // through once, where it yields no word.
        for (size_t at = 0; at == 0 || at < line.size(); at += VERSION_LINE_MAX) {
            std::istringstream words(line.substr(at, VERSION_LINE_MAX));
            std::string first, word;
            if (!(words >> first)) continue;
            if (first == "Version:") {
                words >> version;
            } else if (first == "Release:") {
                words >> release;
            } else if (first == "KVO") {
                // The third word after "KVO" is kept; the two before it are read only to skip
                // them.
                words >> word >> word >> level;
            }
        }
    }
    return "KVO v" + version + " r" + release + " " + level;
}

// Takes the first word and drops everything up to its first dash: "pkg-7.1-2" gives "7.1-2". A
// word without a dash is returned whole, and empty input gives an empty text.
std::string HsMain::parseRpmVersion(std::istream& in) {
    std::string word;
    if (!(in >> word)) return std::string();
    size_t dash = word.find('-');
    return dash == std::string::npos ? word : word.substr(dash + 1);
}

// Returns an empty text only if the command cannot be started. A command that runs but prints
// nothing still gives the fixed parts, "KVO v r ", and its exit status is not looked at.
std::string HsMain::getKvoVersion() {
    const std::string& command = hsSettings().console_version_command;
    FILE* pipe = popen(command.c_str(), "re");
    if (pipe == nullptr) {
        fprintf(stderr, "Can not run command %s\n", command.c_str());
        return std::string();
    }
    std::string output;
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    // pclose waits for the command to end, so all output is read first; otherwise a command
    // blocked on a full pipe could be cut off.
    pclose(pipe);
    std::istringstream in(output);
    std::string version = parseKvoVersion(in);
    __VTrace("the kvo version # is %s\n", version.c_str());
    return version;
}

// Unlike the KVO version, this one and the next come from files in the data directory, and no
// command is run.
std::string HsMain::getUdrVersion() { return readVersionFile(hsSettings().udr_version_name); }

std::string HsMain::getTrazVersion() { return readVersionFile(hsSettings().traz_version_name); }
