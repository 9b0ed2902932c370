// Indefinite lengths: walking, compaction and conversion both ways.
#include <cstring>

#include "vorel_asn1_internal.h"

using vorel::Header;
using vorel::isConstructed;
using vorel::kMaxDepth;
using vorel::readHeader;

namespace {

// 1 when the run ends at *p (at end, or at its end-of-contents, which is
// stepped over), 0 when an element follows, VOREL_ERR_TRUNCATED when the
// marker cannot be there.
int32_t runEnds(const uint8_t** p, const uint8_t* end, bool untilMarker) {
    // A run without a marker finishes where end is reached, and *p stays as it is.
    if (!untilMarker) return *p >= end ? 1 : 0;
    if (end - *p < 2) return VOREL_ERR_TRUNCATED;
    // Both bytes must be zero: 00 00 closes the run, while 05 00 is an ordinary element and is
    // left in place for the caller to read.
    if ((*p)[0] != 0 || (*p)[1] != 0) return 0;
    *p += 2;
    return 1;
}

// Declared ahead because joinElement and joinRun call each other, adding one to depth at each
// nested run.
int32_t joinRun(uint8_t* target, int64_t* written, const uint8_t** position, const uint8_t* end, bool untilMarker,
                int depth);

// One element at *position: nested runs walked, primitive contents appended.
int32_t joinElement(uint8_t* target, int64_t* written, const uint8_t** position, const uint8_t* end, int depth) {
    Header h;
    if (readHeader(*position, end, &h) != 0) return VOREL_ERR_TRUNCATED;
    const uint8_t* q = h.content;
    // An indefinite element is walked even when target is null, since its end is known only once
    // the marker is found.
    if (h.indefinite) {
        if (depth >= kMaxDepth) return VOREL_ERR_TRUNCATED;
        int32_t rc = joinRun(target, written, &q, end, true, depth + 1);
        if (rc < 0) return rc;
        *position = q;
        return 0;
    }
    const uint8_t* contentEnd = h.content + h.length;
    // When measuring, a definite element is stepped over by its length alone, so its nested
    // content is not examined. When joining, constructed content is opened so that the headers
    // inside it are dropped too.
    if (target != nullptr && isConstructed(h.tag)) {
        if (depth >= kMaxDepth) return VOREL_ERR_TRUNCATED;
        int32_t rc = joinRun(target, written, &q, contentEnd, false, depth + 1);
        if (rc < 0) return rc;
    } else if (target != nullptr) {
        // The target never passes the source: every element dropped a header.
        std::memmove(target + *written, h.content, h.length);
        *written += h.length;
    }
    *position = contentEnd;
    return 0;
}

// Joins elements until runEnds reports the end. With the content 04 02 AA BB 04 01 CC 00 00 and a
// target, AA BB CC is stored, *written grows by 3 and *position moves 9 bytes, past the marker. On
// failure *position keeps its old value, but the target may already hold joined bytes.
int32_t joinRun(uint8_t* target, int64_t* written, const uint8_t** position, const uint8_t* end, bool untilMarker,
                int depth) {
    const uint8_t* p = *position;
    for (int32_t ends; (ends = runEnds(&p, end, untilMarker)) != 1;) {
        if (ends < 0) return ends;
        int32_t rc = joinElement(target, written, &p, end, depth);
        if (rc < 0) return rc;
    }
    *position = p;
    return 0;
}

// Converts the run at *position (up to end, or to its marker) writing at out
// (null: measuring). The size written, or a failure code.
int64_t convertRun(const uint8_t** position, const uint8_t* end, bool untilMarker, uint8_t* out, bool toDefinite,
                   int depth) {
    if (depth > kMaxDepth) return VOREL_ERR_TRUNCATED;
    const uint8_t* p = *position;
    int64_t total = 0;
    for (int32_t ends; (ends = runEnds(&p, end, untilMarker)) != 1;) {
        if (ends < 0) return ends;
        Header h;
        if (readHeader(p, end, &h) != 0) return VOREL_ERR_TRUNCATED;
        if (!isConstructed(h.tag)) {
            // A primitive element has no nested elements that could lead to a marker, so an
            // indefinite length is refused here.
            if (h.indefinite) return VOREL_ERR_TRUNCATED;
            int64_t size = (h.content - p) + static_cast<int64_t>(h.length);
            if (out != nullptr) std::memcpy(out + total, p, static_cast<size_t>(size));
            total += size;
            p = h.content + h.length;
            continue;
        }
        // The end of an indefinite element is not known yet, so the enclosing end bounds the
        // search for its marker.
        const uint8_t* contentEnd = h.indefinite ? end : h.content + h.length;
        const uint8_t* q = h.content;
        int64_t header;
        if (toDefinite) {
            // The length stands before the content and its width depends on the size, so the
            // content is measured first. While writing, this repeats at each level, so deeply
            // nested content is measured once per enclosing element.
            int64_t size = convertRun(&q, contentEnd, h.indefinite, nullptr, true, depth + 1);
            if (size < 0) return size;
            // The size is narrowed to int32_t below, so a larger one must stop here.
            if (size > 0x7FFFFFFF) return VOREL_ERR_TRUNCATED;
            header = 1 + lenbytes(static_cast<int32_t>(size));
            if (out != nullptr) {
                // Measuring moved q past the content, so it goes back to the start for the writing
                // pass.
                q = h.content;
                asn1_prependTag(out + total, static_cast<int32_t>(header), static_cast<int32_t>(size), h.tag);
                convertRun(&q, contentEnd, h.indefinite, out + total + header, true, depth + 1);
            }
            total += header + size;
        } else {
            // No size is needed in advance here: tag, 0x80 and two closing zero bytes add four to
            // the content size. 30 03 02 01 05 becomes 30 80 02 01 05 00 00, seven bytes from
            // five.
            if (out != nullptr) {
                out[total] = static_cast<uint8_t>(h.tag);
                out[total + 1] = 0x80;
            }
            int64_t size = convertRun(&q, contentEnd, h.indefinite, out == nullptr ? nullptr : out + total + 2, false,
                                      depth + 1);
            if (size < 0) return size;
            if (out != nullptr) {
                out[total + 2 + size] = 0;
                out[total + 3 + size] = 0;
            }
            total += size + 4;
        }
        if (total > 0x7FFFFFFF) return VOREL_ERR_TRUNCATED;
        p = q;
    }
    *position = p;
    return total;
}

// The outermost run has no marker and ends with the data. A null out gives the size needed, so a
// caller can measure first and convert afterwards. The output must not overlap the input, because
// primitive elements are copied with memcpy.
int32_t convert(const uint8_t* data, int32_t length, uint8_t* out, bool toDefinite) {
    if (data == nullptr || length < 0) return VOREL_ERR_BAD_ARGUMENT;
    const uint8_t* p = data;
    int64_t size = convertRun(&p, data + length, false, out, toDefinite, 0);
    return size < 0 ? static_cast<int32_t>(size) : static_cast<int32_t>(size);
}

// 1 at the first indefinite length, 0 when the run has none.
int32_t findIndefinite(const uint8_t* p, const uint8_t* end, int depth) {
    if (depth > kMaxDepth) return VOREL_ERR_TRUNCATED;
    while (p < end) {
        Header h;
        if (readHeader(p, end, &h) != 0) return VOREL_ERR_TRUNCATED;
        // The search stops at the first hit, so what follows it is not checked for errors.
        if (h.indefinite) return 1;
        if (isConstructed(h.tag)) {
            // A nonzero result is either a hit or a failure, and both end the search at once.
            int32_t rc = findIndefinite(h.content, h.content + h.length, depth + 1);
            if (rc != 0) return rc;
        }
        p = h.content + h.length;
    }
    return 0;
}

}  // namespace

extern "C" {

// The result depends on target: bytes joined when it is given, bytes consumed including the two
// marker bytes when it is null. *position must stand just after the indefinite header.
int32_t asn1_scanIndefinite(uint8_t* target, const uint8_t** position, const uint8_t* end) {
    const uint8_t* start = *position;
    int64_t written = 0;
    // The content walked is already one level down.
    int32_t rc = joinRun(target, &written, position, end, true, 1);
    if (rc < 0) return rc;
    return target != nullptr ? static_cast<int32_t>(written) : static_cast<int32_t>(*position - start);
}

// The length returned still counts the two marker bytes, which tagRegion takes off.
int32_t ndefFieldLen(const uint8_t* content, const uint8_t* end) {
    const uint8_t* p = content;
    return asn1_scanIndefinite(nullptr, &p, end);
}

int32_t tagRegion(const uint8_t* element, int32_t length, const uint8_t** content) {
    if (element == nullptr || length < 0) return VOREL_ERR_BAD_ARGUMENT;
    const uint8_t* end = element + length;
    Header h;
    if (readHeader(element, end, &h) != 0) return VOREL_ERR_TRUNCATED;
    // Set before the walk, so *content is filled in even when the marker then turns out to be
    // missing.
    if (content != nullptr) *content = h.content;
    if (!h.indefinite) return static_cast<int32_t>(h.length);
    int32_t walked = ndefFieldLen(h.content, end);
    // For 24 80 04 01 CC 00 00 the walk gives 5, and the content length is 3.
    return walked < 0 ? walked : walked - 2;
}

int32_t ndef2def(const uint8_t* data, int32_t length, uint8_t* output) { return convert(data, length, output, true); }

int32_t def2ndef(const uint8_t* data, int32_t length, uint8_t* output) { return convert(data, length, output, false); }

// Failures are negative, so a caller has to compare with 1 rather than test for nonzero.
int32_t Vorel_isIndefiniteEnc(const uint8_t* data, int32_t length) {
    if (data == nullptr || length < 0) return VOREL_ERR_BAD_ARGUMENT;
    return findIndefinite(data, data + length, 0);
}

int32_t Vorel_definiteSize(const uint8_t* data, int32_t length) { return ndef2def(data, length, nullptr); }

int32_t Vorel_expandIndefinite(const uint8_t* data, int32_t length, uint8_t* output) {
    // Without this check a null output would turn the conversion into a mere measurement.
    if (output == nullptr) return VOREL_ERR_BAD_ARGUMENT;
    return ndef2def(data, length, output);
}

}  // extern "C"
