// UTCTime and GeneralizedTime, read into UTC fields.
#include "vorel_asn1_internal.h"

namespace {

bool leapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Takes months from 1; one out of range gives 31 instead of reading beside the table.
int32_t daysIn(int32_t month, int32_t year) {
    static const int32_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 31;
    return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

struct Cursor {
    const uint8_t* p;
    const uint8_t* end;

    // Takes exactly count digits. On failure neither the position nor the value changes.
    bool digits(int count, int32_t* value) {
        if (end - p < count) return false;
        int32_t v = 0;
        for (int i = 0; i < count; ++i) {
            if (p[i] < '0' || p[i] > '9') return false;
            v = v * 10 + (p[i] - '0');
        }
        p += count;
        *value = v;
        return true;
    }
    bool atDigit() const { return p < end && *p >= '0' && *p <= '9'; }
};

// Moves the time by minutes (either sign), carrying into every field.
void shiftMinutes(int32_t* year, int32_t* month, int32_t* day, int32_t* hour, int32_t* minute, int32_t by) {
    *minute += by;
    // Each loop brings one field into range and carries into the next larger one, so they must run
    // from minutes upwards.
    while (*minute < 0) {
        *minute += 60;
        --*hour;
    }
    while (*minute >= 60) {
        *minute -= 60;
        ++*hour;
    }
    while (*hour < 0) {
        *hour += 24;
        --*day;
    }
    while (*hour >= 24) {
        *hour -= 24;
        ++*day;
    }
    // Going back adds the length of the month stepped into: day 0 of March 2024 becomes 29
    // February.
    while (*day < 1) {
        if (--*month < 1) {
            *month = 12;
            --*year;
        }
        *day += daysIn(*month, *year);
    }
    // Going forward takes off the length of the month being left, before it changes: 32 January
    // becomes 1 February.
    while (*day > daysIn(*month, *year)) {
        *day -= daysIn(*month, *year);
        if (++*month > 12) {
            *month = 1;
            ++*year;
        }
    }
}

}  // namespace

extern "C" {

// Fills year, month, day, hour, minute, second and millisecond, on success alone. A time without Z
// or offset is taken as it stands.
int32_t asn1_parseTime(const uint8_t* element, uint16_t fields[7]) {
    if (element == nullptr || (element[0] != 0x17 && element[0] != 0x18)) return VOREL_ERR_TRUNCATED;
    const uint8_t* content = element;
    int32_t length = asn1_rdLen(&content, nullptr);
    // 10 is YYMMDDhhmm, 23 is YYYYMMDDhhmmss.fff+hhmm. The lower bound catches the negative codes
    // of asn1_rdLen too.
    if (length < 10 || length > 23) return VOREL_ERR_TRUNCATED;
    Cursor c = {content, content + length};
    int32_t year, month, day, hour, minute, second = 0, fraction = 0;
    if (element[0] == 0x17) {
        if (!c.digits(2, &year)) return VOREL_ERR_TRUNCATED;
        // 49 becomes 2049, 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
    } else if (!c.digits(4, &year)) {
        return VOREL_ERR_TRUNCATED;
    }
    if (!c.digits(2, &month) || !c.digits(2, &day) || !c.digits(2, &hour) || !c.digits(2, &minute))
        return VOREL_ERR_TRUNCATED;
    if (c.atDigit() && !c.digits(2, &second)) return VOREL_ERR_TRUNCATED;
    if (c.p < c.end && (*c.p == '.' || *c.p == ',')) {
        ++c.p;
        if (!c.atDigit()) return VOREL_ERR_TRUNCATED;
        // Milliseconds: the first three digits, the rest read and dropped.
        int32_t scale = 100;
        // scale is 0 after the third digit; .5 gives 500.
        for (; c.atDigit(); ++c.p, scale /= 10) fraction += (*c.p - '0') * scale;
    }
    if (c.p < c.end && *c.p == 'Z') {
        ++c.p;
    } else if (c.p < c.end && (*c.p == '+' || *c.p == '-')) {
        // Local time is ahead of UTC for '+', so the offset is taken off: 12:00+0200 becomes
        // 10:00.
        int32_t sign = *c.p++ == '+' ? 1 : -1;
        int32_t zoneHours, zoneMinutes;
        if (!c.digits(2, &zoneHours) || !c.digits(2, &zoneMinutes)) return VOREL_ERR_TRUNCATED;
        // A month out of range would upset the day carry; it is refused further down.
        if (month >= 1 && month <= 12)
            shiftMinutes(&year, &month, &day, &hour, &minute, -sign * (zoneHours * 60 + zoneMinutes));
    }
    if (c.p != c.end) return VOREL_ERR_TRUNCATED;
    if (month < 1 || month > 12) return VOREL_ERR_INCOMPLETE;
    int32_t values[7] = {year, month, day, hour, minute, second, fraction};
    for (int i = 0; i < 7; ++i) fields[i] = static_cast<uint16_t>(values[i]);
    return 0;
}

int32_t asn1_normalizeTime(const uint8_t* element, char text[15]) {
    uint16_t f[7];
    int32_t rc = asn1_parseTime(element, f);
    if (rc != 0) return rc;
    // The remainders hold each field to its width, so the text is 14 digits and the terminator,
    // and its order as text is the order in time.
    Vorel_snprintf(text, 15, "%04u%02u%02u%02u%02u%02u", f[0] % 10000u, f[1] % 100u, f[2] % 100u, f[3] % 100u,
                   f[4] % 100u, f[5] % 100u);
    return 0;
}

}  // extern "C"
