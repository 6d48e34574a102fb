"""Encrypted documents: files that qpdf encrypts at test time (RC4 40 and
128 bits, crypt filters with RC4 and AES-128, AES-256 revisions 5 and 6)
must read exactly like the unencrypted file they were made from, with the
user password and with the owner password; a wrong password is refused."""

import re
import shutil

import pytest

from _tessera import PDFDocument, PDFStream
from fixtures.limited import run_limited, run_to_end
from fixtures.pdfwriter import HexString, Name, PDFWriter, Stream, add_simple_document
from scrivlet.pdftypes import PDFObjRef
from scrivlet.psparser import PSLiteral

QPDF = shutil.which("qpdf")
pytestmark = pytest.mark.skipif(QPDF is None, reason="qpdf is not installed")

USER = "user pw"
OWNER = "owner pw"
INCORRECT = "Failed to parse PDF: encryption error: Incorrect password"
XMP = b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/"/><?xpacket end="w"?>'


def source_pdf():
    """Three pages with Flate content streams holding strings, an Info
    dictionary with text strings, an XMP metadata stream and strings in
    arrays and nested dictionaries of the catalog."""
    w = PDFWriter("1.7")
    contents = [b"BT /F1 12 Tf 72 720 Td (Page %d says hello) Tj ET" % n for n in (1, 2, 3)]
    doc = add_simple_document(
        w,
        contents,
        compress_content=True,
        info={"Title": "Secret title \u00fc", "Author": HexString(b"\xfe\xff\x00A\x00b"), "Count": 3},
    )
    metadata = w.add(Stream({"Type": Name("Metadata"), "Subtype": Name("XML")}, XMP))
    w.set(
        doc.catalog.num,
        {
            "Type": Name("Catalog"),
            "Pages": doc.page_tree,
            "Metadata": metadata,
            "Strings": [b"alpha", b"\x00\xff\x80 binary", HexString(bytes(range(40))), {"Inner": b"nested"}],
            "Empty": b"",
        },
    )
    return w.write()


SOURCE = source_pdf()


def encrypt(tmp_path, args, user=USER, owner=OWNER, source=SOURCE, options=()):
    src = tmp_path / "in.pdf"
    out = tmp_path / "out.pdf"
    src.write_bytes(source)
    run_to_end(
        [QPDF, "--allow-weak-crypto", *options, "--encrypt", user, owner, *args, "--", str(src), str(out)],
        check=True,
    )
    return out.read_bytes()


# Keys that qpdf itself adds or rewrites: stream lengths and filters (it may
# recompress), and the catalog's Extensions for AES-256.
STREAM_KEYS = {"Length", "Filter", "DecodeParms"}
CATALOG_KEYS = {"Extensions"}


def canonical(doc, value, seen):
    """The value with references followed, in a form independent of object
    numbers: the n-th object met is written out once, later references to
    it become ("ref", n). Streams compare by dictionary and decoded data."""
    if isinstance(value, PDFObjRef):
        if value.objid in seen:
            return ("ref", seen[value.objid])
        seen[value.objid] = len(seen)
        return ("obj", canonical(doc, doc.getobj(value.objid), seen))
    if isinstance(value, PDFStream):
        attrs = {k: v for k, v in value.attrs.items() if k not in STREAM_KEYS}
        return ("stream", canonical(doc, attrs, seen), value.get_data())
    if isinstance(value, dict):
        return {k: canonical(doc, value[k], seen) for k in sorted(value)}
    if isinstance(value, list):
        return [canonical(doc, v, seen) for v in value]
    if isinstance(value, PSLiteral):
        return ("name", value.name)
    if isinstance(value, (bool, float)):
        return (type(value).__name__, value)
    return value


def document_tree(doc):
    trailer = doc.xrefs[0]
    seen = {}
    root = canonical(doc, trailer["Root"], seen)
    for key in CATALOG_KEYS:
        root[1].pop(key, None)
    return {"Root": root, "Info": canonical(doc, trailer["Info"], seen)}


def all_objids(doc):
    return sorted({n for section in doc.xref_objids for n in section})


def encrypt_entry(doc):
    return doc.xrefs[0]["Encrypt"].resolve()


PLAIN = PDFDocument(SOURCE)
PLAIN_TREE = document_tree(PLAIN)

# (V, R, string method, qpdf arguments); the method is the CFM of StdCF.
CASES = {
    "R2 RC4-40": (1, 2, None, ["40"]),
    "R3 RC4-128": (2, 3, None, ["128", "--use-aes=n"]),
    "R4 RC4": (4, 4, "V2", ["128", "--use-aes=n", "--force-V4"]),
    "R4 AES-128": (4, 4, "AESV2", ["128", "--use-aes=y"]),
    "R5 AES-256": (5, 5, "AESV3", ["256", "--force-R5"]),
    "R6 AES-256": (5, 6, "AESV3", ["256"]),
}
# (case, metadata left in clear, object streams)
VARIANTS = [
    ("R2 RC4-40", False, False),
    ("R2 RC4-40", False, True),
    ("R3 RC4-128", False, False),
    ("R4 RC4", False, False),
    ("R4 RC4", True, False),
    ("R4 AES-128", False, False),
    ("R4 AES-128", True, False),
    ("R4 AES-128", False, True),
    ("R4 AES-128", True, True),
    ("R5 AES-256", False, False),
    ("R5 AES-256", True, False),
    ("R6 AES-256", False, False),
    ("R6 AES-256", True, False),
    ("R6 AES-256", False, True),
    ("R6 AES-256", True, True),
]


@pytest.mark.parametrize(
    "case, cleartext, objstm",
    VARIANTS,
    ids=[f"{c}{' clear-metadata' if m else ''}{' objstm' if o else ''}" for c, m, o in VARIANTS],
)
def test_encrypted_file_reads_like_the_original(tmp_path, case, cleartext, objstm):
    v, r, method, args = CASES[case]
    extra = ["--cleartext-metadata"] if cleartext else []
    data = encrypt(tmp_path, args + extra, options=["--object-streams=generate"] if objstm else [])

    # The fixture is what it claims to be.
    encrypted = PDFDocument(data, password=USER)
    entry = encrypt_entry(encrypted)
    assert (entry["V"], entry["R"]) == (v, r)
    if method:
        assert entry["CF"]["StdCF"]["CFM"].name == method
    assert entry.get("EncryptMetadata", True) is not cleartext
    assert (XMP in data) is cleartext  # metadata stored in clear only when asked
    assert b"Secret title" in SOURCE and b"alpha" in SOURCE
    assert b"Secret title" not in data and b"alpha" not in data
    if objstm:
        types = [encrypted.getobj(n) for n in all_objids(encrypted)]
        assert any(isinstance(t, PDFStream) and getattr(t.attrs.get("Type"), "name", None) == "ObjStm" for t in types)

    for password in (USER, OWNER):
        doc = PDFDocument(data, password=password)
        assert document_tree(doc) == PLAIN_TREE, password
        # Every object the file lists resolves, streams decode.
        for num in all_objids(doc):
            obj = doc.getobj(num)
            if isinstance(obj, PDFStream):
                obj.get_data()
        assert doc.info == PLAIN.info
        assert doc.info[0]["Title"] == "Secret title \u00fc".encode()

    for wrong in ("", "wrong", USER + "x", OWNER[:-1]):
        with pytest.raises(ValueError) as e:
            PDFDocument(data, password=wrong)
        assert str(e.value) == INCORRECT


def test_empty_user_password_opens_without_a_password(tmp_path):
    for args in (["40"], ["128", "--use-aes=y"], ["256"]):
        data = encrypt(tmp_path, args, user="")
        assert document_tree(PDFDocument(data)) == PLAIN_TREE, args
        assert document_tree(PDFDocument(data, password=OWNER)) == PLAIN_TREE, args


def with_indirect_crypt_filters(data, form):
    """qpdf's AES-128 output with the CF entry of its Encrypt dictionary
    rewritten in place (padded to the same length) so that parts of it are
    references to objects of an appended update, written in clear."""
    found = re.search(rb"/CF << /StdCF << (/AuthEvent /DocOpen /CFM /AESV2 /Length 16) >> >>", data)
    body = found.group(1)
    trailer = re.search(rb"trailer\s*<<(.*?)>>\s*startxref\s*(\d+)", data, re.S)
    a = int(re.search(rb"/Size (\d+)", trailer.group(1)).group(1))
    b, c = a + 1, a + 2
    if form == "CF":
        cf, objects = b"/CF %d 0 R" % a, {a: b"<< /StdCF << " + body + b" >> >>"}
    elif form == "StdCF":
        cf, objects = b"/CF << /StdCF %d 0 R >>" % a, {a: b"<< " + body + b" >>"}
    else:  # every level behind a reference, the method name too
        cf = b"/CF %d 0 R" % a
        objects = {a: b"<< /StdCF %d 0 R >>" % b, b: b"<< " + body.replace(b"/AESV2", b"%d 0 R" % c) + b" >>",
                   c: b"/AESV2"}
    out = bytearray(data[:found.start()] + cf.ljust(len(found.group(0))) + data[found.end():])
    offsets = {}
    for num, obj in objects.items():
        offsets[num] = len(out)
        out += b"%d 0 obj\n%s\nendobj\n" % (num, obj)
    xref = len(out)
    out += b"xref\n" + b"".join(b"%d 1\n%010d 00000 n\r\n" % (n, o) for n, o in offsets.items())
    entries = re.sub(rb"/Size \d+", b"/Size %d" % (c + 1), trailer.group(1)) + b" /Prev %s" % trailer.group(2)
    out += b"trailer\n<<" + entries + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


@pytest.mark.parametrize("form", ["CF", "StdCF", "chain"])
def test_references_inside_the_encrypt_dictionary_are_followed(tmp_path, form):
    data = with_indirect_crypt_filters(encrypt(tmp_path, ["128", "--use-aes=y"], user=""), form)
    doc = PDFDocument(data)
    stored = encrypt_entry(doc)["CF"]
    assert isinstance(stored if form != "StdCF" else stored["StdCF"], PDFObjRef)  # the fixture is indirect
    assert document_tree(doc) == PLAIN_TREE
    assert document_tree(PDFDocument(data, password=OWNER)) == PLAIN_TREE


# qpdf hashes revision 6 passwords as given, without SASLprep. A file
# encrypted with the prepared form opens with the unprepared password.
@pytest.mark.parametrize(
    "typed, prepared",
    [
        ("pass\u00adword", "password"),  # SOFT HYPHEN maps to nothing
        ("\u00aabc", "abc"),  # FEMININE ORDINAL INDICATOR: NFKC gives "a"
        ("caf\u00e9\u3000x", "caf\u00e9 x"),  # IDEOGRAPHIC SPACE becomes SPACE
    ],
)
def test_revision6_password_is_prepared(tmp_path, typed, prepared):
    data = encrypt(tmp_path, ["256"], user=prepared, owner="owner " + prepared)
    assert document_tree(PDFDocument(data, password=typed)) == PLAIN_TREE
    assert document_tree(PDFDocument(data, password="owner " + typed)) == PLAIN_TREE
    # Encrypted with the unprepared bytes, the typed password no longer
    # matches: it is always prepared before hashing.
    raw = encrypt(tmp_path, ["256"], user=typed, owner="o")
    with pytest.raises(ValueError) as e:
        PDFDocument(raw, password=typed)
    assert str(e.value) == INCORRECT


def test_revision5_password_is_not_prepared(tmp_path):
    data = encrypt(tmp_path, ["256", "--force-R5"], user="pass\u00adword", owner="o")
    assert document_tree(PDFDocument(data, password="pass\u00adword")) == PLAIN_TREE
    with pytest.raises(ValueError) as e:
        PDFDocument(data, password="password")
    assert str(e.value) == INCORRECT


def test_revision6_password_refused_by_saslprep_is_hashed_as_given(tmp_path):
    data = encrypt(tmp_path, ["256"], user="tab\there", owner="o")
    assert document_tree(PDFDocument(data, password="tab\there")) == PLAIN_TREE


@pytest.mark.parametrize("args", [["256"], ["256", "--force-R5"]], ids=["R6", "R5"])
def test_only_127_password_bytes_count(tmp_path, args):
    first = "p" * 126 + "q"
    data = encrypt(tmp_path, args, user=first, owner="o")
    assert document_tree(PDFDocument(data, password=first + "r" * 73)) == PLAIN_TREE
    with pytest.raises(ValueError):
        PDFDocument(data, password=first[:-1])


def test_from_path_takes_the_password(tmp_path):
    data = encrypt(tmp_path, ["128", "--use-aes=y"])
    path = tmp_path / "encrypted.pdf"
    path.write_bytes(data)
    assert document_tree(PDFDocument.from_path(str(path), password=USER)) == PLAIN_TREE
    with pytest.raises(ValueError) as e:
        PDFDocument.from_path(str(path), password="nope")
    assert str(e.value) == INCORRECT


def strings_form_pdf(runs, strings, body):
    """A page painting a form `runs` times; the form's own Resources hold
    `strings` strings of `body` (a few hundred kilobytes: too large for the
    object cache when they are many), so that every run fetches them again."""
    w = PDFWriter("1.7")
    font = w.add({"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Name("Helvetica")})
    resources = w.add({"Font": {"F1": font}, "Pad": [body] * strings})
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 100, 100],
                         "Resources": resources}, b"BT /F1 12 Tf 10 10 Td (x) Tj ET"))
    add_simple_document(w, [b"BT /F1 12 Tf 72 720 Td (Hello) Tj ET\n" + b"q /Fm1 Do Q\n" * runs],
                        resources={"Font": {"F1": font}, "XObject": {"Fm1": form}})
    return w.write()


@pytest.mark.parametrize("case, body", [("R2 RC4-40", b""), ("R3 RC4-128", b""), ("R4 RC4", b""),
                                        ("R3 RC4-128", b"s")])
def test_strings_of_one_object_share_its_key(tmp_path, case, body):
    # 250,000 strings in one object, fetched and decrypted at each of 20 form
    # runs. Each string took an MD5 and an RC4 key schedule: six seconds,
    # against half a second unencrypted. The object's key is derived once for
    # all its strings, and an empty string asks for none. Key work is charged
    # to the call as parsed bytes (a key some 768 bytes' worth): a key for
    # each string at each run would draw 3.8 GB's worth, past the call's
    # allowance of 1.5 GB, and cut the page (warned of, its text lost).
    data = encrypt(tmp_path, CASES[case][3], user="", source=strings_form_pdf(20, 250_000, body))
    out = run_limited("print(repr(extract_text(DATA)))", data=data, megabytes=1024)
    assert out.strip() == repr("Hello\n\n" + "x" * 20 + "\f")
