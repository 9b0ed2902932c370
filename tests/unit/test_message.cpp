/*
 * Exercises message buffers, timers, trace output and the building of answers in place. The global
 * allocation functions are replaced by versions that count while a flag is up, so the last test
 * can raise the flag around a run of conversions and then read the counter. Trace level and detail
 * are process-wide variables that the TraceMask fixture saves and restores, and its tests set the
 * level around the calls they observe. A sample message with known bytes feeds the trace and dump
 * tests, whose expected lines are spelled out column by column.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>
#include <string>

#include "FakeClock.h"
#include "HsMain.h"
#include "Message.h"
#include "TraceCapture.h"
#include "hs_util.h"

// This executable counts heap allocations so that a test can show that
// building answers in a message with room allocates nothing.
namespace {
// Down except around the measured calls, so that allocations of the test framework do not count.
// Both variables are atomic because operator new may run on any thread; relaxed order is enough
// for a plain tally.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

// The throwing form of operator new may not return null, so failure becomes bad_alloc. A request
// for 0 bytes asks malloc for 1, since malloc(0) may itself return null.
void* countedAllocation(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

// The plain, array and sized forms are replaced together, so that memory from malloc goes back
// through free. Replacing just some of them could hand a pointer to the wrong deallocator. The
// standard nothrow forms call these by default and are counted as well.
void* operator new(std::size_t n) { return countedAllocation(n); }
void* operator new[](std::size_t n) { return countedAllocation(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Trace level and detail outlive a test, so they are put back afterwards; otherwise a mask set
// here would change the output that later tests compare.
class TraceMask : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = hs_util_trace_level;
        saved_detail_ = s_TraceDtl;
        s_TraceDtl = 2;
    }
    void TearDown() override {
        hs_util_trace_level = saved_level_;
        s_TraceDtl = saved_detail_;
    }

private:
    uint32_t saved_level_ = 0;
    int saved_detail_ = 0;
};

// Writes a rising sequence, so a shifted or truncated copy shows up as a wrong value. The cast
// wraps at 256; 24 bytes from 0xA0 end at 0xB7.
void fill(uint8_t* p, int n, uint8_t first) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(first + i);
}

// A message with a 30-byte header, "hello" as payload and a 24-byte trailer.
void makeSample(Message& m) {
    // Bytes 0x01 to 0x1E: a dump shows them as one full row of 16 and a second row of 14.
    fill(m.header, 30, 0x01);
    m.header_len = 30;
    memcpy(m.payload, "hello", 5);
    m.payload_len = 5;
    fill(m.trailer, 24, 0xA0);
    m.trailer_len = 24;
}

std::vector<std::string> strippedLines(TraceCapture& trace) {
    std::vector<std::string> out;
    for (const auto& line : trace.lines()) out.push_back(stripStamp(line));
    return out;
}

// Compares whole lines, so leading blanks and the padding before the text column must match too.
bool hasLine(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const auto& l : lines)
        if (l == wanted) return true;
    return false;
}

}  // namespace

TEST(MessageBuffers, DefaultConstruction) {
    Message m;
    EXPECT_EQ(m.source_id, 0);
    EXPECT_EQ(m.target_id, 0);
    EXPECT_EQ(m.header_len, 0);
    EXPECT_EQ(m.payload_len, 0);
    EXPECT_EQ(m.trailer_len, 0);
    EXPECT_EQ(m.bytes_written, 0);
    // The public size field and the allocation size must agree; the writes at the end touch the
    // full extent of the three buffers.
    EXPECT_EQ(m.payload_size, 4096);
    EXPECT_EQ(m.getPayloadAllocationSize(), 4096u);
    EXPECT_NE(m.payload, nullptr);
    EXPECT_EQ(m.getMessageType(), UNASSIGNED_MSG);
    EXPECT_EQ(m.reg_class, 0);
    EXPECT_FALSE(m.getTimer().isTimerSet());
    // Under the sanitizer a short buffer would be caught here.
    memset(m.header, 0x5A, 64);
    memset(m.trailer, 0x5A, 64);
    memset(m.payload, 0x5A, 4096);
}

// Asks for 8 header and 2 trailer bytes, yet 64 of each must be writable. The payload alone
// follows the requested size.
TEST(MessageBuffers, SizedConstructionAlwaysHas64ByteHeaderAndTrailer) {
    Message m(8, 100, 2);
    EXPECT_EQ(m.payload_size, 100);
    memset(m.header, 0x5A, 64);
    memset(m.trailer, 0x5A, 64);
    memset(m.payload, 0x5A, 100);
}

// A payload size of 0 leaves a null pointer, so nothing may be written there until the clear call
// has allocated a buffer.
TEST(MessageBuffers, PayloadSizeZeroHasNoBufferUntilCleared) {
    Message m(64, 0, 64);
    EXPECT_EQ(m.payload, nullptr);
    EXPECT_EQ(m.getPayloadAllocationSize(), 0u);
    EXPECT_EQ(m.payload_len, 0);
    m.clearPayloadAndSetAllocationSize(300);
    ASSERT_NE(m.payload, nullptr);
    EXPECT_EQ(m.getPayloadAllocationSize(), 300u);
    EXPECT_EQ(m.payload_len, 0);
    memset(m.payload, 0x5A, 300);
}

// After the clear, none of the old 0x77 bytes may be visible anywhere in the 200 bytes, although
// 100 of them were filled before.
TEST(MessageBuffers, ClearDiscardsContent) {
    Message m;
    memset(m.payload, 0x77, 100);
    m.payload_len = 100;
    m.clearPayloadAndSetAllocationSize(200);
    EXPECT_EQ(m.payload_len, 0);
    EXPECT_EQ(m.payload_size, 200);
    for (int i = 0; i < 200; ++i) ASSERT_NE(m.payload[i], 0x77) << i;
}

TEST(MessageBuffers, CopyGrowsToTheSourceAllocation) {
    Message big(64, 10000, 64);
    makeSample(big);
    // Fills header bytes 30 to 63, which lie beyond header_len. The comparison over 64 bytes below
    // then shows that the copy takes the whole buffer and not just the 30 bytes in use.
    fill(big.header + 30, 34, 0x40);  // all 64 header bytes travel
    memset(big.payload, 0x33, 10000);
    big.payload_len = 10000;
    big.source_id = 11;
    big.target_id = 12;
    big.setMessageType(HS_RESPONSE_MSG);
    big.reg_class = 5;
    big.bytes_written = 77;

    Message copy;
    // Starts at 9 while the source holds 77, so the expected 0 can come neither from the old value
    // nor from the source. The source's reg_class of 5 is likewise not carried over.
    copy.bytes_written = 9;
    copy.copyMessage(&big);
    EXPECT_EQ(copy.payload_size, 10000);
    EXPECT_EQ(copy.payload_len, 10000);
    EXPECT_EQ(copy.header_len, 30);
    EXPECT_EQ(copy.trailer_len, 24);
    EXPECT_EQ(copy.source_id, 11);
    EXPECT_EQ(copy.getTargetClient(), 12u);
    EXPECT_EQ(copy.getMessageType(), HS_RESPONSE_MSG);
    EXPECT_EQ(copy.reg_class, 0);
    EXPECT_EQ(copy.bytes_written, 0);
    EXPECT_EQ(memcmp(copy.header, big.header, 64), 0);
    EXPECT_EQ(memcmp(copy.payload, big.payload, 10000), 0);
    EXPECT_EQ(memcmp(copy.trailer, big.trailer, 24), 0);
}

// With 10000 bytes already there, a copy from a 4096-byte message keeps the same buffer.
// payload_len follows the source and becomes 5, while payload_size goes on describing the
// allocation.
TEST(MessageBuffers, CopyNeverShrinks) {
    Message small;
    makeSample(small);
    Message big(64, 10000, 64);
    uint8_t* before = big.payload;
    big.copyMessage(&small);
    EXPECT_EQ(big.payload, before);
    EXPECT_EQ(big.payload_size, 10000);
    EXPECT_EQ(big.payload_len, 5);
    EXPECT_EQ(memcmp(big.payload, "hello", 5), 0);
}

// Checked in both directions: an armed source does not arm the copy, and an unarmed source does
// not disarm a target that was armed before.
TEST(MessageBuffers, CopyLeavesTheTimerAlone) {
    FakeClock clock(1000);
    Message armed;
    armed.setTimer(1000);
    Message plain;
    plain.copyMessage(&armed);
    EXPECT_FALSE(plain.getTimer().isTimerSet());

    Message target;
    // 500 hundredths are 5 seconds, so a timer set at clock 1000 is still running at 1004 and has
    // expired at 1005.
    target.setTimer(500);
    Message unarmed;
    target.copyMessage(&unarmed);
    ASSERT_TRUE(target.getTimer().isTimerSet());
    clock.set(1004);
    EXPECT_FALSE(target.getTimer().hasTimerExpired());
    clock.set(1005);
    EXPECT_TRUE(target.getTimer().hasTimerExpired());
}

TEST(MessageBuffers, TimerIsInHundredthsOfASecond) {
    FakeClock clock(2000);
    Message m;
    m.setTimer(30 * 100);
    // The timer is copied out of the message and must expire by itself: 3000 hundredths from clock
    // 2000 end at 2030, and 2029 is still too early.
    Timer copy = m.getTimer();
    clock.set(2029);
    EXPECT_FALSE(copy.hasTimerExpired());
    clock.set(2030);
    EXPECT_TRUE(copy.hasTimerExpired());
}

TEST(MessageBuffers, GrowingKeepsContentAndRoomAllocatesNothing) {
    Message m(64, 16, 64);
    fill(m.payload, 16, 1);
    m.payload_len = 16;
    uint8_t* before = m.payload;
    // Exactly the present size counts as enough room, so the buffer stays where it is. Code that
    // holds a payload pointer can rely on this only while no growth is needed.
    m.ensurePayloadAllocation(16);
    EXPECT_EQ(m.payload, before);
    m.ensurePayloadAllocation(1000);
    EXPECT_EQ(m.payload_size, 1000);
    EXPECT_EQ(m.payload_len, 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.payload[i], i + 1);
    memset(m.payload, 0, 1000);

    // Growth must also work from a null buffer, where there is no old content to carry over.
    Message none(64, 0, 64);
    none.ensurePayloadAllocation(4);
    ASSERT_NE(none.payload, nullptr);
    EXPECT_EQ(none.payload_size, 4);
}

TEST_F(TraceMask, LogMessageNeedsBothMaskBits) {
    struct Case {
        uint32_t mask;
        bool output;
    };
    // Bits 1 and 2 are needed together: masks 1 and 2 alone give nothing, 3 and 7 give output.
    for (Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{3, true}, Case{7, true}}) {
        Message m;
        makeSample(m);
        TraceCapture trace;
        hs_util_trace_level = c.mask;
        m.logMessage("desc", 512);
        // Leaves mask 7 before the message is destroyed, since under that mask the destructor
        // writes a trace line of its own.
        hs_util_trace_level = 3;
        EXPECT_EQ(trace.contains("header_len = 30"), c.output) << "mask " << c.mask;
    }
}

TEST_F(TraceMask, LogMessageLines) {
    Message m;
    makeSample(m);
    TraceCapture trace;
    hs_util_trace_level = 3;
    m.logMessage("desc", 512);
    auto lines = strippedLines(trace);
    EXPECT_TRUE(hasLine(lines, "   : desc")) << trace.text();
    EXPECT_TRUE(hasLine(lines, " header_len = 30"));
    EXPECT_TRUE(hasLine(lines, "Header:"));
    EXPECT_TRUE(hasLine(lines, " 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10  ................"));
    EXPECT_TRUE(hasLine(lines, "   : payload_size = 4096, payload_len = 5"));
    EXPECT_TRUE(hasLine(lines, "Payload:"));
    // The text column starts after 50 characters: 16 bytes at 3 characters each and 2 blanks. Five
    // bytes take 15, which leaves 35 blanks.
    EXPECT_TRUE(hasLine(lines, " 68 65 6c 6c 6f" + std::string(35, ' ') + "hello"));
    EXPECT_TRUE(hasLine(lines, "   : trailer_len = 24"));
    EXPECT_TRUE(hasLine(lines, "Trailer:"));
}

// A limit of 0 still reports the real length of 5 and adds the clipping note, but drops the
// payload heading together with the bytes.
TEST_F(TraceMask, LogMessageClippedAtZeroShowsNoPayload) {
    Message m;
    makeSample(m);
    TraceCapture trace;
    hs_util_trace_level = 3;
    m.logMessage("desc", 0);
    auto lines = strippedLines(trace);
    EXPECT_TRUE(hasLine(lines, "   : payload_size = 4096, payload_len = 5 [trace clipped to 0]")) << trace.text();
    EXPECT_FALSE(hasLine(lines, "Payload:"));
    EXPECT_FALSE(trace.contains("hello"));
}

TEST_F(TraceMask, LogMessageClipsToTheLimit) {
    Message m;
    makeSample(m);
    TraceCapture trace;
    hs_util_trace_level = 3;
    // A null description leaves an empty text after the colon. With a limit of 2, just "he" is
    // dumped while the length line still says 5.
    m.logMessage(nullptr, 2u);
    auto lines = strippedLines(trace);
    EXPECT_TRUE(hasLine(lines, "   : ")) << trace.text();
    EXPECT_TRUE(hasLine(lines, "   : payload_size = 4096, payload_len = 5 [trace clipped to 2]"));
    EXPECT_TRUE(hasLine(lines, " 68 65" + std::string(44, ' ') + "he"));
}

TEST_F(TraceMask, BufferLifeLinesOnlyUnderMask7) {
    const std::regex life(
        "KZTVBMSL: (BaseMessage\\(\\)|BaseMessage\\(parms\\)|~BaseMessage\\(\\)|"
        "BaseMessage\\.clearPayloadAndSetAllocationSize\\(\\)): @ 0x[0-9A-F]+\\.  "
        "(Allocating|Destructing|Reallocating) payload size [0-9]+");
    {
        TraceCapture trace;
        hs_util_trace_level = 3;
        delete new Message();
        EXPECT_FALSE(trace.contains("KZTVBMSL"));
    }
    TraceCapture trace;
    hs_util_trace_level = 7;
    // Five lines are expected, in call order: two constructions, one reallocation, then the
    // destruction of a before b. The order of the deletes fixes what lines[3] and lines[4] must
    // say.
    Message* a = new Message();
    Message* b = new Message(64, 100, 64);
    b->clearPayloadAndSetAllocationSize(200);
    delete a;
    delete b;
    hs_util_trace_level = 3;
    auto lines = strippedLines(trace);
    ASSERT_EQ(lines.size(), 5u) << trace.text();
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, life)) << l;
    EXPECT_NE(lines[0].find("BaseMessage(): @ 0x"), std::string::npos);
    EXPECT_NE(lines[0].find(".  Allocating payload size 4096"), std::string::npos);
    EXPECT_NE(lines[1].find("BaseMessage(parms): @ 0x"), std::string::npos);
    EXPECT_NE(lines[1].find("Allocating payload size 100"), std::string::npos);
    EXPECT_NE(lines[2].find("clearPayloadAndSetAllocationSize(): @ 0x"), std::string::npos);
    EXPECT_NE(lines[2].find("Reallocating payload size 200"), std::string::npos);
    EXPECT_NE(lines[3].find("~BaseMessage(): @ 0x"), std::string::npos);
    EXPECT_NE(lines[3].find("Destructing payload size 4096"), std::string::npos);
    // The destructor reports the present size: b was built with 100 bytes but has 200 since the
    // clear.
    EXPECT_NE(lines[4].find("Destructing payload size 200"), std::string::npos);
}

// The dump to a FILE has no stamps and writes the bare fields. Both calls go to one file, the
// second without description or trailer, so one text shows the full and the reduced form.
TEST(MessageDump, StateDumpForm) {
    TempDir dir;
    std::string path = dir.file("dump");
    Message m;
    makeSample(m);
    FILE* out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    m.logMessage("queued", out);
    m.trailer_len = 0;
    m.logMessage(nullptr, out);
    fclose(out);
    std::string text = readFile(path);
    const std::string header_dump =
        " 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10  ................\n"
        " 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e" + std::string(8, ' ') + std::string(14, '.') + "\n";
    const std::string payload_dump = " 68 65 6c 6c 6f" + std::string(35, ' ') + "hello\n";
    const std::string first = "queued\n header_len = 30\n" + header_dump + " payload_size = 4096\n payload_len = 5\n" +
                              payload_dump + " trailer_len = 24\n";
    EXPECT_NE(text.find(first), std::string::npos) << text;
    const std::string second = " header_len = 30\n" + header_dump + " payload_size = 4096\n payload_len = 5\n" +
                               payload_dump;
    // The first dump contains this same text, so the search runs from the end. Nothing may follow
    // the match, which shows that a trailer length of 0 drops even the length line.
    size_t at = text.rfind(second);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + second.size()), "");
    EXPECT_EQ(std::count(text.begin(), text.end(), 'q'), 1);  // only the first has a description
}

TEST_F(TraceMask, BuildingAndConvertingWithRoomAllocatesNothing) {
    HsMain::setKvoMTMS("9119-FHA*0212345");
    // Under mask 0 logMessage gives no output, which keeps message dumps out of the measured
    // section.
    hs_util_trace_level = 0;
    Message request;
    request.header_len = 30;
    request.hsGetHdrPtr()->major = 0x50;
    request.hsGetHdrPtr()->minor = 0x60;
    request.payload_len = 40;
    Message reply(64, 64 + 64, 64);
    // The buffer addresses are kept, so that a swapped buffer is noticed as well as a counted
    // allocation.
    uint8_t* request_payload = request.payload;
    uint8_t* reply_payload = reply.payload;

    g_allocations = 0;
    g_counting = true;
    // The calls work on one message in turn, each converting what the previous one left, as long
    // as the 4096-byte payload has room.
    request.hsErrorResponse(1002);
    request.genFailure(1013, 0x50, 0x62);
    request.hsQueryHsVersionResponse();
    request.hsVserialOpenResponse(7);
    request.hsFailMessage(1003);
    request.hsZkAsync("a short text", 0x92);
    request.hsVSerialStateChangeAsync(0x4003, 1, 2, 0);
    reply.header_len = 24;
    reply.payload_len = 40;
    reply.hsKelPassThroughResponse(&request);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(request.payload, request_payload);
    EXPECT_EQ(reply.payload, reply_payload);
    // The 24 header bytes and 40 payload bytes set above add up to 64, which fits the 128 bytes
    // given to the reply.
    EXPECT_EQ(reply.payload_len, 64);

    // The counter does see a growth.
    std::string long_text(5000, 'x');
    // The long text is built before the counter is reset, so its own allocation is left out. Its
    // 5000 characters and the end mark need 5001 bytes, more than the 4096 there are; without this
    // check a dead counter would also pass the test above.
    g_allocations = 0;
    g_counting = true;
    request.hsZkAsync(long_text.c_str(), 0x92);
    g_counting = false;
    EXPECT_GE(g_allocations.load(), 1);
    EXPECT_EQ(request.payload_len, 5001);
    hs_util_trace_level = 3;
}
