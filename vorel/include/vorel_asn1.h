/*
 * DER templates, lengths, integers, identifiers and times; base64 and
 * armour; UTF-8 text; X.500 names as text.
 *
 * Elements have a one-byte tag and a short, long (0x81 to 0x84) or
 * indefinite (0x80, ended by 00 00) length. A template names the elements
 * a scan captures into item slots and a format writes from them; see
 * Vorel_asn1_scan. Functions taking an element without a length read its
 * size from its own header: the caller vouches that the element is whole.
 */
#ifndef VOREL_ASN1_H
#define VOREL_ASN1_H

#include <stddef.h>
#include <stdint.h>

#include "vorel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Vorel_asn1Item Vorel_asn1Item;

/* Writes an element's content backwards in front of offset, at buffer
 * positions >= 0 only and not at all for a null buffer; returns the new
 * offset or a failure code. */
typedef int32_t (*Vorel_asn1Encoder)(uint8_t* buffer, int32_t offset, Vorel_asn1Item* item,
                                     Vorel_asn1Item* items);

/* An item slot. The layout is part of the encoders' calling convention. */
struct Vorel_asn1Item {
    int32_t tag;            /* -1 when an optional element was absent */
    int32_t length;         /* bytes the pointer covers; -1 when absent */
    const uint8_t* pointer; /* content, or the whole element with "+"; null when absent */
    uintptr_t word;         /* the caller's */
    Vorel_asn1Encoder encoder;
};

#ifdef __cplusplus
static_assert(offsetof(Vorel_asn1Item, tag) == 0, "item tag");
static_assert(offsetof(Vorel_asn1Item, length) == 4, "item length");
static_assert(offsetof(Vorel_asn1Item, pointer) == 8, "item pointer");
static_assert(offsetof(Vorel_asn1Item, word) == 16, "item word");
static_assert(offsetof(Vorel_asn1Item, encoder) == 24, "item encoder");
static_assert(sizeof(Vorel_asn1Item) == 32, "item size");
#endif

/* ---- Templates ----
 * Items, spaces between them ignored: a tag (two hexadecimal digits, X for
 * any, * for the rest of the level), modifiers ? (optional), @ (indefinite
 * length accepted), : (an element though nothing is captured), a capture
 * [n] with flags + (the whole element) and & (content from the slot's
 * encoder, formatter only), and a group ( ... ) for the content. A tag
 * alone is one literal byte. */

/* Bytes consumed or a failure code. A negative length takes it from the
 * element's header. An indefinite element matched by a group ("@") is
 * compacted in place, so such data must be writable. */
int32_t Vorel_asn1_scan(const char* format, const uint8_t* data, int32_t length, Vorel_asn1Item* items);
/* As Vorel_asn1_scan, but a failure returns the diagnostic number (-1 to
 * -10) and, where asked, the data and template positions and the text. */
int32_t Vorel_asn1_scan_diags(const char* format, const uint8_t* data, int32_t length, Vorel_asn1Item* items,
                              const uint8_t** dataPosition, const char** formatPosition, const char** text);
int32_t asn1_scan(char closing, const char** format, const uint8_t** data, const uint8_t* end,
                  Vorel_asn1Item* items);
/* Formats backwards from offset; returns the offset reached. With no buffer
 * and offset 0 the result is minus an upper bound of the size; a second call
 * with that much room returns where the encoding starts. */
int32_t Vorel_asn1_format(const char* format, uint8_t* buffer, int32_t offset, Vorel_asn1Item* items);
int32_t asn1_format0(const char* format, int32_t last, uint8_t* buffer, int32_t offset, Vorel_asn1Item* items);

/* ---- Lengths and elements ---- */

/* Header plus content length, VOREL_ERR_INDEFINITE or VOREL_ERR_TRUNCATED. */
int32_t Vorel_asn1_size(const uint8_t* element);
/* Moves *position from the header to the content; the content length,
 * VOREL_ERR_INDEFINITE, or VOREL_ERR_TRUNCATED when header or content
 * passes end (end null: not checked). */
int32_t asn1_rdLen(const uint8_t** position, const uint8_t* end);
/* Walks indefinite content from *position to its end-of-contents and moves
 * past it; returns the length including the marker. With a target, writes
 * the primitive contents inside one after the other there (the target may
 * be the content itself) and returns their total. */
int32_t asn1_scanIndefinite(uint8_t* target, const uint8_t** position, const uint8_t* end);
/* Elements in [data, end), or -1. */
int32_t asn1_cntElements(const uint8_t* data, const uint8_t* end);
/* Size of a DER length field for length. */
int32_t lenbytes(int32_t length);
/* Writes tag and length in front of content at offset; the new offset. */
int32_t asn1_prependTag(uint8_t* buffer, int32_t offset, int32_t length, int32_t tag);

/* ---- Integers and identifiers ----
 * Encoder slots: asn1_encodeInt a big number (pointer to uint32_t words,
 * least significant first; length the word count), asn1_encodeIntFromBytes
 * a big-endian byte string (length in bytes), Vorel_asn1_encodeOID a dotted
 * decimal text (length in bytes, or negative for a NUL-terminated text). */
int32_t asn1_encodeInt(uint8_t* buffer, int32_t offset, Vorel_asn1Item* item, Vorel_asn1Item* items);
int32_t asn1_encodeIntFromBytes(uint8_t* buffer, int32_t offset, Vorel_asn1Item* item, Vorel_asn1Item* items);
int32_t Vorel_asn1_encodeOID(uint8_t* buffer, int32_t offset, Vorel_asn1Item* item, Vorel_asn1Item* items);
/* Dotted decimal form of an OBJECT IDENTIFIER element, cut to size and
 * NUL-terminated when size > 0; the full length, or a failure code. */
int32_t asn1_oid2str(const uint8_t* element, char* text, int32_t size);
/* Hash of an element's content, for identifier lookups. */
uint32_t asn1_oidcrc(const uint8_t* element);
/* Drops leading zero bytes of an INTEGER slot; the words its value needs. */
int32_t asn1_ckInt(Vorel_asn1Item* item);
/* -1 when length or content differ from the element's (one-byte length);
 * else 1 for equal tags, 0 for different ones. */
int32_t asn1_cmp(const Vorel_asn1Item* item, const uint8_t* element);
/* A small INTEGER element's value, sign-extended. */
int32_t asn1_rdInt(const uint8_t* element);

/* ---- Times ----
 * fields: year, month, day, hour, minute, second, milliseconds, in UTC. */
int32_t asn1_parseTime(const uint8_t* element, uint16_t fields[7]);
/* Writes YYYYMMDDHHMMSS and a NUL (15 bytes). */
int32_t asn1_normalizeTime(const uint8_t* element, char text[15]);

/* ---- Indefinite lengths ----
 * Nesting deeper than 64 levels gives VOREL_ERR_TRUNCATED. */
/* 1 when an indefinite length occurs, 0 when not, or a failure code. */
int32_t Vorel_isIndefiniteEnc(const uint8_t* data, int32_t length);
/* Size of the definite form. */
int32_t Vorel_definiteSize(const uint8_t* data, int32_t length);
/* Writes the definite form to output; its size. */
int32_t Vorel_expandIndefinite(const uint8_t* data, int32_t length, uint8_t* output);
/* Definite form of data (output null: its size only). */
int32_t ndef2def(const uint8_t* data, int32_t length, uint8_t* output);
/* Constructed elements in the indefinite form (output null: size only). */
int32_t def2ndef(const uint8_t* data, int32_t length, uint8_t* output);
/* Content length of the element (an indefinite one's without its marker),
 * *content set to the content. */
int32_t tagRegion(const uint8_t* element, int32_t length, const uint8_t** content);
/* Length of indefinite content from content to its marker, marker included. */
int32_t ndefFieldLen(const uint8_t* content, const uint8_t* end);

/* Template-like text of an encoding: the size including its NUL. *textSize
 * gives the buffer's size and receives the size needed. Options bit 0 adds
 * primitive content lengths. */
int32_t Vorel_asn1_structure(const uint8_t* data, int32_t length, char* text, int32_t* textSize, int32_t options);
/* In a SET or SEQUENCE of attributes, the attribute whose type content
 * starts with type's bytes: index < 0 the attribute itself, else its
 * index-th value (*result, the length returned; -1 no such value); -2 no
 * such attribute. */
int32_t Vorel_asn1_findAttribute(const uint8_t* attributes, const uint8_t* type, int32_t index,
                                 const uint8_t** result);

/* ---- Base64 and armour ---- */

/* 4 * ceil(length / 3); with text, writes that many characters. */
int32_t Vorel_encodeBase64(const uint8_t* data, int32_t length, char* text);
/* With no output the size estimate; otherwise the bytes decoded, characters
 * outside the alphabet skipped, never more than the estimate. */
int32_t Vorel_decodeBase64(const char* text, int32_t length, uint8_t* output);
/* Size written including the NUL, or its negative when size is too small. */
int32_t Vorel_encodeASCIIArmor(const uint8_t* data, int32_t length, const char* label, char* buffer, int32_t size);
/* The decoded length (no output: the size; too small: its negative) or
 * VOREL_ERR_ARMOUR. */
int32_t Vorel_decodeASCIIArmor(const char* text, const char** label, int32_t* labelLength, const char** after,
                               uint8_t* output, int32_t size);

/* ---- UTF-8 ---- */

/* Bounded output: appends past capacity only count. */
typedef struct Vorel_textBuffer {
    char* buffer;
    int32_t length;
    int32_t capacity;
} Vorel_textBuffer;

void append_byte(Vorel_textBuffer* out, int32_t byte);
void append_string(Vorel_textBuffer* out, const char* text);
/* Code points above U+FFFF are dropped. */
void append_utf8char(Vorel_textBuffer* out, uint32_t codePoint);
/* At the current length, or in the last byte when full. */
void append_nul(Vorel_textBuffer* out);
/* Reverses what was written from position to the end. */
void buf_reverse(Vorel_textBuffer* out, int32_t position);
/* UCS-2 big-endian text (length in bytes, negative: ended by a zero
 * character) as a new UTF-8 string for free(), or null without memory. */
char* wc2utf8(const uint8_t* text, int32_t length);
/* A copy for free(), or null. */
char* utf8dup(const char* text);
int32_t utf8len(const char* text);

/* ---- X.500 names ---- */

/* RFC 2253 text of a DER Name: the size it needs including its NUL, or a
 * failure code (the buffer then holds an empty text). */
int32_t Vorel_x500name_utf8(const uint8_t* name, char* buffer, int32_t size);
/* The index-th value of the attribute with identifier oid, unescaped. */
int32_t Vorel_x500name_component_utf8(const uint8_t* name, const char* oid, int32_t index, char* buffer,
                                      int32_t size);

#ifdef __cplusplus
}
#endif

#endif
