#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

Run it again after changing an input layout of a target:
    python3 fuzz/make_corpus.py
The layouts are described at the top of fuzz/decoder/fuzz_decoder.cpp,
fuzz/controlpath/fuzz_controlpath.cpp and fuzz/jsonwriter/fuzz_jsonwriter.cpp.
"""
import json
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(body, length=None, mark1=77, mark2=88, magic=9999):
    text = body if isinstance(body, bytes) else json.dumps(body, indent=4).encode() + b"\n"
    if length is None:
        length = len(text)
    return struct.pack(">bbhI", mark1, mark2, magic, length & 0xFFFFFFFF) + text


def heartbeat(name):
    return {"heartbeat": 1, "client_name": name, "client_ip": "127.0.0.1",
            "server_ip": "127.0.0.1"}


# ---- decoder: [n][limit][n cut records: offset (16 bit), op][stream] ----

LIMIT_FULL, LIMIT_ONE_MIB = 0, 1


def limit_small(n):
    return (n << 2) | 2


def decoder_input(stream, cuts=(), limit=LIMIT_FULL):
    out = bytes([len(cuts), limit])
    for offset, op in cuts:
        out += struct.pack(">HB", offset, op)
    return out + stream


OP_NONE, OP_ONE_MIB, OP_FULL = 0, 1, 2


def op_small(n):
    return (n << 2) | 3


def decoder_seeds():
    hb = frame(heartbeat("alice"))
    msg = frame({"text": "hello", "n": [1, 2.5, {"deep": None}], "u": "\u00e9\u4e2d"})
    small = frame(b'{"a":1}')   # 7-byte body
    seeds = {
        "one-frame": decoder_input(hb),
        "byte-by-byte-header": decoder_input(hb, [(i, OP_NONE) for i in range(1, 9)]),
        "body-in-three": decoder_input(msg, [(10, OP_NONE), (40, OP_NONE)]),
        "two-frames": decoder_input(hb + msg),
        "frame-and-5": decoder_input(hb + msg[:5]),
        "at-small-limit": decoder_input(small + small, limit=limit_small(7)),
        "past-small-limit": decoder_input(small, limit=limit_small(6)),
        "at-full-limit": decoder_input(frame(b"", length=104857600)),
        "past-full-limit": decoder_input(frame(b"", length=104857601)),
        "negative-length": decoder_input(frame(b"", length=0xFFFFFFFF)),
        "zero-length": decoder_input(frame(b"")),
        "array-body": decoder_input(frame(b"[1,2,3]")),
        "not-json": decoder_input(frame(b"{not json}") + hb),
        "wrong-mark2": decoder_input(frame(b"{}", mark2=89) + hb),
        "wrong-magic": decoder_input(frame(b"{}", magic=9998) + hb),
        "good-then-bad": decoder_input(hb + frame(b"{}", mark1=78) + hb),
        "limit-lifted": decoder_input(hb + frame(b"", length=2 * 1024 * 1024),
                                      [(len(hb), OP_FULL)], limit=LIMIT_ONE_MIB),
        "limit-kept": decoder_input(hb + frame(b"", length=2 * 1024 * 1024), limit=LIMIT_ONE_MIB),
        "limit-lowered": decoder_input(small + small, [(len(small), op_small(3))]),
        # Duplicate keys, which Qt's parser leaks on: decoded by the decoder's
        # own reference, and any change of them that the scan misses leaks.
        "dup-array-first": decoder_input(frame(b'{"n":[{}],"n":1}')),
        "dup-nested": decoder_input(frame(b'{"a":{"b":[1],"b":2},"x":[{"c":{},"c":[]}]}') + hb),
        "dup-escaped": decoder_input(frame(b'{"a":[],"\\u0061":{},"\\q":[1],"q":2}')),
        "dup-surrogates": decoder_input(
            frame('{"\\ud83d\\ude00":[],"\U0001F600":1,"\\ud800":{},"\\uD800":2}'.encode())),
        "dup-in-top-array": decoder_input(frame(b'[{"k":[[]],"k":[]},{"":{},"":0}]')),
        # No duplicate, but keys Qt stores as UTF-8 and as UTF-16 and orders
        # inconsistently: QJsonObject's lookups miss one of them.
        "keys-utf8-and-utf16": decoder_input(
            frame(b'{"\\ue42d\\ue0d0":[],"\xf0\x9f\x98\x80":2,"\\ua800":{},"\\uD800":2}')),
        # Duplicates in objects that mix raw and escaped non-ASCII keys,
        # which Qt orders inconsistently: an earlier duplicate must not stay
        # under an invented key, in any order of the members.
        "dup-mixed-raw-escaped": decoder_input(
            frame(b'{"\xef\xbf\xbf":{"x":"earlier","x":"last"},"\\ud83d\\ude00":1}')),
        "dup-mixed-escaped-first": decoder_input(
            frame(b'{"\\ud83d\\ude00":[1],"\xef\xbf\xbf":{"x":[],"x":{}},"\\uffff":2,'
                  b'"\xee\x80\x80":{"y":[0],"\\u0079":1}}')),
        # Many earlier duplicates in one object, the kind the quadratic
        # removal was slow on.
        "dup-many": decoder_input(frame(b'{' + b','.join([b'"":0'] * 300) + b'}')),
    }
    # The duplicate-key mode: [0x20 | x][cut][generator bytes]. Fixed
    # pseudo-random bytes, so that the seeds stay the same from run to run.
    rng = random.Random(20261224)
    for i in range(8):
        body = bytes([1, 0x85 if i % 2 else 6, 3 + i]) + bytes(rng.randrange(256) for _ in range(60 + 40 * i))
        seeds["dup-generated-%d" % i] = bytes([0x20, rng.randrange(256)]) + body
    return seeds


# ---- controlpath: one byte per operation, then its arguments ----

def op(kind, conn=0, variant=0):
    return bytes([kind | (conn << 4) | (variant << 6)])


CONNECT, HEARTBEAT, IDENTIFY, UPLOAD, MESSAGE, RAW, RAW_FRAME, CLOSE, ABORT = range(9)
STOP, START, HOST, DATA, SPLIT, WAIT, FROM_HOST = range(9, 16)
ALICE, BOB, CAROL, EMPTY, UNKNOWN, CONTROL_CHARS, SPACE, NOT_STRING = range(8)
ECHO, STOP_ON_MESSAGE, OFFER_ON_MESSAGE, SEND_ON_OFFLINE, STOP_ON_ONLINE, START_ON_OFFLINE = \
    1, 2, 4, 8, 16, 32


def text(conn, s, variant=0):
    s = s.encode()
    return op(MESSAGE, conn, variant) + bytes([len(s)]) + s


def controlpath_seeds():
    return {
        "online-message-offline": op(CONNECT) + op(HEARTBEAT) + bytes([ALICE]) + text(0, "hi")
        + op(CLOSE),
        "second-claim-kicked": op(CONNECT) + op(CONNECT, 1) + op(HEARTBEAT) + bytes([ALICE])
        + op(HEARTBEAT, 1) + bytes([ALICE]) + text(1, "lost") + text(0, "kept"),
        "identify-then-heartbeat": op(CONNECT) + op(IDENTIFY) + bytes([BOB])
        + op(HEARTBEAT) + bytes([BOB]) + text(0, "x", 1),
        "two-names-one-connection": op(CONNECT) + op(HEARTBEAT) + bytes([CAROL])
        + op(HEARTBEAT) + bytes([ALICE]) + text(0, "first") + op(ABORT),
        "upload": op(CONNECT) + op(HEARTBEAT) + bytes([ALICE]) + op(UPLOAD) + bytes([ALICE, 2])
        + op(DATA) + bytes([2]),
        "upload-bad-size": op(CONNECT) + op(HEARTBEAT) + bytes([BOB]) + op(UPLOAD) + bytes([BOB, 5])
        + op(DATA, 0, 1) + bytes([1]),
        "offer": op(HOST) + bytes([ECHO | OFFER_ON_MESSAGE]) + op(CONNECT) + op(HEARTBEAT)
        + bytes([ALICE]) + text(0, "give") + op(DATA, 0, 2) + bytes([0]) + op(WAIT) + bytes([7]),
        "big-offer": op(HOST, 0, 1) + bytes([OFFER_ON_MESSAGE]) + op(CONNECT) + op(HEARTBEAT)
        + bytes([ALICE]) + text(0, "give") + op(DATA, 0, 2) + bytes([0]) + op(WAIT) + bytes([7]),
        "host-offer": op(CONNECT) + op(HEARTBEAT) + bytes([CAROL]) + op(FROM_HOST, 0, 1)
        + bytes([CAROL]) + op(DATA, 0, 2) + bytes([0]),
        "stop-from-message": op(HOST) + bytes([STOP_ON_MESSAGE | SEND_ON_OFFLINE]) + op(CONNECT)
        + op(CONNECT, 1) + op(HEARTBEAT) + bytes([ALICE]) + op(HEARTBEAT, 1) + bytes([BOB])
        + text(0, "stop") + op(START) + op(CONNECT, 2) + op(HEARTBEAT, 2) + bytes([ALICE]),
        "stop-from-online": op(HOST) + bytes([STOP_ON_ONLINE | START_ON_OFFLINE]) + op(CONNECT)
        + op(HEARTBEAT) + bytes([ALICE]),
        "garbage": op(CONNECT) + op(RAW) + bytes([12]) + b"GET / HTTP/1" + op(HEARTBEAT)
        + bytes([ALICE]),
        "unclaimed-big-header": op(CONNECT) + op(RAW_FRAME, 0, 2) + bytes([0, 1]),
        "lying-length": op(CONNECT) + op(HEARTBEAT) + bytes([ALICE]) + op(RAW_FRAME, 0, 1)
        + bytes([7]) + b'{"a":1}' + bytes([3]) + text(0, "never"),
        "split-frame": op(CONNECT) + op(SPLIT) + bytes([ALICE, 5]) + op(SPLIT, 0, 1) + bytes([9, 30]),
        "odd-names": op(CONNECT) + op(HEARTBEAT) + bytes([CONTROL_CHARS]) + op(HEARTBEAT)
        + bytes([NOT_STRING]) + op(IDENTIFY) + bytes([UNKNOWN]) + op(HEARTBEAT) + bytes([SPACE])
        + text(0, "dropped"),
        "stop-start": op(CONNECT) + op(HEARTBEAT) + bytes([BOB]) + op(STOP) + op(START)
        + op(CONNECT) + op(HEARTBEAT) + bytes([BOB]),
    }


# ---- jsonwriter: JSON texts, which double as generator bytes ----

def jsonwriter_seeds():
    return {
        "offer": b'{"request_data_sending": 1, "server_port": 11025, "data_size": 8192, '
                 b'"file": "a.bin"}',
        "refuse": rb'{"refuse_data_request": 1, "refuse_reason": "gr\u00fc\u00dfe \u65e5"}',
        "numbers": b'[0, -0, -0.0, 1.0, 1e6, 1e+20, 1e19, 2e19, 18446744073709551616, '
                   b'9007199254740993, 4611686018427387904, -9223372036854775808, 0.1, '
                   b'1e-5, 5e-324, 1.7976931348623157e308, 4503599627370495.5]',
        "strings": rb'{"\u0000\u001f\b\f\n\r\t": "\"\\/\u007f", '
                   rb'"pair": "\ud83d\ude00", "lone": "\ud800x\udc00\udbff", "nc": "\uffff"}',
        "nested": b'{"a": [[], {}, [{"b": [null, true, false, {"c": {}}]}]], "d": {"e": [1, "x"]}}',
        "generator": bytes([3, 0, 4, 5, 3, 1, ord("k"), 2, 0]) + struct.pack("<d", float("nan"))
        + bytes([9, 2, 5, 2, 4, 0x00, 6, 0x3d, 0xd8, 0x00, 0x00, 3, 0xff] * 3),
    }


def write(folder, seeds):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    for name in os.listdir(path):
        if name.startswith("seed-"):
            os.remove(os.path.join(path, name))
    for name, data in seeds.items():
        with open(os.path.join(path, "seed-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("decoder", decoder_seeds())
    write("controlpath", controlpath_seeds())
    write("jsonwriter", jsonwriter_seeds())
