// The configuration readers: any KvoNetConfig and KvoSessionConfig text reads
// without harm, and what the writer then writes reads back to the same
// records and is written again byte for byte (a rewrite changes nothing).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

#include "HsException.h"
#include "HsSettings.h"
#include "HsMain.h"
#include "KelClient.h"
#include "KelConnectionRecord.h"
#include "RlqConnectionRecord.h"
#include "hs_fuzz_world.h"
#include "hs_util.h"

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

template <typename Record>
void describeCommon(std::ostringstream& out, const Record* r) {
    out << r->ip_record.record_list[0] << ' ' << r->ip_record.record_list[1] << ' '
        << r->port_number << ' ' << r->message_timeout << ' ' << r->polling_frequency << ' ' << r->wirl_stat << ' '
        << r->authtok << '|' << r->unreadable_authtok << '|' << r->mtms << '|' << int(r->slot) << ' '
        << r->ignore_password_changes << ' ' << r->connection_timeout_seconds << ' ' << int(r->management_type)
        << ' ' << (r->vport != 0);
}

// Every field the file carries, record by record. Not the host name: the
// writer gives the address the name resolved to. Nor the vports: they are
// handed out in reading order, and the writer puts power controllers after
// service processors.
std::string describeRecords() {
    std::ostringstream out;
    for (const KelConnectionRecord* r : HsMain::s_kelConnectList) {
        out << "KEL ";
        describeCommon(out, r);
        out << ' ' << r->stream_port_number << ' ' << (r->stream_vport != 0) << ' ' << r->master_slave_counter << ' '
            << r->quil_session_open_timeout << '\n';
    }
    for (const RlqConnectionRecord* r : HsMain::s_rlqConnectList) {
        out << "RLQ ";
        describeCommon(out, r);
        out << '\n';
    }
    out << "VEV " << HsMain::getKvoMTMS() << ' ' << hs_util_trace_level << ' ' << hs_util_trace_detail << ' '
        << hs_util_logging << '\n';
    return out.str();
}

// A fresh server start: class-wide state as a new process has it.
HsMain* freshStart() {
    HsMain::resetForTest();
    KelClient::clearQUILSessionConfig();
    HsMain::setKvoMTMS("7042-CR9*1234567");
    hs_util_trace_level = HS_DEFAULT_TRACE_LEVEL;
    hs_util_trace_detail = 0;
    hs_util_logging = true;
    trace_max_entries = HS_DEFAULT_TRACE_MAX_ENTRIES;
    s_TraceDtl = HS_DEFAULT_TRACE_DETAIL;
    return HsMain::getInstance();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = hsFuzzSetUp();
    const std::string net = dir + "/KvoNetConfig";
    const std::string session = dir + "/KvoSessionConfig";
    std::string input(reinterpret_cast<const char*>(data), size);
    // The session file follows the first "\n%%\n", when there is one.
    size_t cut = input.find("\n%%\n");
    writeAll(net, input.substr(0, cut));
    if (cut != std::string::npos)
        writeAll(session, input.substr(cut + 4));
    else
        unlink(session.c_str());

    HsMain* first = freshStart();
    try {
        first->parseKvoSessionConfig();
        first->parseKvoNetConfig();
    } catch (IoException&) {
        // Start-up stops: an unresolvable address or an unreadable file.
        HsMain::resetForTest();
        return 0;
    }
    first->writeKvoNetConfig();
    // With -nowriteconfig the writer leaves the file and writes beside it.
    if (first->isConfigWriteDisabled()) rename((net + ".new").c_str(), net.c_str());
    std::string written = readAll(net);
    std::string records = describeRecords();

    HsMain* second = freshStart();
    try {
        second->parseKvoNetConfig();
    } catch (IoException&) {
        std::fprintf(stderr, "the written file does not read back:\n%s", written.c_str());
        std::abort();
    }
    if (describeRecords() != records) {
        std::fprintf(stderr, "records changed across a rewrite:\n%s---\n%s", records.c_str(),
                     describeRecords().c_str());
        std::abort();
    }
    second->writeKvoNetConfig();
    if (second->isConfigWriteDisabled()) rename((net + ".new").c_str(), net.c_str());
    if (readAll(net) != written) {
        std::fprintf(stderr, "a rewrite changed the file:\n%s---\n%s", written.c_str(), readAll(net).c_str());
        std::abort();
    }
    HsMain::resetForTest();
    return 0;
}
