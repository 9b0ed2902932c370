#!/usr/bin/env python3
"""Expected values of the generator and jitter tests (test_vorel_random.cpp),
computed once from the algorithms' description with Python's own SHA-1. Not
run by the tests; run it by hand when a description changes."""
import hashlib
import math

M32 = 0xFFFFFFFF


def generator(seed, count):
    """Generator from a zero state seeded with seed (<= 40 bytes), no jitter."""
    s = bytearray(20)
    for j in range(len(seed) - 1, -1, -1):
        s[j % 20] ^= seed[j]
    x = 0
    sv = int.from_bytes(s, "big")
    out = b""
    while len(out) < count:
        o = (x + sv) % (1 << 160)
        o = hashlib.sha1(o.to_bytes(20, "big")).digest()
        x = (x + int.from_bytes(o, "big") + 1) % (1 << 160)
        out += o
    return out[:count]


LOGTAB = [round(1000 * math.log2((64 + i) / 64)) for i in range(64)]


def lg(x):
    whole = 6
    while x < 64:
        x <<= 1
        whole -= 1
    while x > 127:
        x >>= 1
        whole += 1
    return 1000 * whole + LOGTAB[x - 64]


def harvest(counter):
    """One harvest from a zero jitter state; counter(k) is read number k."""
    reads = 0

    def read():
        nonlocal reads
        v = counter(reads) & M32
        reads += 1
        return v

    want = 64
    hist = [0] * 32
    buf = bytearray(256)
    pos, last, taken, weight = 255, 0, 0, 0
    t0 = read()
    d = (read() - t0) & M32
    d = min(max(d, 1), 1 << 16)
    while True:
        while taken < want:
            c = 0
            for _ in range(d):
                c = read()
            buf[pos] = c & 0xFF
            if pos == 0:
                pos, weight = 255, 0
            else:
                pos -= 1
            step = (last - c) & M32
            if (step * step) & M32 != 1:
                last = c
            hist[last % 32] += weight
            weight = 1
            taken += 1
        counted = sum(hist)
        h = sum(n * (lg(counted) - lg(n)) for n in hist if n)
        needed = 96000 * taken // h if h else 0
        if h and needed <= taken:
            break
        want = needed + 3 if h > taken else taken + 32
        weight = 0
    return needed, hashlib.sha1(bytes(buf)).digest(), reads


def pattern_wide(k):
    return 7 * k + (((k * 0x9E3779B1) & M32) >> 27)


def pattern_narrow(k):
    return 32 * k + (((k * 0x9E3779B1) & M32) >> 31)


def c_bytes(data):
    return ", ".join("0x%02X" % b for b in data)


print("generator abc:", c_bytes(generator(b"abc", 100)))
for name, pattern in (("wide", pattern_wide), ("narrow", pattern_narrow)):
    samples, pool, reads = harvest(pattern)
    print(name, "samples", samples, "reads", reads, "pool", c_bytes(pool))
