// Code maps and Unicode maps for Python, and the loading of CMap files
// (gzip-compressed JSON) from the CMap directories.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <zlib.h>
#include <nlohmann/json.hpp>

#include "font.hpp"
#include "py_values.hpp"
#include "tessera/font/cmap.hpp"
#include "tessera/font/unicode_map.hpp"
#include "toolkit/args.hpp"
#include "toolkit/cache.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Drains decoder.next() until it gives an empty optional; collecting into a vector first gives the
// size PyTuple_New needs. Empty input gives an empty tuple.
template <class Decoder>
py::object cids_to_tuple(Decoder&& decoder) {
    std::vector<std::uint32_t> cids;
    while (auto cid = decoder.next()) cids.push_back(*cid);
    py::object t = tk::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(cids.size())));
    // PyTuple_SET_ITEM steals each int's reference, hence the release.
    for (std::size_t i = 0; i < cids.size(); ++i) PyTuple_SET_ITEM(t.ptr(), i, py_int(cids[i]).release().ptr());
    return t;
}

// Copies the string attributes into a new dict; std::map iteration makes the insertion order the
// sorted key order.
py::object attrs_to_py(const std::map<std::string, std::string>& attrs) {
    py::object dict = tk::steal_checked(PyDict_New());
    for (const auto& [k, v] : attrs) set_item(dict, tk::make_str(k), tk::make_str(v));
    return dict;
}

}  // namespace

// ---------------------------------------------------------------- classes

struct PyCMap {
    // The wrapped core map; both caches hold Python dicts derived from it.
    font::CMap inner;
    tk::CachedObject attrs_cache, code2cid_cache;  // built on first access, then kept
    static PyTypeObject* build_type();
    // Lets Python's cycle collector see the cached dicts; the first nonzero visit result is
    // returned at once, as tp_traverse requires.
    int traverse(visitproc visit, void* arg) {
        if (int r = attrs_cache.traverse(visit, arg)) return r;
        return code2cid_cache.traverse(visit, arg);
    }
    void clear() {
        attrs_cache.clear();
        code2cid_cache.clear();
    }
};

struct PyIdentityCMap {
    font::IdentityCMap inner;
    static PyTypeObject* build_type();
};

struct PyIdentityCMapByte {
    font::IdentityCMapByte inner;
    static PyTypeObject* build_type();
};

struct PyUnicodeMap {
    // Kept beside inner because the cid2unichr property is built from this map, not read back from
    // inner.
    std::map<std::uint32_t, std::string> cid2unichr_data;  // what the map was built from
    font::UnicodeMap inner;
    tk::CachedObject cid2unichr_cache;
    static PyTypeObject* build_type();
    int traverse(visitproc visit, void* arg) { return cid2unichr_cache.traverse(visit, arg); }
    void clear() { cid2unichr_cache.clear(); }
};

// Carries no state; all its methods are class methods.
struct PyCMapDB {
    static PyTypeObject* build_type();
};

namespace {

// ---------------------------------------------------------------- CMap

PyCMap make_cmap(const tk::Args&) { return PyCMap{}; }

// The data is read as bytes, with the method name used in the conversion error, and each decoded
// CID becomes a Python int.
py::object cmap_decode(PyObject* self, const tk::Args& a) {
    std::vector<std::uint8_t> data = tk::bytes_from_py(a.get(0), "CMap.decode");
    auto map = tk::shared<PyCMap>(self);
    return cids_to_tuple(map->inner.decode(data));
}

// The lazily built dicts: reading them changes nothing the map stands for,
// so the map is held shared and concurrent readers never fail.
py::object cmap_attrs(PyObject* self) {
    auto map = tk::shared<PyCMap>(self);
    return map->attrs_cache.get_or_build([&] { return attrs_to_py(map->inner.attrs()); });
}

// Files code -> CID in a trie of dicts keyed by byte values; a code that
// is a proper prefix of a longer one already there cannot be stored.
void insert_code2cid(py::handle root, const std::vector<std::uint8_t>& code, std::uint32_t cid) {
    // An empty code has no last byte to key on, so it is dropped without error.
    if (code.empty()) return;
    py::object node = py::borrow(root);
    // Walks every byte but the last, descending into or creating one child dict per byte; for code
    // {0x81, 0x40} the result is root[129][64] = cid.
    for (std::size_t i = 0; i + 1 < code.size(); ++i) {
        py::object key = py_int(code[i]);
        // PyDict_GetItemWithError returns a borrowed reference and null both for a missing key and
        // for an error; PyErr_Occurred tells the two apart.
        PyObject* next = PyDict_GetItemWithError(node.ptr(), key.ptr());
        if (!next) {
            if (PyErr_Occurred()) tk::throw_current();
            py::object fresh = tk::steal_checked(PyDict_New());
            set_item(node, key, fresh);
            node = fresh;
        } else {
            // The existing entry goes through tk::to_dict before the walk descends into it; next
            // is borrowed, so node takes its own reference.
            tk::to_dict(next);
            node = py::borrow(next);
        }
    }
    // The last byte is set to the CID, replacing whatever that key held before.
    set_item(node, py_int(code.back()), py_int(cid));
}

// The code map as a trie of dicts keyed by byte values.
py::object code2cid_to_py(const font::CMap& map) {
    py::object root = tk::steal_checked(PyDict_New());
    // Explicit mappings are filed first and ranges after, so a range covering an explicit code
    // replaces its CID, since set_item overwrites.
    for (const auto& [code, cid] : map.explicit_mappings()) insert_code2cid(root, code, cid);
    for (const font::CidRange& r : map.range_entries()) {
        // A range whose ends differ in length, or whose length is neither one nor two bytes, is
        // not expanded: only its start code is filed, with the range's first CID.
        if (r.start.size() != r.end.size() || (r.start.size() != 1 && r.start.size() != 2)) {
            insert_code2cid(root, r.start, r.cid_start);
            continue;
        }
        // v is 64-bit so the loop ends even when hi is the largest 32-bit value; when lo exceeds
        // hi nothing is filed.
        std::uint32_t lo = font::CMap::bytes_to_u32(r.start), hi = font::CMap::bytes_to_u32(r.end);
        for (std::uint64_t v = lo; v <= hi; ++v) {
            std::vector<std::uint8_t> code;
            // Each value is split back into bytes, high byte first, so lo = 0x8140, hi = 0x8141
            // and cid_start 100 file {0x81,0x40} as 100 and {0x81,0x41} as 101.
            if (r.start.size() == 2) code.push_back(static_cast<std::uint8_t>(v >> 8));
            code.push_back(static_cast<std::uint8_t>(v));
            insert_code2cid(root, code, static_cast<std::uint32_t>(r.cid_start + (v - lo)));
        }
    }
    return root;
}

// Built once per PyCMap, including every range expansion, then handed out from the cache.
py::object cmap_code2cid(PyObject* self) {
    auto map = tk::shared<PyCMap>(self);
    return map->code2cid_cache.get_or_build([&] { return code2cid_to_py(map->inner); });
}

// Uses the map's name when it has one, otherwise "?".
py::object cmap_repr(PyObject* self) {
    auto map = tk::shared<PyCMap>(self);
    auto name = map->inner.name();
    return tk::make_str("<CMap: " + (name ? *name : std::string("?")) + ">");
}

// Takes no arguments and gives an empty map with empty caches.
const tk::Constructor<PyCMap> kCMapNew{{"CMap", {}}, &make_cmap};
const tk::Method kCMapDecode{{"decode", {{"data"}}, "CMap"}, "The CIDs of the codes in data.", &cmap_decode};

// ---------------------------------------------------------------- identities

PyIdentityCMap make_identity(const tk::Args& a) {
    // The vertical flag defaults to False when the argument is absent.
    return PyIdentityCMap{font::IdentityCMap{a.convert_or(0, tk::to_flag, false)}};
}
PyIdentityCMapByte make_identity_byte(const tk::Args& a) {
    return PyIdentityCMapByte{font::IdentityCMapByte{a.convert_or(0, tk::to_flag, false)}};
}

py::object identity_decode(PyObject* self, const tk::Args& a) {
    std::vector<std::uint8_t> data = tk::bytes_from_py(a.get(0), "IdentityCMap.decode");
    return cids_to_tuple(tk::shared<PyIdentityCMap>(self)->inner.decode(data));
}
py::object identity_byte_decode(PyObject* self, const tk::Args& a) {
    std::vector<std::uint8_t> data = tk::bytes_from_py(a.get(0), "IdentityCMapByte.decode");
    return cids_to_tuple(tk::shared<PyIdentityCMapByte>(self)->inner.decode(data));
}

const tk::Constructor<PyIdentityCMap> kIdentityNew{{"IdentityCMap", {{"vertical", "False"}}}, &make_identity};
const tk::Constructor<PyIdentityCMapByte> kIdentityByteNew{{"IdentityCMapByte", {{"vertical", "False"}}},
                                                           &make_identity_byte};
const tk::Method kIdentityDecode{
    {"decode", {{"data"}}, "IdentityCMap"}, "Two bytes, big-endian, per CID.", &identity_decode};
const tk::Method kIdentityByteDecode{
    {"decode", {{"data"}}, "IdentityCMapByte"}, "One byte per CID.", &identity_byte_decode};

// ---------------------------------------------------------------- UnicodeMap

PyUnicodeMap make_unicode_map(const tk::Args&) { return PyUnicodeMap{}; }

// The CID is converted with to_count; a CID with no text gives None.
py::object unicode_get_unichr(PyObject* self, const tk::Args& a) {
    std::uint32_t cid = a.convert(0, tk::to_count);
    auto text = tk::shared<PyUnicodeMap>(self)->inner.get_unichr(cid);
    return text ? tk::make_str(*text) : py::none();
}

// Built from cid2unichr_data rather than inner, so a UnicodeMap made by its own constructor, whose
// data is empty, gives an empty dict.
py::object unicode_cid2unichr(PyObject* self) {
    auto map = tk::shared<PyUnicodeMap>(self);
    return map->cid2unichr_cache.get_or_build([&] {
        py::object dict = tk::steal_checked(PyDict_New());
        for (const auto& [cid, text] : map->cid2unichr_data) set_item(dict, py_int(cid), tk::make_str(text));
        return dict;
    });
}

// Names the map by its CMapName attribute, or "?" when there is none.
py::object unicode_repr(PyObject* self) {
    auto map = tk::shared<PyUnicodeMap>(self);
    const auto& attrs = map->inner.attrs();
    auto it = attrs.find("CMapName");
    return tk::make_str("<UnicodeMap: " + (it != attrs.end() ? it->second : std::string("?")) + ">");
}

const tk::Constructor<PyUnicodeMap> kUnicodeMapNew{{"UnicodeMap", {}}, &make_unicode_map};
const tk::Method kGetUnichr{
    {"get_unichr", {{"cid"}}, "UnicodeMap"}, "The text of a CID, or None.", &unicode_get_unichr};

// ---------------------------------------------------------------- CMap files

// The directories searched for CMap files: $CMAP_PATH (or the system's
// default), then the "cmap" folder beside the companion package.
std::vector<fs::path> cmap_directories() {
    std::vector<fs::path> dirs;
    const char* env = std::getenv("CMAP_PATH");
    // The first directory when CMAP_PATH is unset or fails to decode.
    std::string first = "/usr/share/scrivlet/";
    if (env) {
        // The variable is used only when it decodes as strict UTF-8; otherwise the decoding error
        // is cleared and the default stays.
        py::object decoded = py::steal(PyUnicode_DecodeUTF8(env, static_cast<Py_ssize_t>(std::strlen(env)), "strict"));
        if (decoded.is_valid()) first = env;
        else PyErr_Clear();
    }
    // Both lookups happen on every call, so a change to CMAP_PATH applies to the next lookup; an
    // import or attribute failure raises through steal_checked.
    py::object pkg = tk::steal_checked(PyImport_ImportModule("scrivlet"));
    py::object file = tk::steal_checked(PyObject_GetAttrString(pkg.ptr(), "__file__"));
    std::string file_path = tk::to_text(file);
    dirs.emplace_back(first);
    // The second directory is the folder named "cmap" beside the package's __file__.
    dirs.emplace_back(fs::path(file_path).parent_path() / "cmap");
    return dirs;
}

// Whether `path` lies inside `dir`, component by component.
bool inside(const fs::path& dir, const fs::path& path) {
    // Steps through dir's components with path's alongside; path may have more components.
    // Example: "/a/b/" ends in an empty component, which is skipped, so "/a/b/c" is inside.
    auto d = dir.begin(), p = path.begin();
    for (; d != dir.end(); ++d, ++p) {
        if (d->empty() && std::next(d) == dir.end()) break;  // a trailing separator
        if (p == path.end() || *d != *p) return false;
    }
    return true;
}

// The directories are tried in order, and the first one holding the file, with the file's
// canonical path within the canonical directory, wins.
std::optional<fs::path> find_cmap_json_path(const std::string& file_name) {
    for (const fs::path& dir : cmap_directories()) {
        std::error_code ec;
        fs::path candidate = dir / file_name;
        // A status error skips this directory rather than raising.
        if (!fs::exists(fs::status(candidate, ec)) || ec) continue;
        fs::path real_dir = fs::canonical(dir, ec);
        if (ec) continue;
        fs::path real = fs::canonical(candidate, ec);
        if (ec) continue;
        // Canonical paths resolve symlinks and "..", so a name like "../x", or a symlink leading
        // out of the directory, is skipped.
        if (inside(real_dir, real)) return real;
    }
    return std::nullopt;
}

std::string gunzip(const std::string& path, const std::vector<std::uint8_t>& compressed) {
    z_stream zs{};
    // 16 + MAX_WBITS makes inflate expect a gzip header and trailer rather than a raw zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) tk::throw_value_error("failed to parse " + path + ": zlib init");
    std::string out;
    // zlib's next_in is non-const but inflate only reads through it; avail_in is a uInt, so the
    // size is narrowed.
    zs.next_in = const_cast<Bytef*>(compressed.data());
    zs.avail_in = static_cast<uInt>(compressed.size());
    // A 64 KiB stack buffer; the output is appended to out one chunk at a time.
    char buf[1 << 16];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Any other return code frees the zlib state with inflateEnd before throwing.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            std::string why = zs.msg ? zs.msg : "invalid gzip data";
            inflateEnd(&zs);
            tk::throw_value_error("failed to parse " + path + ": " + why);
        }
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) tk::throw_value_error("failed to parse " + path + ": unexpected end of gzip data");
    return out;
}

// A missing file raises KeyError; a failed read, bad gzip or bad JSON raises ValueError naming the
// path.
json load_cmap_json(const std::string& name) {
    std::string file_name = name + ".json.gz";
    auto path = find_cmap_json_path(file_name);
    if (!path) tk::throw_key_error("CMap not found: " + name);
    std::string p = path->string();
    std::vector<std::uint8_t> compressed;
    // read_whole_file gives a failure description, empty on success.
    if (auto failure = tk::read_whole_file(p, compressed)) {
        // A directory under the name fails to open; a failing read is bad input.
        const char* stage = failure->stage == tk::FileReadFailure::Stage::Open ? "failed to open " : "failed to parse ";
        tk::throw_value_error(stage + p + ": " + std::strerror(failure->code));
    }
    std::string text = gunzip(p, compressed);
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        tk::throw_value_error("failed to parse " + p + ": " + e.what());
    }
}

// A decimal key: optional "+", digits only, leading zeros allowed.
std::optional<std::uint64_t> parse_key(const std::string& key, std::uint64_t max) {
    // Example: "+007" gives 7, while "", "+" and "-1" give nullopt.
    std::size_t i = key.size() && key[0] == '+' ? 1 : 0;
    if (i == key.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(key[i] - '0');
        // Checked after each digit, so v never exceeds max before the next multiply, and with max
        // at most 2^32 - 1 the multiply cannot overflow.
        if (v > max) return std::nullopt;
    }
    return v;
}

// Recursively walks nested objects whose keys are byte values; prefix holds the bytes from the
// root down, pushed and popped around each key so it is back to its input length on return.
void parse_code2cid_json(const json& node, std::vector<std::uint8_t>& prefix, font::CMap& map) {
    if (!node.is_object()) tk::throw_value_error("CODE2CID must be an object");
    for (const auto& [key, value] : node.items()) {
        // Keys are parsed up to 65535 so that one such as "300" reports out of range rather than
        // not int.
        auto byte = parse_key(key, 65535);
        if (!byte) tk::throw_value_error("CODE2CID key is not int: " + key);
        if (*byte > 255) tk::throw_value_error("CODE2CID key out of range: " + key);
        prefix.push_back(static_cast<std::uint8_t>(*byte));
        // Accepts a non-negative integer whether the JSON library stored it as signed or unsigned;
        // negative numbers and other types fall to the error.
        if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
            std::uint64_t cid = value.get<std::uint64_t>();
            if (cid > 4294967295ull) tk::throw_value_error("CODE2CID cid out of range");
            map.add_code2cid(prefix, static_cast<std::uint32_t>(cid));
        } else if (value.is_object()) {
            // Tested before recursing with this key already in prefix, so the deepest code that
            // can be filed has 65 bytes.
            if (prefix.size() > 64) tk::throw_value_error("CODE2CID nesting too deep");
            parse_code2cid_json(value, prefix, map);
        } else {
            tk::throw_value_error("CODE2CID values must be objects or integers");
        }
        prefix.pop_back();
    }
}

// NUL bytes are removed before the name is used for identity checks and file names.
std::string without_nuls(std::string name) {
    name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
    return name;
}

py::object db_get_cmap(PyObject*, const tk::Args& a) {
    std::string name = without_nuls(a.convert(0, tk::to_text));
    // Identity names give identity maps without reading any file, with vertical taken from the
    // name.
    bool vertical = font::CMapDB::is_vertical(name);
    if (font::CMapDB::is_identity_cmap(name)) return tk::make_instance(PyIdentityCMap{font::IdentityCMap{vertical}});
    if (font::CMapDB::is_identity_cmap_byte(name))
        return tk::make_instance(PyIdentityCMapByte{font::IdentityCMapByte{vertical}});
    json data = load_cmap_json(name);
    if (!data.is_object() || !data.contains("CODE2CID")) tk::throw_value_error("CODE2CID missing from CMap data");
    // A boolean IS_VERTICAL in the file overrides the name-based flag; any other value is ignored.
    if (data.contains("IS_VERTICAL") && data["IS_VERTICAL"].is_boolean()) vertical = data["IS_VERTICAL"].get<bool>();
    font::CMap map;
    // CMapName records the requested name after NUL removal.
    map.attrs()["CMapName"] = name;
    if (vertical) {
        map.set_vertical(true);
        map.attrs()["WMode"] = "1";
    }
    std::vector<std::uint8_t> prefix;
    parse_code2cid_json(data["CODE2CID"], prefix, map);
    // The new map's two caches start empty.
    return tk::make_instance(PyCMap{std::move(map), {}, {}});
}

py::object db_get_unicode_map(PyObject*, const tk::Args& a) {
    std::string name = without_nuls(a.convert(0, tk::to_text));
    bool vertical = a.convert_or(1, tk::to_flag, false);
    // The file read is "to-unicode-<name>.json.gz"; vertical picks CID2UNICHR_V over CID2UNICHR_H.
    json data = load_cmap_json("to-unicode-" + name);
    const char* key = vertical ? "CID2UNICHR_V" : "CID2UNICHR_H";
    if (!data.is_object() || !data.contains(key)) tk::throw_value_error(std::string(key) + " missing from Unicode map");
    const json& table = data[key];
    if (!table.is_object()) tk::throw_value_error("CID2UNICHR must be an object");
    std::map<std::uint32_t, std::string> pairs;
    for (const auto& [k, v] : table.items()) {
        auto cid = parse_key(k, 4294967295ull);
        if (!cid) tk::throw_value_error("CID2UNICHR key is not int: " + k);
        if (!v.is_string()) tk::throw_value_error("CID2UNICHR values must be strings");
        // Keys are read numerically, so "1" and "01" name the same CID and the one seen later
        // wins.
        pairs[static_cast<std::uint32_t>(*cid)] = v.get<std::string>();
    }
    PyUnicodeMap out;
    out.inner.attrs()["CMapName"] = name;
    if (vertical) {
        out.inner.set_vertical(true);
        out.inner.attrs()["WMode"] = "1";
    }
    // pairs is a std::map, so CIDs are added in ascending order; the same pairs then become the
    // data cid2unichr reads.
    for (const auto& [cid, text] : pairs) out.inner.add_cid2unichr(cid, text);
    out.cid2unichr_data = std::move(pairs);
    return tk::make_instance(std::move(out));
}

// These four checks pass the name as given, without the NUL removal the map loaders apply.
py::object db_is_identity(PyObject*, const tk::Args& a) {
    return py_bool(font::CMapDB::is_identity_cmap(a.convert(0, tk::to_text)));
}
py::object db_is_identity_byte(PyObject*, const tk::Args& a) {
    return py_bool(font::CMapDB::is_identity_cmap_byte(a.convert(0, tk::to_text)));
}
py::object db_is_cjk(PyObject*, const tk::Args& a) {
    return py_bool(font::CMapDB::is_cjk_2byte_cmap(a.convert(0, tk::to_text)));
}
py::object db_is_vertical(PyObject*, const tk::Args& a) {
    return py_bool(font::CMapDB::is_vertical(a.convert(0, tk::to_text)));
}

// Class methods, called on CMapDB itself.
const tk::Method kIsIdentity{{"is_identity_cmap", {{"name"}}, "CMapDB"},
                             "Whether the name is an identity CMap.",
                             &db_is_identity,
                             tk::MethodKind::Class};
const tk::Method kIsIdentityByte{{"is_identity_cmap_byte", {{"name"}}, "CMapDB"},
                                 "Whether the name is a one-byte identity CMap.",
                                 &db_is_identity_byte,
                                 tk::MethodKind::Class};
const tk::Method kIsCjk{{"is_cjk_2byte_cmap", {{"name"}}, "CMapDB"},
                        "Whether the name is a predefined two-byte CJK CMap.",
                        &db_is_cjk,
                        tk::MethodKind::Class};
const tk::Method kIsVertical{
    {"is_vertical", {{"name"}}, "CMapDB"}, "Whether the name ends in V.", &db_is_vertical, tk::MethodKind::Class};
const tk::Method kGetCMap{{"get_cmap", {{"name"}}, "CMapDB"},
                          "A code map by name, from the CMap files.",
                          &db_get_cmap,
                          tk::MethodKind::Class};
const tk::Method kGetUnicodeMap{{"get_unicode_map", {{"name"}, {"vertical", "False"}}, "CMapDB"},
                                "The CID-to-Unicode map of a character collection, from the CMap files.",
                                &db_get_unicode_map,
                                tk::MethodKind::Class};

}  // namespace

// attrs and code2cid are properties built lazily through the caches.
PyTypeObject* PyCMap::build_type() {
    return tk::ClassBuilder<PyCMap>("CMap", "A code-to-CID map.")
        .constructor<&kCMapNew>()
        .method<&kCMapDecode>()
        .property<&cmap_attrs>("attrs")
        .property<&cmap_code2cid>("code2cid")
        .repr<&cmap_repr>()
        .build();
}

PyTypeObject* PyIdentityCMap::build_type() {
    return tk::ClassBuilder<PyIdentityCMap>("IdentityCMap", "Two-byte codes that are their own CIDs.")
        .constructor<&kIdentityNew>()
        .method<&kIdentityDecode>()
        .build();
}

PyTypeObject* PyIdentityCMapByte::build_type() {
    return tk::ClassBuilder<PyIdentityCMapByte>("IdentityCMapByte", "One-byte codes that are their own CIDs.")
        .constructor<&kIdentityByteNew>()
        .method<&kIdentityByteDecode>()
        .build();
}

PyTypeObject* PyUnicodeMap::build_type() {
    return tk::ClassBuilder<PyUnicodeMap>("UnicodeMap", "A CID-to-Unicode map.")
        .constructor<&kUnicodeMapNew>()
        .method<&kGetUnichr>()
        .property<&unicode_cid2unichr>("cid2unichr")
        .repr<&unicode_repr>()
        .build();
}

PyTypeObject* PyCMapDB::build_type() {
    return tk::ClassBuilder<PyCMapDB>("CMapDB", "CMap names and the CMap files.")
        .method<&kIsIdentity>()
        .method<&kIsIdentityByte>()
        .method<&kIsCjk>()
        .method<&kIsVertical>()
        .method<&kGetCMap>()
        .method<&kGetUnicodeMap>()
        .build();
}

// A plain CMap is copied into a new PyCMap with empty caches; the other two kinds are wrapped as
// identity types.
py::object dyn_cmap_to_py(const font::DynCMap& cmap) {
    if (const font::CMap* m = cmap.if_cmap()) return tk::make_instance(PyCMap{*m, {}, {}});
    if (const font::IdentityCMap* m = cmap.if_identity()) return tk::make_instance(PyIdentityCMap{*m});
    return tk::make_instance(PyIdentityCMapByte{*cmap.if_identity_byte()});
}

// Adds the five types to the module.
void add_cmap_classes(tk::Module& m) {
    m.add_type(tk::type_object<PyCMap>());
    m.add_type(tk::type_object<PyIdentityCMap>());
    m.add_type(tk::type_object<PyIdentityCMapByte>());
    m.add_type(tk::type_object<PyUnicodeMap>());
    m.add_type(tk::type_object<PyCMapDB>());
}

}  // namespace tessera::py
