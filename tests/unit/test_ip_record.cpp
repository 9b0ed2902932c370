/*
 * Checks IpRecord, which keeps up to two IPv4 addresses in host byte order together with a current
 * and a main one. A parameterised table drives addIpAddress through new, duplicate, zero and
 * surplus addresses, and further tests cover rotation, lookup, reset, resolving names, the dump
 * and the trace. Main follows the highest address added, while current stays on the first until
 * resetCurrentIpAddr switches it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "CaseName.h"
#include "HsException.h"
#include "PrivateNetwork.h"
#include "IpRecord.h"
#include "TraceCapture.h"

namespace {

// One sequence of adds and the record it must leave. adds and results run in parallel: results[i]
// is the slot returned for adds[i], or -1 when it is refused, so both need the same length.
struct AddCase {
    const char* name;
    std::vector<uint32_t> adds;
    std::vector<int> results;
    uint32_t current;
    uint32_t main;
    int max_ips;
};

class IpRecordAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(IpRecordAdd, SlotsMainAndCurrent) {
    const AddCase& c = GetParam();
    IpRecord r;
    for (size_t i = 0; i < c.adds.size(); ++i) EXPECT_EQ(r.addIpAddress(c.adds[i]), c.results[i]) << "add " << i;
    EXPECT_EQ(r.getCurrentIp(), c.current);
    EXPECT_EQ(r.getMainIp(), c.main);
    EXPECT_EQ(r.max_ips, c.max_ips);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpRecordAdd,
    ::testing::Values(
        AddCase{"zero_refused", {0}, {-1}, 0, 0, 0},
        AddCase{"one", {0x0A000001}, {0}, 0x0A000001, 0x0A000001, 1},
        AddCase{"duplicate_returns_slot", {0x0A000001, 0x0A000001}, {0, 0}, 0x0A000001, 0x0A000001, 1},
        AddCase{"second_becomes_main", {0x0A000001, 0x0A000002}, {0, 1}, 0x0A000001, 0x0A000002, 2},
        AddCase{"lower_second_keeps_main", {0x0A000002, 0x0A000001}, {0, 1}, 0x0A000002, 0x0A000002, 2},
        AddCase{"third_refused", {0x0A000001, 0x0A000002, 0x0A000003}, {0, 1, -1}, 0x0A000001, 0x0A000002, 2},
        AddCase{"duplicate_of_second", {0x0A000001, 0x0A000002, 0x0A000002}, {0, 1, 1}, 0x0A000001, 0x0A000002, 2},
        // Unsigned comparison: 200.x is above 10.x although negative as int.
        AddCase{"unsigned_main", {0x0A000001, 0xC8000001}, {0, 1}, 0x0A000001, 0xC8000001, 2}),
    CaseName());

TEST(IpRecord, NewRecordIsAllZero) {
    IpRecord r;
    EXPECT_EQ(r.record_list[0], 0u);
    EXPECT_EQ(r.record_list[1], 0u);
    EXPECT_EQ(r.current_ip_index, 0);
    EXPECT_EQ(r.current_ip_addr, 0);
    EXPECT_EQ(r.main_ip, 0);
    EXPECT_EQ(r.max_ips, 0);
}

TEST(IpRecord, RotationAlternatesBetweenTwoAndStaysWithOne) {
    IpRecord r;
    // On an empty record the switch has nothing to choose and current stays 0.
    r.resetCurrentIpAddr();
    EXPECT_EQ(r.getCurrentIp(), 0u);
    r.addIpAddress(0x0A000001);
    r.resetCurrentIpAddr();
    EXPECT_EQ(r.getCurrentIp(), 0x0A000001u);
    r.addIpAddress(0x0A000002);
    // With two addresses the index goes 0, 1, 0, 1, so the first switch already leaves the address
    // added first.
    r.resetCurrentIpAddr();
    EXPECT_EQ(r.getCurrentIp(), 0x0A000002u);
    EXPECT_EQ(r.current_ip_index, 1);
    r.resetCurrentIpAddr();
    EXPECT_EQ(r.getCurrentIp(), 0x0A000001u);
    EXPECT_EQ(r.current_ip_index, 0);
    r.resetCurrentIpAddr();
    EXPECT_EQ(r.getCurrentIp(), 0x0A000002u);
}

TEST(IpRecord, ExistListAndReset) {
    IpRecord r;
    // The empty slots hold 0, yet 0 must not count as a stored address.
    EXPECT_FALSE(r.isExist(0));
    r.addIpAddress(0x0A000001);
    r.addIpAddress(0x0A000002);
    EXPECT_TRUE(r.isExist(0x0A000002));
    EXPECT_FALSE(r.isExist(0x0A000003));
    EXPECT_FALSE(r.isExist(0));
    uint32_t list[2] = {0, 0};
    // Starts at -1 so that the 2 below shows the count is assigned.
    int count = -1;
    r.getIpList(list, count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(list[0], 0x0A000001u);
    EXPECT_EQ(list[1], 0x0A000002u);
    r.resetAll();
    EXPECT_EQ(r.max_ips, 0);
    EXPECT_FALSE(r.isExist(0x0A000001));
}

TEST(IpRecord, AddByNameHostOrderAndEmptyName) {
    IpRecord r;
    r.addIpAddrByName("");
    EXPECT_EQ(r.max_ips, 0);
    r.addIpAddrByName("10.1.2.3");
    EXPECT_EQ(r.getCurrentIp(), 0x0A010203u);
    // The lookup must fail with IoException and leave the record as it was. The callback reports
    // through its return value: 0 needs both the exception and max_ips still at 1 from the address
    // above.
    int status = runInPrivateNetwork([&r] {
        try {
            r.addIpAddrByName("no-such-host.invalid");
            return 1;
        } catch (IoException&) {
            return r.max_ips == 1 ? 0 : 2;
        }
    });
    SKIP_WITHOUT_PRIVATE_NETWORK(status);
    EXPECT_EQ(status, 0) << "1 resolved, 2 an address was added";
}

TEST(IpRecord, DumpShowsBothSlots) {
    TempDir dir;
    std::string path = dir.file("dump");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    IpRecord r;
    r.addIpAddress(0x0A000001);
    r.dump(f);
    // Closing flushes the buffered text before the file is read back.
    fclose(f);
    // The first line shows current and main; the lines after it show both slots, with 0x0 for the
    // unused one.
    EXPECT_EQ(readFile(path),
              "            ip_connection: c 0xa000001 m 0xa000001\n"
              "                           0xa000001\n"
              "                           0x0\n");
}

TEST(IpRecord, TracesTheAdd) {
    TraceCapture trace;
    IpRecord r;
    // The four adds take four paths: zero is refused, the first address becomes current, the
    // second goes to slot 1 and becomes main, and the third finds no room.
    r.addIpAddress(0);
    r.addIpAddress(0x0A000001);
    r.addIpAddress(0x0A000002);
    r.addIpAddress(0x0A000003);
    EXPECT_TRUE(trace.contains("IpRecord::addIpRecord: invalid ip"));
    EXPECT_TRUE(trace.contains("IpRecord::addIpRecord: new ip at 1"));
    EXPECT_TRUE(trace.contains("IpRecord::addIpRecord: new main ip 0xa000002"));
    EXPECT_TRUE(trace.contains("IpRecord::addIpRecord: current ip 0xa000001"));
    EXPECT_TRUE(trace.contains("IpRecord::addIpRecord: no place to save it"));
}

}  // namespace
