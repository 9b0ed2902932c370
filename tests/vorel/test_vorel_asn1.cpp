// DER templates, lengths, identifiers, times and indefinite lengths, checked
// against literal encodings and against what openssl makes and reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VorelTestSupport.h"
#include "vorel_asn1.h"
#include "vorel_asn1_internal.h"

using vorel_test::Bytes;
using vorel_test::hex;
using vorel_test::runOpenssl;
using vorel_test::unhex;

namespace {

// DER of an openssl -genconf text.
Bytes genconf(const std::string& config) {
    // A failed openssl run is recorded with EXPECT, which does not stop the caller, so the
    // returned bytes may then be empty or partial. Code that goes on to use them has to check, as
    // ConversionsBothWays does.
    Bytes in(config.begin(), config.end());
    auto r = runOpenssl({"asn1parse", "-genconf", "@in", "-noout", "-out", "@out"}, in);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

Bytes genstr(const std::string& text) {
    auto r = runOpenssl({"asn1parse", "-genstr", text, "-noout", "-out", "@out"}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Keeps a missing pointer apart from an empty value: the first gives "null", a non-null pointer
// with length 0 gives an empty string.
std::string slotHex(const Vorel_asn1Item& item) {
    return item.pointer == nullptr ? "null" : hex(item.pointer, static_cast<size_t>(item.length));
}

// One row of the scan table. A positive result is the number of data bytes consumed, and the slots
// are compared just for such rows; a row that expects an error leaves them empty.
struct ScanCase {
    const char* name;
    const char* format;
    const char* data;
    int32_t result;            // Vorel_asn1_scan
    int32_t diagnostic;        // Vorel_asn1_scan_diags (the result when positive)
    int32_t dataAt;            // diagnostic positions, -1 when not checked
    int32_t formatAt;
    std::vector<std::string> slots;  // "tag:hex" per slot from 0, "absent"
};

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, MatchesTemplate) {
    const ScanCase& c = GetParam();
    Bytes data = unhex(c.data);
    Vorel_asn1Item items[8];
    // The 0x55 fill makes an untouched slot differ from an absent one, which needs tag -1, length
    // -1 and a null pointer. An "absent" expectation therefore passes only if a scan really wrote
    // the slot.
    std::memset(items, 0x55, sizeof items);
    EXPECT_EQ(Vorel_asn1_scan(c.format, data.data(), static_cast<int32_t>(data.size()), items), c.result);
    const uint8_t* at = nullptr;
    const char* formatAt = nullptr;
    const char* text = nullptr;
    // Both entry points run on the same row and the same items, so the slot checks below read what
    // is left after this second call.
    int32_t d = Vorel_asn1_scan_diags(c.format, data.data(), static_cast<int32_t>(data.size()), items, &at,
                                      &formatAt, &text);
    EXPECT_EQ(d, c.diagnostic);
    if (d < 0) {
        // Diagnostics count down from -1 while the message table counts up from 0: -1 picks
        // errors[0] and -7 picks errors[6].
        EXPECT_STREQ(text, vorel::errors[-d - 1]);
        if (c.dataAt >= 0) {
            EXPECT_EQ(at - data.data(), c.dataAt);
        }
        if (c.formatAt >= 0) {
            EXPECT_EQ(formatAt - c.format, c.formatAt);
        }
        return;
    }
    for (size_t i = 0; i < c.slots.size(); ++i) {
        // The expected text shows one byte of the tag, the first in memory. That is the low byte
        // on a little-endian machine, so tag 0x30 prints as "30".
        std::string got = items[i].tag == -1 && items[i].length == -1 && items[i].pointer == nullptr
                              ? "absent"
                              : hex(reinterpret_cast<const uint8_t*>(&items[i].tag), 1) + ":" + slotHex(items[i]);
        EXPECT_EQ(got, c.slots[i]) << "slot " << i;
    }
}

// kT goes with rows whose template is itself malformed, kD with rows whose data does not fit a
// well-formed template.
const int32_t kT = VOREL_ERR_ASN1;
const int32_t kD = VOREL_ERR_TRUNCATED;

// Positions are offsets from the start of the data and of the format. In wrong_second_tag the 04
// sits at data offset 5, and the second 02 of the template starts at format offset 8. In
// bad_character offset 3 is the start of the pair "0G", not the G itself. In
// optional_other_tag_skips_group slot 1 lies inside the skipped group and must still be marked
// absent. For an indefinite element [0] gives the content without the closing 0000, while [0+]
// gives the header and marker as well.
INSTANTIATE_TEST_SUITE_P(
    Templates, ScanTable,
    ::testing::Values(
        ScanCase{"two_integers", "30(02[0]02[1])", "3006020105020107", 8, 8, -1, -1, {"02:05", "02:07"}},
        ScanCase{"wrong_second_tag", "30(02[0]02[1])", "3006020105040107", kD, -7, 5, 8, {}},
        ScanCase{"optional_absent", "30(02[0]02?[1])", "3003020105", 5, 5, -1, -1, {"02:05", "absent"}},
        ScanCase{"optional_other_tag_skips_group", "30(04?(02[1])02[0])", "3003020105", 5, 5, -1, -1,
                 {"02:05", "absent"}},
        ScanCase{"whole_element", "30[0+]", "3003020105", 5, 5, -1, -1, {"30:3003020105"}},
        ScanCase{"any_tag_and_rest", "30(X[0]*[1])", "30060401AA0201BB", 8, 8, -1, -1, {"04:aa", "02:0201bb"}},
        ScanCase{"literal_bytes", "30(020100 02[0])", "3006020100020107", 8, 8, -1, -1, {"02:07"}},
        ScanCase{"literal_mismatch", "30(020100)", "3003020101", kD, -7, 4, -1, {}},
        ScanCase{"hex_tags_either_case", "30(06(2a864886f70d0101*[0]))", "300B06092A864886F70D01010B", 13, 13, -1,
                 -1, {"0b:0b"}},
        ScanCase{"ampersand_ignored", "30(02[0&])", "3003020105", 5, 5, -1, -1, {"02:05"}},
        ScanCase{"colon_skips_element", "30(30:02[0])", "300730020500020105", 9, 9, -1, -1, {"02:05"}},
        ScanCase{"group_left_over", "30(02[0])", "3006020105020107", kD, -2, 5, -1, {}},
        ScanCase{"extra_top_level", "02[0]", "020105FF", kD, -2, 3, -1, {}},
        ScanCase{"end_of_data", "30(02[0]02[1])", "3003020105", kD, -6, 5, -1, {}},
        ScanCase{"value_past_end", "30(02[0])", "3003020205", kD, -10, 2, -1, {}},
        ScanCase{"indefinite_not_accepted", "30(02[0])", "30800201050000", kD, -9, 0, -1, {}},
        ScanCase{"indefinite_accepted", "30@[0]", "30800201050000", 7, 7, -1, -1, {"30:020105"}},
        ScanCase{"indefinite_whole", "30@[0+]", "30800201050000", 7, 7, -1, -1, {"30:30800201050000"}},
        ScanCase{"format_ends", "3", "00", kT, -1, -1, -1, {}},
        ScanCase{"bad_character", "30(0G)", "3000", kT, -3, -1, 3, {}},
        ScanCase{"index_not_closed", "30[0", "3000", kT, -4, -1, -1, {}},
        ScanCase{"catch_all_not_last", "30(*[0]02[1])", "3000", kT, -5, -1, -1, {}},
        ScanCase{"parenthesis_open", "30(02[0]", "3003020105", kT, -8, -1, -1, {}},
        ScanCase{"parenthesis_close", "30[0])", "3000", kT, -8, -1, -1, {}},
        ScanCase{"length_84_ffffffff", "04[0]", "0484FFFFFFFF00", kD, -10, -1, -1, {}},
        ScanCase{"length_85", "04[0]", "04850000000001AA", kD, -6, -1, -1, {}},
        ScanCase{"length_just_past_end", "04[0]", "0403AABB", kD, -10, -1, -1, {}},
        ScanCase{"length_bytes_cut", "04[0]", "0482AA", kD, -6, -1, -1, {}},
        ScanCase{"indefinite_without_marker", "30@[0]", "3080020105", kD, -10, -1, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Asn1Scan, NegativeLengthTakesTheHeader) {
    Bytes data = unhex("3003020105FFFF");
    Vorel_asn1Item items[1];
    // With length -1 the extent comes from the outer header, 2 + 3 = 5 bytes, so the FFFF behind
    // it does not count as left-over data.
    EXPECT_EQ(Vorel_asn1_scan("30(02[0])", data.data(), -1, items), 5);
}

TEST(Asn1Scan, IndefiniteGroupSeesJoinedContents) {
    // A constructed OCTET STRING in two parts is matched as its joined bytes.
    Bytes data = unhex("30802480040201050401070000" "0000");
    // The parts 0105 and 07 join to 01 05 07, which reads as tag 01 with length 5 and one byte
    // left. X accepts the tag, but the value runs past the end, hence the data error.
    Vorel_asn1Item items[2];
    EXPECT_EQ(Vorel_asn1_scan("30@(24@(X[0]))", data.data(), static_cast<int32_t>(data.size()), items), kD);
    // Here the parts are 020105 and an empty string, so the joined bytes form a whole INTEGER. The
    // result still counts the 11 encoded bytes, not the 3 joined ones.
    data = unhex("2480040302010504000000");
    EXPECT_EQ(Vorel_asn1_scan("24@(02[0])", data.data(), static_cast<int32_t>(data.size()), items),
              static_cast<int32_t>(data.size()));
    EXPECT_EQ(slotHex(items[0]), "05");
}

TEST(Asn1Scan, HostileNestingIsRefused) {
    Bytes data;
    for (int i = 0; i < 65; ++i) data.insert(data.end(), {0x30, 0x80});
    for (int i = 0; i < 65; ++i) data.insert(data.end(), {0x00, 0x00});
    // The scan starts behind the outermost header, as if that element were already open, and meets
    // the other 64 headers from there.
    const uint8_t* p = data.data() + 2;
    EXPECT_EQ(asn1_scanIndefinite(nullptr, &p, data.data() + data.size()), kD);
    EXPECT_EQ(ndef2def(data.data(), static_cast<int32_t>(data.size()), nullptr), kD);
    EXPECT_EQ(def2ndef(data.data(), static_cast<int32_t>(data.size()), nullptr), kD);
    int32_t size = 0;
    EXPECT_EQ(Vorel_asn1_structure(data.data(), static_cast<int32_t>(data.size()), nullptr, &size, 0), kD);
    Bytes definite;
    for (int i = 0; i < 66; ++i) definite.insert(definite.begin(), {0x30, static_cast<uint8_t>(2 * i)});
    EXPECT_EQ(Vorel_isIndefiniteEnc(definite.data(), static_cast<int32_t>(definite.size())), kD);
    // 64 levels are still fine.
    data.erase(data.begin(), data.begin() + 2);
    // The last end marker goes together with the first header, so the remaining 64 levels stay
    // balanced and depth is the one thing that changed.
    data.erase(data.end() - 2, data.end());
    EXPECT_GT(ndef2def(data.data(), static_cast<int32_t>(data.size()), nullptr), 0);
}

// The & in a template calls the function stored in the item, so a function of the caller's own
// with this signature works there too.
int32_t bigIntEncoder(uint8_t* b, int32_t o, Vorel_asn1Item* i, Vorel_asn1Item* all) {
    return asn1_encodeInt(b, o, i, all);
}

TEST(Asn1Format, IntegerSlotsAndTheTwoCalls) {
    for (uint32_t value : {0x80u, 5u}) {
        uint32_t words[1] = {value};
        Vorel_asn1Item items[1] = {{0, 1, reinterpret_cast<const uint8_t*>(words), 0, bigIntEncoder}};
        // Without a buffer the result is the negated size. It is an upper bound: for the value 5
        // it says 6 although the encoding takes 5 bytes.
        int32_t bound = Vorel_asn1_format("30(02[0&])", nullptr, 0, items);
        EXPECT_EQ(bound, -6);
        uint8_t out[6];
        // Output is written from the end of the buffer towards the front, and the result is the
        // position of the first byte. A shorter encoding thus leaves unused bytes at the front: 6
        // - 5 = 1 for the value 5.
        int32_t start = Vorel_asn1_format("30(02[0&])", out, 6, items);
        // 0x80 has its top bit set and would read as negative, so a 00 byte goes in front and the
        // encoding fills all six bytes.
        if (value == 0x80) {
            EXPECT_EQ(start, 0);
            EXPECT_EQ(hex(out, 6), "300402020080");
        } else {
            EXPECT_EQ(start, 1);
            EXPECT_EQ(hex(out + 1, 5), "3003020105");
        }
    }
    // Zero is one 00 byte; leading zero bytes of a byte string are dropped.
    uint32_t zero[2] = {0, 0};
    uint8_t bytes[3] = {0, 0, 0xFF};
    // The length counts 32-bit words for asn1_encodeInt but bytes for asn1_encodeIntFromBytes. The
    // two leading zeros of the byte string are dropped, then one 00 is put back because FF has its
    // top bit set, giving 020200ff.
    Vorel_asn1Item items[2] = {{0, 2, reinterpret_cast<const uint8_t*>(zero), 0, asn1_encodeInt},
                               {0, 3, bytes, 0, asn1_encodeIntFromBytes}};
    uint8_t out[16];
    int32_t start = Vorel_asn1_format("30(02[0&]02[1&])", out, 16, items);
    EXPECT_EQ(hex(out + start, static_cast<size_t>(16 - start)), "30070201000202" "00ff");
}

TEST(Asn1Format, WritesOnlyAtNonNegativePositions) {
    Vorel_asn1Item items[3] = {};
    Bytes content(300, 0xAB);
    items[0].pointer = content.data();
    items[0].length = 300;
    uint8_t out[2] = {0x11, 0x22};
    // The element needs 4 header bytes and 300 content bytes, so the start would be 2 - 304 =
    // -302. Just the last two content bytes fall at positions 0 and 1; everything before them is
    // counted but not stored.
    EXPECT_EQ(Vorel_asn1_format("04[0]", out, 2, items), -302);
    EXPECT_EQ(out[0], 0xAB);
    // Literal bytes, an absent optional slot, a whole element and X.
    Bytes element = unhex("0201FF");
    // X has no tag of its own and takes 0x0C from the item. Slot 1 carries the same absent marks a
    // scan leaves, so A0? writes nothing. Slot 2 gives length 0, yet all three bytes are copied,
    // so with + the size comes from the element's own header. The sequence length is 3 + 4 + 0 + 3
    // + 2 = 12, or 0c.
    items[0] = {0x0C, 2, reinterpret_cast<const uint8_t*>("hi"), 0, nullptr};
    items[1] = {-1, -1, nullptr, 0, nullptr};
    items[2] = {0, 0, element.data(), 0, nullptr};
    uint8_t buf[32];
    int32_t start = Vorel_asn1_format("30(020100 X[0] A0?[1] 02[2+] 0500)", buf, 32, items);
    EXPECT_EQ(hex(buf + start, static_cast<size_t>(32 - start)), "300c020100" "0c026869" "0201ff" "0500");
    // A malformed template is refused in the sizing call already, before there is a buffer.
    EXPECT_EQ(Vorel_asn1_format("30(0G)", nullptr, 0, items), kT);
}

TEST(Asn1Lengths, HeadersAndSizes) {
    uint8_t out[8];
    // The position passed in is the end of the free space and the result is where the tag landed.
    // A length of 200 needs 81 c8, so three bytes go in front of 8 and the result is 5.
    EXPECT_EQ(asn1_prependTag(out, 8, 200, 0x04), 5);
    EXPECT_EQ(hex(out + 5, 3), "0481c8");
    EXPECT_EQ(asn1_prependTag(out, 8, 300, 0x04), 4);
    EXPECT_EQ(hex(out + 4, 4), "0482012c");
    // Lengths up to 127 take one byte. Above that there is a count byte plus the value bytes, so
    // the size grows at 128, 256, 65536 and 0x1000000.
    for (auto [length, size] : std::vector<std::pair<int32_t, int32_t>>{
             {0, 1}, {127, 1}, {128, 2}, {255, 2}, {256, 3}, {65535, 3}, {65536, 4}, {0x1000000, 5}})
        EXPECT_EQ(lenbytes(length), size) << length;
    Bytes e = unhex("0482012C");
    e.resize(4 + 300);
    EXPECT_EQ(Vorel_asn1_size(e.data()), 304);
    const uint8_t* p = e.data();
    // The pointer starts at the tag and is left at the first content byte. The length is checked
    // against the end, so one missing content byte is enough to fail below.
    EXPECT_EQ(asn1_rdLen(&p, e.data() + e.size()), 300);
    EXPECT_EQ(p, e.data() + 4);
    p = e.data();
    EXPECT_EQ(asn1_rdLen(&p, e.data() + e.size() - 1), kD);
    Bytes indefinite = unhex("30800000");
    p = indefinite.data();
    EXPECT_EQ(asn1_rdLen(&p, indefinite.data() + 4), VOREL_ERR_INDEFINITE);
    EXPECT_EQ(Vorel_asn1_size(indefinite.data()), VOREL_ERR_INDEFINITE);
    // Four elements: 020105, 0400, 30800000 and 0500. The indefinite one counts once, together
    // with its end marker.
    Bytes run = unhex("0201050400" "30800000" "0500");
    EXPECT_EQ(asn1_cntElements(run.data(), run.data() + run.size()), 4);
    EXPECT_EQ(asn1_cntElements(run.data(), run.data() + run.size() - 1), -1);
}

TEST(Asn1Values, SmallReaders) {
    Bytes data = unhex("0204000000FF");
    Vorel_asn1Item items[1];
    ASSERT_EQ(Vorel_asn1_scan("02[0]", data.data(), 6, items), 6);
    // The item is changed in place: pointer and length move past the leading zeros, so four bytes
    // shrink to the single FF. A 00 that keeps the value positive is dropped too, so the item then
    // holds a plain magnitude.
    EXPECT_EQ(asn1_ckInt(&items[0]), 1);
    EXPECT_EQ(slotHex(items[0]), "ff");
    EXPECT_EQ(asn1_rdInt(unhex("0201FF").data()), -1);
    EXPECT_EQ(asn1_rdInt(unhex("0202012C").data()), 300);
    Vorel_asn1Item slot = {0x02, 1, data.data() + 5, 0, nullptr};
    // The result is 1 for equal elements, 0 for a different tag, and -1 when the tag agrees but
    // the length or bytes do not. The comparison is by bytes, so FF and 00FF differ.
    EXPECT_EQ(asn1_cmp(&slot, unhex("0201FF").data()), 1);
    EXPECT_EQ(asn1_cmp(&slot, unhex("0401FF").data()), 0);
    EXPECT_EQ(asn1_cmp(&slot, unhex("0201FE").data()), -1);
    EXPECT_EQ(asn1_cmp(&slot, unhex("020200FF").data()), -1);
}

std::string encodeOid(const char* text, int32_t* rc) {
    // No text length is given, just -1, so the terminating zero has to end the identifier.
    Vorel_asn1Item items[1] = {{0, -1, reinterpret_cast<const uint8_t*>(text), 0, Vorel_asn1_encodeOID}};
    uint8_t out[160];
    *rc = Vorel_asn1_format("06[0&]", out, sizeof out, items);
    // A negative result is not a position in the buffer, so it must not be added to out.
    if (*rc < 0) return "";
    return hex(out + *rc, sizeof out - static_cast<size_t>(*rc));
}

TEST(Asn1Oid, EncodesAgainstOpenssl) {
    // The first two arcs share one number, 40 times the first plus the second. For 2.100.3 that is
    // 180, encoded as 81 34. In 2.4294967215 the sum is 4294967295, the largest value that fits in
    // 32 bits.
    for (const char* text : {"1.2.840.113549", "2.100.3", "2.5.29.19", "0.9.2342.19200300.100.1.25",
                             "1.3.6.1.4.1.311.60.2.1.3", "2.4294967215.4294967295", "0.39"}) {
        int32_t rc;
        std::string ours = encodeOid(text, &rc);
        EXPECT_GE(rc, 0) << text;
        EXPECT_EQ(ours, hex(genstr(std::string("OID:") + text))) << text;
        Bytes der = unhex(ours);
        char back[80];
        EXPECT_EQ(asn1_oid2str(der.data(), back, sizeof back), static_cast<int32_t>(std::strlen(text)));
        EXPECT_STREQ(back, text);
    }
    int32_t rc;
    EXPECT_EQ(encodeOid("1.2.840.113549", &rc).substr(4), "2a864886f70d");
    EXPECT_EQ(encodeOid("2.100.3", &rc).substr(4), "813403");
}

TEST(Asn1Oid, RefusesWhatDoesNotEncode) {
    // 2.4294967216 is one more than the shared first number can hold in 32 bits. 1.40 is refused
    // because 40 + 40 = 80 would read back as 2.0.
    for (const char* text : {"1.2.4294967296", "2.4294967216", "1", "", "1..2", "1.2.", "3.1", "1.40", "1.2a"}) {
        int32_t rc;
        encodeOid(text, &rc);
        EXPECT_EQ(rc, VOREL_ERR_INCOMPLETE) << text;
    }
    char text[8];
    Bytes wide = unhex("0606" "2A9080808000");  // an arc of 2^32
    EXPECT_EQ(asn1_oid2str(wide.data(), text, sizeof text), kD);
    EXPECT_STREQ(text, "");
    // The last byte, 86, has its continuation bit set, so the arc is not finished when the content
    // ends.
    Bytes cut = unhex("03022A86");
    cut[0] = 0x06;
    EXPECT_EQ(asn1_oid2str(cut.data(), text, sizeof text), kD);
    Bytes rsa = unhex("06092A864886F70D010101");
    // The result is the full text length, 20, even when the buffer is smaller. The text is cut to
    // 7 characters plus the terminator.
    EXPECT_EQ(asn1_oid2str(rsa.data(), text, sizeof text), 20);
    EXPECT_STREQ(text, "1.2.840");
}

TEST(Asn1Oid, HashOfExtensionIdentifiers) {
    // The hash runs over the content bytes, without tag and length: 0x55 is 85, then 85 * 61 + 29
    // = 5214, then 5214 * 61 + 19 = 318073. The shifted term stays zero for identifiers this
    // short.
    EXPECT_EQ(asn1_oidcrc(unhex("0603551D13").data()), 318073u);
    EXPECT_EQ(asn1_oidcrc(unhex("0603551D0E").data()), 318068u);
    EXPECT_EQ(asn1_oidcrc(unhex("0603551D0F").data()), 318069u);
    EXPECT_EQ(asn1_oidcrc(unhex("0603551D23").data()), 318089u);
    // Longer identifiers keep the high half in 32 bits.
    uint32_t h = 0;
    Bytes email = unhex("2A864886F70D010901");
    for (uint8_t b : email) h = b + 61 * h + (h >> 16);
    EXPECT_EQ(asn1_oidcrc(unhex("06092A864886F70D010901").data()), h);
}

// openssl makes only well-formed times; the others are written here.
Bytes timeElement(const std::string& element) {
    size_t colon = element.find(':');
    std::string kind = element.substr(0, colon), text = element.substr(colon + 1);
    if (kind == "UTCTIME" || kind == "GENTIME") return genstr(element);
    // The length is written as a single byte, so the text must stay below 128 characters.
    Bytes der = {static_cast<uint8_t>(kind == "RAWUTC" ? 0x17 : 0x18), static_cast<uint8_t>(text.size())};
    der.insert(der.end(), text.begin(), text.end());
    return der;
}

struct TimeCase {
    const char* genstr;
    int32_t result;
    std::string normalized;
};

TEST(Asn1Time, ParsesAndNormalisesToUtc) {
    // Two-digit years from 50 on belong to 19xx, lower ones to 20xx. An offset is subtracted:
    // 23:59-0130 becomes 01:29 on the next day, which here also moves the year. The three February
    // rows cover a leap year, the century 2100 that is not one, and 2000 that is. Missing seconds
    // become 00 and fractions are dropped. A well-shaped time with month 13 or 00 gives
    // VOREL_ERR_INCOMPLETE, while wrong shape gives kD.
    const TimeCase cases[] = {
        {"UTCTIME:491231235959Z", 0, "20491231235959"},
        {"UTCTIME:500101000000Z", 0, "19500101000000"},
        {"UTCTIME:0001010000+0100", 0, "19991231230000"},
        {"UTCTIME:991231235959Z", 0, "19991231235959"},
        {"UTCTIME:9912312359-0130", 0, "20000101012900"},
        {"GENTIME:20240228233000-0100", 0, "20240229003000"},
        {"GENTIME:21000228233000-0100", 0, "21000301003000"},
        {"GENTIME:20000228233000-0100", 0, "20000229003000"},
        {"GENTIME:20231231235959.123Z", 0, "20231231235959"},
        {"RAWGEN:20231231235959,5", 0, "20231231235959"},
        {"RAWUTC:991331235959Z", VOREL_ERR_INCOMPLETE, ""},
        {"RAWUTC:990031235959Z", VOREL_ERR_INCOMPLETE, ""},
        {"RAWUTC:99123123Z", kD, ""},
        {"RAWUTC:9912312359Q", kD, ""},
        {"RAWUTC:99123123595", kD, ""},
        {"RAWGEN:20231231235959.Z", kD, ""},
        {"RAWGEN:202312312359591234567890Z", kD, ""},
    };
    for (const TimeCase& c : cases) {
        Bytes der = timeElement(c.genstr);
        // Fourteen digits and the terminator fill the array exactly.
        char text[15] = "unchanged";
        EXPECT_EQ(asn1_normalizeTime(der.data(), text), c.result) << c.genstr;
        if (c.result == 0) {
            EXPECT_EQ(text, c.normalized) << c.genstr;
        }
    }
    uint16_t f[7];
    Bytes fraction = genstr("GENTIME:20231231235959.123Z");
    ASSERT_EQ(asn1_parseTime(fraction.data(), f), 0);
    EXPECT_EQ(f[6], 123);
    // The text "00" sits in an OCTET STRING, whose tag is neither of the two time tags.
    EXPECT_EQ(asn1_parseTime(unhex("04023030").data(), f), kD);
}

TEST(Asn1Indefinite, ConversionsBothWays) {
    Bytes definite = genconf(
        "asn1=SEQUENCE:top\n[top]\na=INTEGER:5\nb=SEQUENCE:inner\nc=OCTETSTRING:hello\n"
        "[inner]\nx=BOOLEAN:TRUE\ny=UTF8String:text\n");
    ASSERT_FALSE(definite.empty());
    EXPECT_EQ(Vorel_isIndefiniteEnc(definite.data(), static_cast<int32_t>(definite.size())), 0);
    // As with the formatter, a null output asks for the size first, but here it is positive and
    // exact: the writing call returns the same number.
    int32_t size = def2ndef(definite.data(), static_cast<int32_t>(definite.size()), nullptr);
    ASSERT_GT(size, 0);
    Bytes ndef(static_cast<size_t>(size));
    EXPECT_EQ(def2ndef(definite.data(), static_cast<int32_t>(definite.size()), ndef.data()), size);
    // Just the two sequences change: each gets length byte 80 and a closing 0000, while primitive
    // elements keep their definite lengths. That adds 2 bytes per sequence, 23 + 4 = 27.
    EXPECT_EQ(hex(ndef), "3080020105" "30800101ff0c04" "74657874" "0000" "040568656c6c6f" "0000");
    EXPECT_EQ(Vorel_isIndefiniteEnc(ndef.data(), size), 1);
    ASSERT_EQ(Vorel_definiteSize(ndef.data(), size), static_cast<int32_t>(definite.size()));
    Bytes back(definite.size());
    EXPECT_EQ(Vorel_expandIndefinite(ndef.data(), size, back.data()), static_cast<int32_t>(definite.size()));
    EXPECT_EQ(back, definite);
    const uint8_t* content = nullptr;
    // The region excludes both the 2 header bytes and the 2 bytes of the end marker.
    EXPECT_EQ(tagRegion(ndef.data(), size, &content), size - 4);
    EXPECT_EQ(content, ndef.data() + 2);
    // Starting at the content instead, the length includes the closing 0000, so just the header is
    // subtracted.
    EXPECT_EQ(ndefFieldLen(ndef.data() + 2, ndef.data() + size), size - 2);
    // A primitive element with an indefinite length is an error.
    Bytes primitive = unhex("04800000");
    EXPECT_EQ(ndef2def(primitive.data(), 4, nullptr), kD);
    Bytes open = unhex("3080020105");
    EXPECT_EQ(ndef2def(open.data(), 5, nullptr), kD);
    EXPECT_EQ(tagRegion(open.data(), 5, &content), kD);
}


TEST(Asn1Structure, TemplateLikeText) {
    // Option 1 fills the brackets with content lengths. A # marks an indefinite length, whose end
    // marker is not shown, and ! marks where reading had to stop. Such malformed data still
    // returns a text size rather than an error code.
    struct {
        const char* data;
        int32_t options;
        const char* text;
    } cases[] = {
        {"3003020105", 0, "30(02[])"},
        {"3003020105", 1, "30(02[1])"},
        {"9A00", 0, "9a[]"},
        {"3080020105000004020102", 1, "30#(02[1])04[2]"},
        {"3003020201", 0, "30(!"},
        {"3003020105" "0000", 0, "30(02[])00!"},
        {"3080020105", 0, "30#(02[]!"},
    };
    for (const auto& c : cases) {
        Bytes data = unhex(c.data);
        char text[64];
        // The size goes in as the buffer's capacity and comes back as the text size with its
        // terminator, so it has to be reset for every case.
        int32_t size = sizeof text;
        EXPECT_EQ(Vorel_asn1_structure(data.data(), static_cast<int32_t>(data.size()), text, &size, c.options),
                  static_cast<int32_t>(std::strlen(c.text) + 1))
            << c.data;
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(size, static_cast<int32_t>(std::strlen(c.text) + 1));
    }
    EXPECT_EQ(Vorel_asn1_structure(nullptr, 0, nullptr, nullptr, 0), VOREL_ERR_NULL_OBJECT);
    // A short buffer is cut and terminated, the size still the whole one.
    Bytes data = unhex("3003020105");
    char small[4];
    int32_t size = sizeof small;
    // The whole text "30(02[])" has 8 characters, so the result is 9 with the terminator although
    // just 3 characters fit.
    EXPECT_EQ(Vorel_asn1_structure(data.data(), 5, small, &size, 0), 9);
    EXPECT_STREQ(small, "30(");
}

TEST(Asn1Attributes, FindsTypesAndValues) {
    // SET OF { contentType: data, messageDigest: 04 01 AA, 04 01 BB }
    Bytes attrs = unhex(
        "3124"
        "3018" "06092A864886F70D010903" "310B06092A864886F70D010701"
        "3008" "0603550403" "3101" "05");
    attrs[1] = static_cast<uint8_t>(attrs.size() - 2);
    Bytes md = unhex("3012" "06092A864886F70D010904" "3105" "0401AA" "0400");
    attrs.insert(attrs.end(), md.begin(), md.end());
    // The outer length has to grow with the appended attribute, from 36 to 56, or the search would
    // end before it.
    attrs[1] = static_cast<uint8_t>(attrs.size() - 2);
    // The type is passed as bare content bytes, without tag 06 and its length.
    Bytes contentType = unhex("2A864886F70D010903");
    Bytes messageDigest = unhex("2A864886F70D010904");
    const uint8_t* result = nullptr;
    // Index -1 returns the whole attribute, header included: 2 + 24 = 0x1A bytes.
    EXPECT_EQ(Vorel_asn1_findAttribute(attrs.data(), contentType.data(), -1, &result), 0x1A);
    EXPECT_EQ(result, attrs.data() + 2);
    // From 0 on, the index picks a value within the SET, and the result is its size with header.
    // The attribute passed over on the way has a SET holding a lone 05, which does not stop the
    // search.
    EXPECT_EQ(Vorel_asn1_findAttribute(attrs.data(), messageDigest.data(), 0, &result), 3);
    EXPECT_EQ(hex(result, 3), "0401aa");
    EXPECT_EQ(Vorel_asn1_findAttribute(attrs.data(), messageDigest.data(), 1, &result), 2);
    // An index past the last value gives -1, which stays distinct from the -2 for a type that does
    // not occur.
    EXPECT_EQ(Vorel_asn1_findAttribute(attrs.data(), messageDigest.data(), 2, &result), -1);
    Bytes other = unhex("2A864886F70D010905");
    EXPECT_EQ(Vorel_asn1_findAttribute(attrs.data(), other.data(), 0, &result), -2);
}

}  // namespace
