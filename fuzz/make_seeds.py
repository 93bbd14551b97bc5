#!/usr/bin/env python3
"""Writes the small seed corpus under fuzz/corpus/ (run again after changing a target's input layout)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def block(number, payload, size=None):
    size = size or (1024 if len(payload) > 128 else 128)
    data = payload + bytes([26]) * (size - len(payload))
    header = 2 if size == 1024 else 1
    crc = crc16(data)
    return bytes([header, number & 0xFF, 255 - (number & 0xFF)]) + data + bytes([crc >> 8, crc & 0xFF])


def save(target, name, content):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(content)


# read_until: FuzzedDataProvider takes strings from the front and integers from the back:
# needle | stream | chunk seed | needle length | buffer size (2 bytes, range 1..2048).
def read_until_seed(needle, stream, seed, buffer_size):
    value = buffer_size - 1
    return needle + stream + bytes([seed, len(needle), value & 0xFF, value >> 8])


save("fuzz_read_until", "ok_split", read_until_seed(b"OK", b"\r\nO", 1, 1024) )
save("fuzz_read_until", "ati_answer", read_until_seed(b"OK", b"ATI\r\nNBX-520A\r\nOK\r\n", 7, 1024))
save("fuzz_read_until", "ongoing", read_until_seed(b"ONGOING\r\n", b"\r\nONGOING\r\nC", 3, 1024))
save("fuzz_read_until", "nul_hides", read_until_seed(b"OK", b"AB\x00OK\r\n", 2, 16))
save("fuzz_read_until", "full", read_until_seed(b"OK\r\n", b"x" * 1100, 40, 1024))
save("fuzz_read_until", "tiny_buffer", read_until_seed(b"OK", b"OK", 0, 1))

image = bytes(range(256)) * 5
save("fuzz_xmodem_receive", "one_128", block(1, b"hello") + b"\x04")
save("fuzz_xmodem_receive", "one_1k", block(1, image[:1024], 1024) + b"\x04")
save("fuzz_xmodem_receive", "mixed", block(1, image[:1024], 1024) + block(2, image[1024:1152]) + block(3, b"tail") + b"\x04")
save("fuzz_xmodem_receive", "repeat", block(1, b"a") + block(1, b"a") + block(2, b"b") + b"\x04")
save("fuzz_xmodem_receive", "wrong_number", block(2, b"a") + block(1, b"a") + b"\x04")
save("fuzz_xmodem_receive", "bad_crc", block(1, b"a")[:-1] + b"\x00" + block(1, b"a") + b"\x04")
save("fuzz_xmodem_receive", "cancel", b"\x18\x18\x18\x18\x18")
save("fuzz_xmodem_receive", "short", block(1, b"a")[:60])
save("fuzz_xmodem_receive", "eot_only", b"\x04")
save("fuzz_xmodem_receive", "junk_then_block", b"CANCEL\r\n" + block(1, b"x") + b"\x04")

# package inputs: checksum.txt and targets end at a backslash followed by another byte
# (ConsumeRandomLengthString); the rest is the answer to ATI.
save("fuzz_package_inputs", "valid", b"0123456789abcdef0123456789abcdef\n\\;NBX-5\nSIM-4G\n\\;ATI\r\nSimCell NBX-520A\r\nOK\r\n")
save("fuzz_package_inputs", "crlf_targets", b"  d41d8cd98f00b204e9800998ecf8427e\r\n\\;NBX-5\r\n\r\nSIM\r\n\\;NBX-5\r\nOK\r\n")
save("fuzz_package_inputs", "no_match", b"short\\;LTX\n\n\\;ATI\r\nNBX\r\nOK\r\n")
save("fuzz_package_inputs", "no_ok", b"0123456789abcdef0123456789abcdeff\\;NBX\\;NBX ERROR\r\n")
save("fuzz_package_inputs", "nul_inside", b"0123456789abcdef\x000123456789abcdef\\;NB\x00X\\;NBX\x00OK\r\n")
