// The keywords and operators of PostScript and PDF syntax, each with its one
// spelling, plus Unknown for any other bare word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::parser {

// The X-macro lists every named keyword in its fixed order: name, spelling.
// clang-format off
#define TESSERA_KEYWORDS(X)                                                                         \
    X(ArrayStart, "[") X(ArrayEnd, "]") X(DictStart, "<<") X(DictEnd, ">>") X(BraceOpen, "{")      \
    X(BraceClose, "}") X(True, "true") X(False, "false") X(Null, "null") X(Obj, "obj")              \
    X(EndObj, "endobj") X(R, "R") X(Stream, "stream") X(EndStream, "endstream") X(Xref, "xref")     \
    X(Trailer, "trailer") X(StartXref, "startxref")                                                 \
    X(Q, "Q") X(Qq, "q") X(Cm, "cm") X(Ww, "w") X(J, "J") X(Jj, "j") X(M, "M") X(D, "d")            \
    X(Ri, "ri") X(I, "i") X(Gs, "gs") X(Mm, "m") X(L, "l") X(C, "c") X(V, "v") X(Y, "y") X(H, "h")  \
    X(Re, "re") X(S, "S") X(Ss, "s") X(F, "F") X(Ff, "f") X(FStar, "f*") X(B, "B") X(BStar, "B*")   \
    X(Bb, "b") X(BbStar, "b*") X(N, "n") X(WClip, "W") X(WStar, "W*") X(BT, "BT") X(ET, "ET")       \
    X(Tc, "Tc") X(Tw, "Tw") X(Tz, "Tz") X(TL, "TL") X(Tf, "Tf") X(Tr, "Tr") X(Ts, "Ts")             \
    X(Td, "Td") X(TD, "TD") X(Tm, "Tm") X(TStar, "T*") X(Tj, "Tj") X(TJ, "TJ") X(Quote, "'")        \
    X(DoubleQuote, "\"") X(CS, "CS") X(Cs, "cs") X(SC, "SC") X(SCN, "SCN") X(Sc, "sc")              \
    X(Scn, "scn") X(G, "G") X(Gg, "g") X(RG, "RG") X(Rg, "rg") X(K, "K") X(Kk, "k") X(Do, "Do")     \
    X(BI, "BI") X(ID, "ID") X(EI, "EI") X(MP, "MP") X(DP, "DP") X(BMC, "BMC") X(BDC, "BDC")         \
    X(EMC, "EMC") X(Sh, "sh") X(D0, "d0") X(D1, "d1") X(BX, "BX") X(EX, "EX")                       \
    X(BeginCMap, "begincmap") X(EndCMap, "endcmap") X(UseCMap, "usecmap")                           \
    X(BeginCodeSpaceRange, "begincodespacerange") X(EndCodeSpaceRange, "endcodespacerange")         \
    X(BeginBfChar, "beginbfchar") X(EndBfChar, "endbfchar") X(BeginBfRange, "beginbfrange")         \
    X(EndBfRange, "endbfrange") X(BeginCidChar, "begincidchar") X(EndCidChar, "endcidchar")         \
    X(BeginCidRange, "begincidrange") X(EndCidRange, "endcidrange")                                 \
    X(BeginNotDefChar, "beginnotdefchar") X(EndNotDefChar, "endnotdefchar")                         \
    X(BeginNotDefRange, "beginnotdefrange") X(EndNotDefRange, "endnotdefrange")                     \
    X(Begin, "begin") X(End, "end") X(Def, "def") X(Bind, "bind") X(Dup, "dup") X(Exch, "exch")     \
    X(Pop, "pop") X(Index, "index") X(Roll, "roll") X(Copy, "copy") X(Clear, "clear")               \
    X(Count, "count") X(Dict, "dict") X(Get, "get") X(Put, "put") X(Known, "known")                 \
    X(Where, "where") X(CurrentDict, "currentdict") X(If, "if") X(IfElse, "ifelse") X(For, "for")   \
    X(Loop, "loop") X(Repeat, "repeat") X(Exit, "exit") X(Exec, "exec") X(Array, "array")           \
    X(PsString, "string") X(Length, "length") X(GetInterval, "getinterval")                         \
    X(PutInterval, "putinterval") X(Aload, "aload") X(Astore, "astore") X(DefineFont, "definefont") \
    X(FindFont, "findfont") X(MakeFont, "makefont") X(ScaleFont, "scalefont")                       \
    X(SetFont, "setfont") X(CurrentFont, "currentfont") X(FontDirectory, "FontDirectory")           \
    X(Eexec, "eexec") X(CurrentFile, "currentfile") X(CloseFile, "closefile")                       \
    X(ReadOnly, "readonly") X(ExecuteOnly, "executeonly") X(NoAccess, "noaccess") X(Mark, "mark")   \
    X(CountToMark, "counttomark") X(ClearToMark, "cleartomark") X(Load, "load") X(Store, "store")   \
    X(Save, "save") X(Restore, "restore") X(SetGlobal, "setglobal")
// clang-format on

enum class KeywordId : std::uint8_t {
// Enumerators follow the X-macro order, so each value is its index in the spelling and name tables
// of keyword.cpp. Reordering the list changes every id.
#define TESSERA_KEYWORD_ENUM(name, spelling) name,
    TESSERA_KEYWORDS(TESSERA_KEYWORD_ENUM)
#undef TESSERA_KEYWORD_ENUM
        Unknown,
};

// Unknown comes right after the last named keyword, so its value equals the number of named
// keywords (160 as the list stands).
inline constexpr std::size_t kNamedKeywordCount = static_cast<std::size_t>(KeywordId::Unknown);

class Keyword {
public:
    // A default Keyword is Unknown with no bytes. It equals Keyword::unknown("") and equals no
    // named keyword.
    Keyword() : id_(KeywordId::Unknown) {}
    // Not explicit, so a KeywordId converts implicitly wherever a Keyword is expected, with bytes_
    // left empty.
    Keyword(KeywordId id) : id_(id) {}
    // Wraps the bytes as given without looking them up. So unknown("q") stays Unknown and compares
    // unequal to Keyword(KeywordId::Qq); from_bytes resolves named spellings.
    static Keyword unknown(std::string bytes) {
        Keyword k(KeywordId::Unknown);
        k.bytes_ = std::move(bytes);
        return k;
    }

    // The named keyword spelled exactly `bytes`, else Unknown carrying them.
    // Named keywords are found without allocating.
    static Keyword from_bytes(std::string_view bytes);
    // Returns nullopt for an empty word, for one longer than any spelling, or for one with no
    // exact, case-sensitive match. "Q" and "q" give different ids.
    static std::optional<KeywordId> lookup(std::string_view bytes);

    KeywordId id() const { return id_; }
    // Compares ids only, so is(KeywordId::Unknown) holds for every unknown word whatever its
    // bytes.
    bool is(KeywordId id) const { return id_ == id; }
    // Its spelling; the carried bytes for Unknown.
    std::string_view as_bytes() const;
    // The alternative's name ("DictEnd", "TStar"), or Unknown([102, 111, 111]).
    std::string debug_name() const;

    // Named keywords always carry empty bytes, so they compare by id alone. Two Unknowns are equal
    // only when their bytes match exactly.
    friend bool operator==(const Keyword& a, const Keyword& b) { return a.id_ == b.id_ && a.bytes_ == b.bytes_; }

private:
    KeywordId id_;
    // Stays empty for named keywords, because every constructor path other than unknown() leaves
    // it untouched.
    std::string bytes_;  // only for Unknown
};

// The spelling for a named id, or an empty view for Unknown. The view points into static storage
// and outlives any Keyword.
std::string_view keyword_spelling(KeywordId id);
// The enumerator's identifier as text, for example "BStar" for B*, or "Unknown". The pointer
// refers to a static string literal.
const char* keyword_name(KeywordId id);

}  // namespace tessera::parser
