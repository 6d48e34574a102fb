import base64
import inspect

import pytest

import _tessera as t
from fixtures.lzw import lzw_bomb


@pytest.mark.parametrize(
    "data, out",
    [
        (b"", b""),
        (b"<~", b""),
        (b"z", b"\0" * 4),
        (b"zz", b"\0" * 8),
        (b"87cURD]i,\"Ebo80~>", b"Hello World!"),
        (b"<~87cURD]i,\"Ebo80~>", b"Hello World!"),
        (b"87cURD]i,\"Ebo7", b"Hello World"),
        (b"87cUR~garbage", b"Hell"),
        (b"87cURDZ", b"Hello"),
        (b"87cURD", b"Hell"),  # a final single digit writes nothing
        (b"uuuuu", ((84 * (85 ** 4 + 85 ** 3 + 85 ** 2 + 85 + 1)) % 2 ** 32).to_bytes(4, "big")),
        (b"8 7\ncU\x00R", b"Hell"),
    ],
)
def test_ascii85(data, out):
    assert t.ascii85decode(data) == out


def test_ascii85_agrees_with_python():
    raw = bytes(range(256)) * 3
    assert t.ascii85decode(base64.a85encode(raw)) == raw
    assert t.ascii85decode(base64.a85encode(raw, adobe=True)) == raw


@pytest.mark.parametrize(
    "data, out",
    [(b"", b""), (b"A", b"\xa0"), (b"4 1", b"\x41"), (b"41>42", b"\x41"), (b"4g1Z", b"\x41"), (b"aBcD", b"\xab\xcd")],
)
def test_asciihex(data, out):
    assert t.asciihexdecode(data) == out


@pytest.mark.parametrize(
    "data, out",
    [
        (b"", b""),
        (b"\x80abc", b""),
        (b"\xffA", b"AA"),
        (b"\x81B", b"B" * 128),
        (b"\x02abc\x80zzz", b"abc"),
        (b"\x05ab", b"b" * 0 + b""),  # truncated literal: the 'a' becomes a length byte
        (b"\xff", b""),
    ],
)
def test_rldecode(data, out):
    assert t.rldecode(data) == out


def test_rldecode_truncated_literal_rereads_its_first_byte():
    # 0x05 asks for six bytes but only two follow; decoding resumes at 0x00,
    # a one-byte literal of "x".
    assert t.rldecode(b"\x05\x00x") == b"x"


def lzw_encode(data, early=1):
    """A plain LZW encoder (MSB-first codes) for round trips. The decoder adds
    each table entry one code later than the encoder, so the encoder widens
    its codes once its table reaches 512 entries (513 without early change)."""

    def fresh():
        return {bytes([i]): i for i in range(256)}, 258, 9

    table, next_code, width = fresh()
    bits, nbits, out = 0, 0, bytearray()

    def emit(code):
        nonlocal bits, nbits
        bits = (bits << width) | code
        nbits += width
        while nbits >= 8:
            nbits -= 8
            out.append((bits >> nbits) & 0xFF)
        bits &= (1 << nbits) - 1

    def grow():
        nonlocal width
        if next_code - (1 - early) >= (1 << width) and width < 12:
            width += 1

    emit(256)
    w = b""
    for byte in data:
        c = bytes([byte])
        if w + c in table:
            w = w + c
            continue
        emit(table[w])
        table[w + c] = next_code
        next_code += 1
        if next_code >= 4093:
            emit(256)
            table, next_code, width = fresh()
        else:
            grow()
        w = c
    if w:
        emit(table[w])
        next_code += 1  # the decoder adds its entry for this last code
        grow()
    emit(257)
    if nbits:
        out.append((bits << (8 - nbits)) & 0xFF)
    return bytes(out)


def test_lzw_known_vector():
    assert t.lzwdecode(bytes.fromhex("800B6050220C0C8501")) == b"-----A---B"


@pytest.mark.parametrize("early", [1, 0])
def test_lzw_round_trips(early):
    import random

    rng = random.Random(7)
    for data in (b"", b"abababababab" * 50, bytes(rng.randrange(256) for _ in range(20000)),
                 bytes(rng.choice(b"ab") for _ in range(50000))):
        encoded = lzw_encode(data, early)
        assert t.lzwdecode_with_earlychange(encoded, early) == data
        if early:
            assert t.lzwdecode(encoded) == data


def test_lzw_early_change_values():
    data = bytes(range(256)) * 20
    encoded = lzw_encode(data, 1)
    for early in (1, 2, -1):
        assert t.lzwdecode_with_earlychange(encoded, early) == data
    assert t.lzwdecode_with_earlychange(encoded, early_change=1) == data


def test_lzw_lenient_endings():
    encoded = lzw_encode(b"hello hello hello")
    assert t.lzwdecode(encoded + b"garbage after the end") == b"hello hello hello"
    without_eod = encoded[:-3]
    assert b"hello hello hello".startswith(t.lzwdecode(without_eod))


def test_lzw_output_is_capped():
    # About 100 KB that would expand to over 268 MB.
    data = lzw_bomb(1 << 28)
    out = t.lzwdecode(data)
    cap = 256 << 20
    assert cap < len(out) <= cap + 4096
    assert out[:1000] == b"a" * 1000


@pytest.mark.parametrize("fn", ["ascii85decode", "asciihexdecode", "lzwdecode", "rldecode",
                                "lzwdecode_with_earlychange"])
def test_bytes_like_errors(fn):
    f = getattr(t, fn)
    with pytest.raises(TypeError) as e:
        f("text")
    assert str(e.value) == fn + " expects a bytes-like object"
    assert f(bytearray(b"")) == b"" and f(memoryview(b"")) == b""


def test_early_change_is_checked_before_data():
    with pytest.raises(TypeError, match="^argument 'early_change': "):
        t.lzwdecode_with_earlychange("not bytes", "1")
    with pytest.raises(OverflowError):
        t.lzwdecode_with_earlychange(b"", 2 ** 31)


def test_signatures():
    assert str(inspect.signature(t.lzwdecode_with_earlychange)) == "(data, early_change=1)"
    assert t.rldecode.__doc__ == "Decode run-length (RunLengthDecode) bytes."


def test_arcfour_vectors_and_state():
    # Published RC4 test vectors.
    assert t.Arcfour(b"Key").process(b"Plaintext") == bytes.fromhex("bbf316e8d940af0ad3")
    assert t.Arcfour(b"Wiki").process(b"pedia") == bytes.fromhex("1021bf0420")
    # The keystream carries over between calls.
    a = t.Arcfour(b"Secret")
    assert a.process(b"Attack ") + a.process(b"at dawn") == t.Arcfour(b"Secret").process(b"Attack at dawn")
    assert t.Arcfour(bytearray(b"k" * 256)).process(memoryview(b"")) == b""


@pytest.mark.parametrize("key", [b"", b"k" * 257])
def test_arcfour_key_length(key):
    with pytest.raises(ValueError) as e:
        t.Arcfour(key)
    assert str(e.value) == "RC4 key must be 1-256 bytes"


def test_arcfour_argument_errors():
    with pytest.raises(TypeError, match="^Arcfour expects a bytes-like object$"):
        t.Arcfour("key")
    with pytest.raises(TypeError, match=r"^Arcfour\.process expects a bytes-like object$"):
        t.Arcfour(b"key").process("text")
    with pytest.raises(TypeError):
        type("Sub", (t.Arcfour,), {})
