/*
 * Pins down what the two connection record types hold and emit: the values a new record starts
 * with, the byte layout getVPD produces, the last-down reason codes, the same-device comparison
 * and the text dump. The layout tests build the expected bytes by hand with Expect and compare
 * them with what vpd gets from a record through one of two small adapters. Dump tests go through
 * dumpOf, which sends the output to a temporary file and reads it back. Trace texts are checked
 * with a TraceCapture created before the call under test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "HsException.h"
#include "PrivateNetwork.h"
#include "KelConnectionRecord.h"
#include "RlqConnectionRecord.h"
#include "TraceCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an expected record from literal pieces: bytes, and texts with their NUL.
struct Expect {
    Bytes b;
    Expect& raw(std::initializer_list<uint8_t> v) {
        b.insert(b.end(), v);
        return *this;
    }
    Expect& text(const char* t) {
        for (const char* p = t; *p; ++p) b.push_back(static_cast<uint8_t>(*p));
        b.push_back(0);
        return *this;
    }
    Expect& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

// The buffer starts out as 0xEE, so a byte that getVPD counts in its result but does not write
// shows up as a mismatch instead of passing for a zero. The result is cut to the returned length,
// and a return of 0 or less gives an empty vector.
Bytes vpd(int (*get)(void*, uint8_t*, int), void* rec, int size = 512) {
    Bytes out(static_cast<size_t>(size), 0xEE);
    int n = get(rec, out.data(), size);
    out.resize(static_cast<size_t>(n < 0 ? 0 : n));
    return out;
}

// These adapters give both record types the signature that vpd takes. The cast from void* is
// unchecked, so the function must match the type of the record passed with it.
int kelVpd(void* r, uint8_t* b, int n) { return static_cast<KelConnectionRecord*>(r)->getVPD(b, n); }
int rlqVpd(void* r, uint8_t* b, int n) { return static_cast<RlqConnectionRecord*>(r)->getVPD(b, n); }

TEST(KelConnectionRecord, Defaults) {
    KelConnectionRecord r("10.1.2.3");
    EXPECT_EQ(r.hostname, "10.1.2.3");
    EXPECT_EQ(r.ip_record.getCurrentIp(), 0x0A010203u);
    EXPECT_EQ(r.connection_state, LINE_DOWN);
    EXPECT_EQ(r.stream_connection_state, LINE_DOWN);
    EXPECT_EQ(r.connection_timeout_seconds, 600u);
    EXPECT_EQ(r.message_timeout, 6000u);
    EXPECT_EQ(r.quil_session_open_timeout, 12000u);
    EXPECT_EQ(r.polling_frequency, 24000u);
    EXPECT_EQ(r.port_number, 30000u);
    EXPECT_EQ(r.stream_port_number, 30001);
    EXPECT_EQ(r.wirl_stat, 1u);
    EXPECT_EQ(r.kel_type, 2);
    EXPECT_EQ(r.slot, 'U');
    EXPECT_EQ(r.jnx_power_state, 0xFFFF);
    EXPECT_EQ(r.jnx_run_state, 0xFFFF);
    EXPECT_EQ(r.management_type, LPAR_MANAGEMENT);
    EXPECT_FALSE(r.alarm.isTimerSet());
    EXPECT_FALSE(r.stream_alarm.isTimerSet());
    EXPECT_FALSE(r.removed_from_queue);
    EXPECT_EQ(r.authtok_last_upd_timestamp, 0u);
}

TEST(RlqConnectionRecord, Defaults) {
    RlqConnectionRecord r("10.1.2.4");
    EXPECT_EQ(r.connection_timeout_seconds, 45u);
    EXPECT_EQ(r.message_timeout, 6000u);
    EXPECT_EQ(r.polling_frequency, 24000u);
    EXPECT_EQ(r.rlq_type, 1);
    EXPECT_EQ(r.wirl_stat, 1u);
    EXPECT_EQ(r.connection_state, LINE_DOWN);
    EXPECT_EQ(r.ip_record.getCurrentIp(), 0x0A010204u);
}

TEST(ConnectionRecords, UnresolvableHostThrowsAndEmptyHostHoldsNoAddress) {
    // The lambda's return value becomes the status: 0 means both constructors threw, 1 or 2 names
    // the one that did not. The second is tried only if the first threw.
    int status = runInPrivateNetwork([] {
        try {
            KelConnectionRecord("no-such-host.invalid");
            return 1;
        } catch (IoException&) {
        }
        try {
            RlqConnectionRecord("no-such-host.invalid");
            return 2;
        } catch (IoException&) {
        }
        return 0;
    });
    SKIP_WITHOUT_PRIVATE_NETWORK(status);
    EXPECT_EQ(status, 0) << "1 service-processor record, 2 power-controller record built";
    KelConnectionRecord r("");
    EXPECT_EQ(r.ip_record.max_ips, 0);
    Bytes got = vpd(kelVpd, &r);
    // Address 0 is written as its dotted text for the current and the first address.
    Bytes expect = Expect()
                       .raw({0x22, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0,
                             0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00})
                       .text("0.0.0.0")
                       .raw({0x06, 0x00})
                       .text("0-0*0")
                       .zeros(36)
                       .raw({0x08, 0x00})
                       .text("0.0.0.0")
                       .raw({0x00, 0x00})
                       .b;
    EXPECT_EQ(got, expect);
}

// With an empty mtms the record makes up a text from the vport in hex, so 0x4003 gives "0-0*4003".
// Numbers are written low byte first, and the second address, which this record lacks, is a zero
// length with no text after it.
TEST(KelConnectionRecord, DataRecordOneAddressEmptyMtms) {
    KelConnectionRecord r("10.1.2.3");
    r.vport = 0x4003;
    r.interface_family = 'F';
    r.kel_major_version = 1;
    r.kel_minor_version = 2;
    r.connection_state = LINE_UP;
    r.stream_vport = 0x4004;
    r.stream_connection_state = JNX_VERSION_PENDING;
    r.password_changes = 0x8000;
    r.brand[0] = 'X';
    // The two timestamps differ in every byte, so a wrong byte order or a swap of the command and
    // stream blocks shows up. The code 600 is 0x0258 and appears as 58 02 00 00; 104 is 0x68.
    r.last_down_cmd_timestamp = 0x0102030405060708ull;
    r.last_down_cmd_external_reason = 7;
    r.last_down_cmd_internal_category = 2;
    r.last_down_cmd_internal_code = 104;
    r.last_down_stream_timestamp = 0x1112131415161718ull;
    r.last_down_stream_external_reason = 0x102;
    r.last_down_stream_internal_category = 4;
    r.last_down_stream_internal_code = 600;
    r.kel_role = 1;
    r.master_slave_counter = 5;
    Bytes expect = Expect()
                       .raw({0x23, 0x00, 0x46, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00,
                             0x04, 0x40, 0x00, 0x00, 0x04, 0x00, 0x00, 0x80, 0x58, 0x00, 0x09, 0x00})
                       .text("10.1.2.3")
                       .raw({0x09, 0x00})
                       .text("0-0*4003")
                       .raw({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x07, 0x00, 0x02, 0x00, 0x68, 0x00, 0x00, 0x00})
                       .raw({0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x02, 0x01, 0x04, 0x00, 0x58, 0x02, 0x00, 0x00})
                       .raw({0x01, 0x00, 0x05, 0x00, 0x09, 0x00})
                       .text("10.1.2.3")
                       .raw({0x00, 0x00})
                       .b;
    // 24 leading bytes, 9 for the address, 2 + 9 for the made-up mtms, two last-down blocks of 16,
    // 6 for role, counter and length, 9 for the address again and 2 for the empty second one: 93.
    ASSERT_EQ(expect.size(), 93u);
    EXPECT_EQ(vpd(kelVpd, &r), expect);
    // A buffer of exactly the record's size is accepted. One byte less gives 0 and leaves the
    // buffer as it was, so there is no half-written record to mistake for a whole one.
    Bytes exact(93), short_by_one(92, 0xEE);
    EXPECT_EQ(r.getVPD(exact.data(), 93), 93);
    EXPECT_EQ(r.getVPD(short_by_one.data(), 92), 0);
    EXPECT_EQ(short_by_one, Bytes(92, 0xEE));
}

TEST(KelConnectionRecord, DataRecordTwoAddressesDisconnectPending) {
    KelConnectionRecord r("10.0.0.1");
    r.ip_record.addIpAddress(0x0A000002);
    r.mtms = "9117-MMA*10ABCDE";
    // A pending disconnect is reported with bytes 10 and 11 as 0x00, 0x80, the same value that a
    // record in LINE_DOWN gives in the empty host test.
    r.connection_state = DISCONNECT_PENDING;
    Bytes expect = Expect()
                       .raw({0x23, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00})
                       .text("10.0.0.1")
                       .raw({0x11, 0x00})
                       .text("9117-MMA*10ABCDE")
                       .zeros(36)
                       .raw({0x09, 0x00})
                       .text("10.0.0.1")
                       .raw({0x09, 0x00})
                       .text("10.0.0.2")
                       .b;
    EXPECT_EQ(vpd(kelVpd, &r), expect);
    // Every other state is reported as it is.
    r.connection_state = PERMANENTLY_DISCONNECTED_STATE;
    Bytes again = vpd(kelVpd, &r);
    ASSERT_GE(again.size(), 12u);
    EXPECT_EQ(again[10], 0xFE);
    EXPECT_EQ(again[11], 0xFF);
}

// This type reports no stream, but the places for it remain: 0xFF, 0xFF stands where the other
// type has its stream state, and 16 zero bytes replace the stream's last-down block. rlq_side
// takes the place of the role. The 8 zero bytes before the reason are the command timestamp, which
// this test leaves unset.
TEST(RlqConnectionRecord, DataRecord) {
    RlqConnectionRecord r("10.9.8.7");
    r.vport = 0x2a;
    r.interface_family = 'F';
    r.rlq_major_version = 3;
    r.rlq_minor_version = 1;
    r.rlq_side = 2;
    r.connection_state = LINE_UP;
    r.last_down_cmd_external_reason = 0x103;
    r.last_down_cmd_internal_category = 2;
    r.last_down_cmd_internal_code = 111;
    Bytes expect = Expect()
                       .raw({0x23, 0x00, 0x46, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00})
                       .text("10.9.8.7")
                       .raw({0x07, 0x00})
                       .text("0-0*2a")
                       .zeros(8)
                       .raw({0x03, 0x01, 0x02, 0x00, 0x6F, 0x00, 0x00, 0x00})
                       .zeros(16)
                       .raw({0x02, 0x00, 0x00, 0x00, 0x09, 0x00})
                       .text("10.9.8.7")
                       .raw({0x00, 0x00})
                       .b;
    EXPECT_EQ(vpd(rlqVpd, &r), expect);
    Bytes short_by_one(expect.size() - 1);
    TraceCapture trace;
    EXPECT_EQ(r.getVPD(short_by_one.data(), static_cast<int>(short_by_one.size())), 0);
    EXPECT_TRUE(trace.contains("RlqConnectionRecord:getVPD responselen=" + std::to_string(short_by_one.size())));
    KelConnectionRecord k("10.9.8.6");
    k.getVPD(short_by_one.data(), 7);
    EXPECT_TRUE(trace.contains("KZTVFCRD: Kelclient:getVPD responselen=7"));
}

TEST(ConnectionRecords, LastDownReasonCodes) {
    TraceCapture trace;
    KelConnectionRecord k("10.1.2.3");
    // The first argument picks the link: true fills the stream fields, false the command fields.
    // The check that the command timestamp is still 0 has to come before the second call, which
    // fills that side.
    k.setLastDownReasonCodes(true, 7, 2, 104);
    EXPECT_EQ(k.last_down_stream_external_reason, 7);
    EXPECT_EQ(k.last_down_stream_internal_category, 2);
    EXPECT_EQ(k.last_down_stream_internal_code, 104u);
    EXPECT_NE(k.last_down_stream_timestamp, 0u);
    EXPECT_EQ(k.last_down_cmd_timestamp, 0u);
    IoException e("x", 0x102, 4, 600);
    k.setLastDownReasonCodes(false, e);
    EXPECT_EQ(k.last_down_cmd_external_reason, 0x102);
    EXPECT_EQ(k.last_down_cmd_internal_category, 4);
    EXPECT_EQ(k.last_down_cmd_internal_code, 600u);
    // The trace line is matched in two pieces because the description between them comes from
    // other code. The code 104 appears as 0x0068, the reason 7 as 0x07.
    EXPECT_TRUE(trace.contains("KZTVFCRT: setLastDownReasonCodes(stream, 0x07["));
    EXPECT_TRUE(trace.contains("0x0068) @ 10.1.2.3"));

    RlqConnectionRecord r("10.1.2.4");
    r.setLastDownReasonCodes(e);
    EXPECT_EQ(r.last_down_cmd_external_reason, 0x102);
    EXPECT_EQ(r.last_down_cmd_internal_code, 600u);
    EXPECT_NE(r.last_down_cmd_timestamp, 0u);
    EXPECT_TRUE(trace.contains("RlqConnectionRecord::setLastDownReasonCodes(command, 0x102["));
}

TEST(ConnectionRecords, SameDeviceAndAccessors) {
    KelConnectionRecord k("10.1.2.3");
    k.mtms = "9117-MMA*10ABCDE";
    k.slot = 'A';
    k.vport = 0x4003;
    EXPECT_TRUE(k.isSameKel("9117-MMA*10ABCDE", 'A', LPAR_MANAGEMENT));
    EXPECT_FALSE(k.isSameKel("9117-MMA*10ABCDE", 'B', LPAR_MANAGEMENT));
    EXPECT_FALSE(k.isSameKel("9117-MMA*10ABCDE", 'A', NETWORK_MANAGEMENT));
    EXPECT_FALSE(k.isSameKel("other", 'A', LPAR_MANAGEMENT));
    k.mtms.clear();
    // An empty mtms identifies no device: two empty values do not match, even with slot and
    // management type equal. Otherwise records not yet identified could be taken for one box.
    EXPECT_FALSE(k.isSameKel("", 'A', LPAR_MANAGEMENT));
    EXPECT_EQ(k.getVport(), 0x4003u);
    EXPECT_EQ(k.getConnectionState(), LINE_DOWN);

    RlqConnectionRecord r("10.1.2.4");
    r.mtms = "8205-E6D*XYZ";
    r.slot = 'B';
    EXPECT_TRUE(r.isSameRlq("8205-E6D*XYZ", 'B', LPAR_MANAGEMENT));
    EXPECT_FALSE(r.isSameRlq("", 'B', LPAR_MANAGEMENT));
    EXPECT_EQ(KelConnectionRecord::externalReasonDescription(7), std::string(convertConnExternalStateToStr(7)));
    EXPECT_EQ(RlqConnectionRecord::internalCategoryDescription(2), std::string(convertConnInternalStateToStr(2)));
}

// The file is closed before it is read, because output still in the stdio buffer would be missing
// from the text. fn is a plain function pointer, so the lambdas handed in cannot capture and get
// their record through the void pointer.
std::string dumpOf(void (*fn)(void*, FILE*), void* rec) {
    TempDir dir;
    std::string path = dir.file("dump");
    FILE* f = fopen(path.c_str(), "w");
    fn(rec, f);
    fclose(f);
    return readFile(path);
}

TEST(ConnectionRecords, DumpNeverShowsThePassword) {
    KelConnectionRecord k("10.1.2.3");
    k.authtok = "secret";
    k.pwdList[0] = "secret";
    k.vport = 0x4003;
    k.last_down_cmd_internal_category = 2;
    k.last_down_cmd_internal_code = 111;
    std::string text = dumpOf([](void* r, FILE* f) { static_cast<KelConnectionRecord*>(r)->dumpState(f); }, &k);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("\nKelConnectionRecord vport: 0x00004003\n"), std::string::npos);
    EXPECT_NE(text.find("                  authtok: is set\n"), std::string::npos);
    EXPECT_NE(text.find("                 hostname: '10.1.2.3'\n"), std::string::npos);
    EXPECT_NE(text.find("            internal_code: 0x6f : errno lookup '"), std::string::npos);
    EXPECT_NE(text.find("  tcp ports (cmd, stream): 30000, 30001\n"), std::string::npos);
    EXPECT_NE(text.find("            ip_connection: c 0xa010203 m 0xa010203\n"), std::string::npos);
    EXPECT_NE(text.find("                    alarm: not set.\n"), std::string::npos);
    EXPECT_NE(text.find("             stream_alarm: not set.\n"), std::string::npos);

    RlqConnectionRecord r("10.1.2.4");
    r.authtok = "secret";
    text = dumpOf([](void* p, FILE* f) { static_cast<RlqConnectionRecord*>(p)->dumpState(f); }, &r);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("\nRlqConnectionRecord vport: 0x00000000\n"), std::string::npos);
    EXPECT_NE(text.find("                  authtok: is set\n"), std::string::npos);
    EXPECT_NE(text.find("          tcp ports (cmd): 30000\n"), std::string::npos);
    EXPECT_EQ(text.find("stream"), std::string::npos);
    r.authtok.clear();
    text = dumpOf([](void* p, FILE* f) { static_cast<RlqConnectionRecord*>(p)->dumpState(f); }, &r);
    EXPECT_NE(text.find("                  authtok: not set\n"), std::string::npos);
}

// The dump is plain text: an unset interface family shows as an empty value.
TEST(ConnectionRecords, DumpOfAnUnsetInterfaceFamilyHoldsNoNulByte) {
    KelConnectionRecord k("10.1.2.3");
    RlqConnectionRecord r("10.1.2.4");
    // The test only means something if the family is 0 by default, as a zero printed as a
    // character would put a NUL byte into the file.
    ASSERT_EQ(k.interface_family, 0);
    ASSERT_EQ(r.interface_family, 0);
    const std::string texts[] = {
        dumpOf([](void* p, FILE* f) { static_cast<KelConnectionRecord*>(p)->dumpState(f); }, &k),
        dumpOf([](void* p, FILE* f) { static_cast<RlqConnectionRecord*>(p)->dumpState(f); }, &r),
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_NE(text.find("         interface_family: ''\n"), std::string::npos);
    }
    k.interface_family = 'F';
    std::string text = dumpOf([](void* p, FILE* f) { static_cast<KelConnectionRecord*>(p)->dumpState(f); }, &k);
    EXPECT_NE(text.find("         interface_family: 'F'\n"), std::string::npos);
}

}  // namespace
