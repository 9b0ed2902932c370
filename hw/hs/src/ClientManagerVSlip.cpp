// The virtual SLIP network between partitions and the console's IP stack.
#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ClientManager.h"
#include "HsException.h"
#include "HsMain.h"
#include "HsSettings.h"
#include "KelConnectionRecord.h"
#include "Message.h"
#include "hs_util.h"

namespace {

// This byte marks both ends of a SLIP frame. Inside a frame, SLIP escapes it, so a plain search
// for it finds frame borders.
constexpr uint8_t SLIP_END = 0xC0;
// Compared with the byte right after the opening END. An IPv4 packet has 4 in the high half of
// that byte, so the two kinds of frame cannot be confused.
constexpr uint8_t DURNIX_COMMAND = 0xFF;
constexpr uint32_t IPV4_HEADER = 20;
// Room in front of a frame for three 16-bit fields: partition at offset 0, session at 2 and frame
// length at 4.
constexpr int PACKET_HEAD = 6;

bool slipTrace() { return isTraceFlagEnabled(USE_VSLIPD_TRACE); }

// Four decimal numbers of 0-255 joined by dots, nothing else.
bool parseDottedQuad(const std::string& text, uint32_t& address) {
    uint32_t value = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        size_t digits = 0;
        uint32_t octet = 0;
        // Up to four digits are taken so that a number that is too long is seen and refused below,
        // while the octet stays far from overflow. "1234" stops with digits at 4 and fails; "010"
        // is read as decimal 10.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            octet = octet * 10 + static_cast<uint32_t>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || octet > 255) return false;
        value = (value << 8) | octet;
    }
    if (at != text.size()) return false;
    address = value;
    return true;
}

// Accepts plain decimal digits up to 65535. The limit of five characters keeps the sum at or below
// 99999, so it cannot wrap before the range check; "65536" passes the length test and fails that
// check. The output is untouched on failure.
bool parseNumber16(const std::string& text, uint16_t& out) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 0xFFFF) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

std::string dotted(uint32_t host_address) {
    char text[16];
    return ipv4addrToString(text, htonl(host_address));
}

}  // namespace

// A lower bound of 0 stands for "no range", which fits getNextAvailableVSLIPAddress() using 0 as
// its "no address" answer. Both the pinning of configured addresses and the search for a free one
// ask this first.
bool ClientManager::slipRangeEmpty() const {
    return m_slip_ip_range_lower == 0 || m_slip_ip_range_lower > m_slip_ip_range_upper;
}

void ClientManager::initializeVirtualSlipDaemon(uint16_t mtu, uint32_t network, uint8_t prefix_length) {
    hs_trace("KZTVCMLT: -> ClientManager::initializeVirtualSlipDaemon(%d,0x%x,%d)", mtu, network, prefix_length);
    int fd = m_ip_slip_interface.openFd();
    hs_trace("KZTVCMLT: ClientManager::initializeVirtualSlipDaemon() slipfd = %d", fd);
    if (fd != -1) {
        io_watch.setFdFlags(fd, true, false);
        m_slip_network_address = network;
        m_slip_prefix_length = prefix_length;
        m_slip_ip_gateway = m_ip_slip_interface.slipUp(mtu, network, prefix_length);
        // In 64 bits: a short prefix or a network near the top must not wrap.
        uint64_t lower = static_cast<uint64_t>(network) + 2;
        uint64_t upper = 0;
        // Beyond 32 the shift below would get a negative count. A refused prefix leaves both
        // bounds at 0, which slipRangeEmpty() reports as no range.
        if (prefix_length == 0 || prefix_length > 32) {
            __VError("KZTVCMLD: initializeVirtualSlipDaemon() prefix length %d leaves no VSLIP addresses",
                     prefix_length);
            lower = 0;
        } else {
            upper = static_cast<uint64_t>(network) + (1ull << (32 - prefix_length));
            upper = upper >= 2 ? upper - 2 : 0;
        }
        // Small networks end up here too: with prefix 31 the upper bound equals the network while
        // the lower one is two above it, so the range is cleared. After this test the narrowing to
        // 32 bits loses nothing.
        if (lower > 0xFFFFFFFFull || upper > 0xFFFFFFFFull || lower > upper) lower = upper = 0;
        m_slip_ip_range_lower = static_cast<uint32_t>(lower);
        m_slip_ip_range_upper = static_cast<uint32_t>(upper);
    }
    // Runs also when no descriptor was opened; the configured addresses are then checked against
    // whatever range the object already holds.
    readVSLIPConfig();
    hs_trace("KZTVCMLT: ClientManager::initializeVirtualSlipDaemon() gw = 0x%x, low=0x%x, hi=0x%x", m_slip_ip_gateway,
             m_slip_ip_range_lower, m_slip_ip_range_upper);
    hs_trace("KZTVCMLT: <- ClientManager::initializeVirtualSlipDaemon()");
}

// Each useful line reads "IP host partition session address". A line that fails a check is skipped
// and reading goes on, so one bad entry does not cost the others. A file that cannot be opened
// gives no lines and so no pinned addresses.
void ClientManager::readVSLIPConfig() {
    std::ifstream file(hsSettings().data_dir + "/" + hsSettings().vslip_config_name);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword)) continue;  // a blank line
        if (keyword != "IP") {
            __VError("KZTVCMLD: parseKvoVSLIPConfig() - unrecognized keystr '%s'", keyword.c_str());
            continue;
        }
        std::string host, partition_text, session_text, address_text;
        // Words missing from a short line leave their strings empty, and the two parsers refuse an
        // empty string. No separate count of the words is needed.
        words >> host >> partition_text >> session_text >> address_text;
        uint32_t address = 0;
        if (!parseDottedQuad(address_text, address)) {
            __VError("KZTVCMLD: parseKvoVSLIPConfig() invalid ipaddress: '%s'", address_text.c_str());
            continue;
        }
        uint16_t partition = 0;
        uint16_t session = 0;
        if (!parseNumber16(partition_text, partition) || !parseNumber16(session_text, session)) {
            __VError("KZTVCMLD: parseKvoVSLIPConfig() invalid partition or session: '%s %s'", partition_text.c_str(),
                     session_text.c_str());
            continue;
        }
        hs_trace("KZTVCMLD: parseKvoVSLIPConfig(): hostname='%s' pid=%d sid=%d ip=0x%x", host.c_str(), partition,
                 session, address);
        if (host.empty()) continue;
        KelConnectionRecord* record = HsMain::getConnectionRecordFromHostname(host);
        if (record == nullptr) {
            __VError("KZTVCMLD: parseKvoVSLIPConfig() invalid hostname: '%s'", host.c_str());
            continue;
        }
        // An address outside the range is dropped with a trace, not an error. Without a range, no
        // line can pin anything.
        if (slipRangeEmpty() || address < m_slip_ip_range_lower || address > m_slip_ip_range_upper) {
            hs_trace("KZTVCMLD: parseKvoVSLIPConfig() invalid ipaddr: lower=0x%x ip=0x%x upper=0x%x",
                     m_slip_ip_range_lower, address, m_slip_ip_range_upper);
            continue;
        }
        hs_trace("KZTVCMLD: parseKvoVSLIPConfig() adding: vport='%d' pid=%d sid=%d ip=0x%x",
                 static_cast<int>(record->stream_vport), partition, session, address);
        // The key has the same form as the one sendOpenVirtualSerial() builds from vport,
        // partition and session, which is how an open later finds its pinned address.
        pinAddress(getVserialNodeKey(record->stream_vport, partition, session), address);
    }
}

void ClientManager::pinAddress(uint64_t key, uint32_t address) {
    // The two maps stay exact inverses: a later line for the same address or
    // the same session takes the place of the earlier pairing in both.
    auto by_key = m_nodekey_to_ipaddr_pinned_map.find(key);
    // The partner entry goes first, since it is found through the iterator that the second erase
    // invalidates. Example: A holds .5 and B holds .6; pinning A to .6 removes A with .5 here,
    // then B with .6 below, and leaves the single pair A and .6.
    if (by_key != m_nodekey_to_ipaddr_pinned_map.end()) {
        m_ipaddr_to_nodekey_pinned_map.erase(by_key->second);
        m_nodekey_to_ipaddr_pinned_map.erase(by_key);
    }
    auto by_address = m_ipaddr_to_nodekey_pinned_map.find(address);
    if (by_address != m_ipaddr_to_nodekey_pinned_map.end()) {
        m_nodekey_to_ipaddr_pinned_map.erase(by_address->second);
        m_ipaddr_to_nodekey_pinned_map.erase(by_address);
    }
    m_nodekey_to_ipaddr_pinned_map[key] = address;
    m_ipaddr_to_nodekey_pinned_map[address] = key;
}

// Picks the address for a session about to be opened: its pinned one if there is one, else the
// lowest free one in the range. It reserves nothing. The caller enters the address in
// m_ipaddr_to_nodekey_map once the open command is on its way. The result 0 means that none is
// left.
uint32_t ClientManager::getNextAvailableVSLIPAddress(uint64_t session_key) {
    hs_trace("KZTVCMLT: -> ClientManager::getNextAvailableVSLIPAddress(0x%x)", static_cast<uint32_t>(session_key));
    auto pinned = m_nodekey_to_ipaddr_pinned_map.find(session_key);
    if (pinned != m_nodekey_to_ipaddr_pinned_map.end()) {
        hs_trace("KZTVCMLT: found a pinned IP address 0x%x", pinned->second);
        return pinned->second;
    }
    hs_trace("KZTVCMLT: range lower=0x%x  range upper=0x%x", m_slip_ip_range_lower, m_slip_ip_range_upper);
    if (!slipRangeEmpty()) {
        for (uint32_t address = m_slip_ip_range_lower; address < m_slip_ip_range_upper; ++address) {
            // An address pinned to another session is passed over even while that session is
            // closed, so it is still free when its owner opens.
            if (m_ipaddr_to_nodekey_map.count(address) != 0 || m_ipaddr_to_nodekey_pinned_map.count(address) != 0)
                continue;
            hs_trace("KZTVCMLT: found a free IP address 0x%x", address);
            return address;
        }
    }
    hs_trace("KZTVCMLT: didn't find an available ip between lower and upper");
    return 0;
}

void ClientManager::handleVirtualSlipDaemonInput() {
    hs_trace("KZTVCMLT: -> ClientManager::handleVirtualSlipDaemonInput()");
    // An exception ends the turn but not the handler's use: EagainException means that no more
    // input is ready, which needs no trace, and IoException is traced and dropped.
    try {
        // One read may carry several frames; each goes out in this turn.
        do {
            // A null result means there is nothing to forward from this call; the loop condition
            // alone decides whether to ask again. A packet that does come back belongs to
            // forwardSlipPacket() from here on.
            Message* packet = m_ip_slip_interface.getMessage();
            if (packet != nullptr) forwardSlipPacket(packet);
        } while (m_ip_slip_interface.hasKeptInput());
    } catch (EagainException&) {
    } catch (IoException&) {
        hs_trace("KZTVFCLD: ClientManager::handleVirtualSlipDaemonInput IoException");
    }
    hs_trace("KZTVCMLT: <- ClientManager::handleVirtualSlipDaemonInput()");
}

// Turns a packet addressed by IP into a write to the session that holds the address. It owns the
// packet: each early return deletes it, and a successful send hands it on.
void ClientManager::forwardSlipPacket(Message* packet) {
    // The packet starts with the destination in host order, matching the map keys, then the frame
    // length. Both are copied out now because the address bytes are overwritten further down and
    // the packet is gone after the send.
    uint32_t destination;
    memcpy(&destination, packet->payload, 4);
    uint16_t frame_len;
    memcpy(&frame_len, packet->payload + 4, 2);
    if (slipTrace())
        hs_trace("KZTVCLMT: VSLIPD local to JNX destinationIP = %s\n", dotted(destination).c_str());
    auto held = m_ipaddr_to_nodekey_map.find(destination);
    if (held == m_ipaddr_to_nodekey_map.end()) {
        hs_trace("KZTVCLMT: target IP not found. discarding");
        delete packet;
        return;
    }
    uint64_t key = held->second;
    VserialConnectionNode* node = findSession(key);
    // A session enters the address map when its open is sent, before the partition has answered.
    // Until the answer sets isSessionOpen, packets for it are dropped.
    if (node == nullptr || !node->isSessionOpen) {
        hs_trace("KZTVCLMT: IP session not open");
        delete packet;
        return;
    }
    uint32_t vport = getPortFromKey(key);
    uint16_t partition = getPartitionFromKey(key);
    uint16_t session = getSessionFromKey(key);
    packet->hsGetHdrPtr()->vport = vport;
    // Partition and session exactly cover the four address bytes. With the length left in place at
    // offset 4, the payload now has the layout of a client's write request.
    memcpy(packet->payload, &partition, 2);
    memcpy(packet->payload + 2, &session, 2);
    InflightMsgNode inflight;
    packet->hsGenerateInflightMessageNode(&inflight);
    // No local client asked for this write, so the sender number passed on with it is 0.
    inflight.client_id = 0;
    packet->kelWriteVirtualSerialRequest();
    if (slipTrace()) packet->kelLogMessage("Sending kelmsg SLIP packet to kel");
    try {
        // With no response expected, no correlation entry is kept, so nothing waits for an answer.
        // If the link is refused by exception, the packet is still owned here.
        sendCommandToKEL(&inflight, packet, false);
    } catch (ClientNotFoundException&) {
        delete packet;
        return;
    }
    if (VserialConnectionNode* still = findSession(key)) still->total_up_bytes_sent += frame_len;
    if (slipTrace())
        hs_trace("KZTVCLMT: found the target IP in the map port,ptn,session=%d,%d,%d\n", static_cast<int>(vport),
                 partition, session);
}

// Rebuilds SLIP frames from data that may be cut anywhere. The node's buffer keeps the unfinished
// frame between calls, opening END included; a length of 0 means no frame has begun. Example: AA
// C0 45 01 C0 45 skips AA, delivers C0 45 01 C0, and leaves C0 45 in the buffer for the next call.
void ClientManager::processDownstreamSLIPData(uint64_t session_key, int source, VserialConnectionNode* node,
                                              uint16_t length, const uint8_t* bytes) {
    hs_trace("KZTVCLMT: -> processDownstreamSLIPData(key=%016" PRIx64 ", client=%d, node, datalen=%d, data)",
             session_key, source, length);
    if (slipTrace()) hs_dump_bytes("processDownstreamSLIPData() data:", bytes, length);
    uint32_t at = 0;
    // A delivery may end the session: the node is looked up again by key each round.
    while (at < length && node != nullptr) {
        if (slipTrace()) hs_trace("KZTVCLMT: starting loop datalength = %d", static_cast<int>(length - at));
        std::vector<uint8_t>& buffer = node->outgoingSLIPPacketData;
        // The smaller of the two limits is used, so copies stay inside the buffer even if the MTU
        // field and the buffer size differ.
        uint32_t capacity = std::min<uint32_t>(node->outgoingSLIPPacketMTU, static_cast<uint32_t>(buffer.size()));
        uint32_t& filled = node->outgoingSLIPPacketLength;
        uint32_t search = at;
        // With no frame begun, bytes ahead of the first END belong to nothing and are skipped. The
        // search then starts one past that END, or it would be taken for its own closing mark.
        // With a frame in progress, even the first new byte may close it.
        if (filled == 0) {
            const void* start = memchr(bytes + at, SLIP_END, length - at);
            if (start == nullptr) {
                hs_trace("KZTVCLMT: <- processDownstreamSLIPData() - didn't find a starting C0");
                break;
            }
            at = static_cast<uint32_t>(static_cast<const uint8_t*>(start) - bytes);
            search = at + 1;
        }
        const void* close_end = search < length ? memchr(bytes + search, SLIP_END, length - search) : nullptr;
        if (close_end == nullptr) {
            uint32_t rest = length - at;
            if (filled + rest <= capacity) {
                memcpy(buffer.data() + filled, bytes + at, rest);
                filled += rest;
            } else {
                // The partial frame is given up. A length of 0 makes the next call look for an END
                // before it stores anything again.
                filled = 0;
            }
            hs_trace("KZTVCLMT: <- processDownstreamSLIPData() - didn't get a full packet");
            break;
        }
        uint32_t end = static_cast<uint32_t>(static_cast<const uint8_t*>(close_end) - bytes);
        uint32_t piece = end - at + 1;
        if (filled + piece > capacity) {
            hs_trace("KZTVCLMT: SLIP packet too large for MTU len=%d, mtu=%d", static_cast<int>(filled + piece),
                     static_cast<int>(capacity));
            // Leaves an empty frame, which deliverSlipFrame() drops as too small. The loop still
            // carries on after the closing END, so later frames in the same data are not lost.
            filled = 0;
        } else {
            memcpy(buffer.data() + filled, bytes + at, piece);
            filled += piece;
        }
        // The frame is copied out: delivering it may free the node and its buffer.
        std::vector<uint8_t> frame(buffer.begin(), buffer.begin() + filled);
        deliverSlipFrame(session_key, source, frame);
        if (slipTrace()) hs_trace("KZTVCLMT: done with slip packet send");
        node = findSession(session_key);
        if (node == nullptr) break;
        // The END that closed this frame also opens the next one.
        node->outgoingSLIPPacketData[0] = SLIP_END;
        node->outgoingSLIPPacketLength = 1;
        at = end + 1;
    }
    hs_trace("KZTVCLMT: <- processDownstreamSLIPData() - done in while loop. %d bytes in the buffer",
             node != nullptr ? static_cast<int>(node->outgoingSLIPPacketLength) : 0);
}

void ClientManager::deliverSlipFrame(uint64_t key, int source, const std::vector<uint8_t>& frame) {
    // Both END bytes are part of the frame, so three bytes is the least that has any content, and
    // frame[1] below is a content byte.
    if (frame.size() < 3) {
        if (slipTrace())
            hs_trace("KZTVCLMT: processDownstreamSLIPData() got a small packet %d", static_cast<int>(frame.size()));
        return;
    }
    VserialConnectionNode* node = findSession(key);
    if (node == nullptr) return;
    uint32_t length = static_cast<uint32_t>(frame.size());
    if (frame[1] == DURNIX_COMMAND) {
        if (slipTrace()) {
            hs_trace("KZTVCLMT: processDownstreamSLIPData() - found an durnix cmd msg");
            hs_dump_bytes("durnix cmd write", frame.data(), length);
        }
        Message* command = new Message();
        command->ensurePayloadAllocation(PACKET_HEAD + length);
        memcpy(command->payload + PACKET_HEAD, frame.data(), length);
        command->payload_len = static_cast<int>(PACKET_HEAD + length);
        command->hsVserialInboundFromKel(getPortFromKey(key));
        uint16_t fields[3] = {getPartitionFromKey(key), getSessionFromKey(key), static_cast<uint16_t>(length)};
        // Written after the conversion call, so these host-order values are the ones the client
        // receives. The frame behind them keeps its END bytes and escapes.
        memcpy(command->payload, fields, sizeof fields);
        try {
            // A frame of this kind goes to the session's owner alone, not to the clients in the
            // refcount set. If the owner cannot be found, the message is still owned here and is
            // deleted.
            sendToClient(command, source, node->hs_client_id);
        } catch (ClientNotFoundException&) {
            __VWarning("KZTVCLMD: processDownstreamSLIPData() - client not found");
            delete command;
        }
        return;
    }
    if ((frame[1] >> 4) == 4) {
        if (slipTrace()) {
            hs_trace("KZTVCLMT: processDownstreamSLIPData() - found an IP SLIP packet");
            hs_trace("processDownstreamSLIPData send to SLIP vtty:");
            hs_dump_bytes("slip vtty write", frame.data(), length);
        }
        uint8_t ip[IPV4_HEADER];
        // The header must be decoded before its fields are read at fixed offsets: an address byte
        // of 192 is 0xC0 and takes two bytes in SLIP form, which shifts all that follows. Only
        // this copy is decoded; the frame is passed on in its encoded form.
        if (vSlipDecode(frame.data(), length, ip, sizeof ip) < IPV4_HEADER) {
            hs_trace("KZTVCLMD: <- processDownstreamSLIPData() IP header too small");
            return;
        }
        uint32_t source_ip;
        uint32_t destination_ip;
        memcpy(&source_ip, ip + 12, 4);
        memcpy(&destination_ip, ip + 16, 4);
        source_ip = ntohl(source_ip);
        destination_ip = ntohl(destination_ip);
        if (slipTrace()) {
            hs_trace("KZTVCLMT:    sourceIP=0x%x  destinationIP=0x%x", source_ip, destination_ip);
            hs_trace("KZTVCLMT: partitionIP=0x%x      gatewayIP=0x%x", node->ipv4_address, m_slip_ip_gateway);
        }
        // A partition may send only from the address its session was given. Both sides are in host
        // order here, after the swap above.
        if (source_ip != node->ipv4_address) {
            hs_trace("KZTVCLMD: spoofed packet!! sourceIP was 0x%x instead of 0x%x", source_ip, node->ipv4_address);
            return;
        }
        if (m_ip_slip_interface.getFd() == -1) return;
        try {
            int written = m_ip_slip_interface.sendMessage(frame.data(), length);
            // A short write is traced and the remainder is not sent again.
            if (written != static_cast<int>(length))
                hs_trace("KZTVCLMD: wrote %d of %d bytes to the SLIP vtty", written, static_cast<int>(length));
        } catch (IoException&) {
            // The terminal's own error shows in the next readiness pass; the link stays.
            hs_trace("KZTVCLMD: wrote %d of %d bytes to the SLIP vtty", -1, static_cast<int>(length));
        }
        return;
    }
    hs_trace("KZTVCLMD: processDownstreamSLIPData() - not a cmd or SLIP IP packet - discarding");
    hs_dump_bytes("discarded slip packet:", frame.data(), length);
}

// Answers with four 32-bit words in host order: gateway, mask, network and prefix length. The
// payload and its length are set before the header is turned into the response.
void ClientManager::buildQueryVSLIPResponse(Message* msg) {
    uint32_t words[4] = {m_slip_ip_gateway, IPSlipInterface::prefixMask(m_slip_prefix_length),
                         m_slip_network_address, m_slip_prefix_length};
    msg->ensurePayloadAllocation(sizeof words);
    memcpy(msg->payload, words, sizeof words);
    msg->payload_len = sizeof words;
    msg->hsQueryVportResponse(QUERY_VSLIPD_RESPONSE);
}
