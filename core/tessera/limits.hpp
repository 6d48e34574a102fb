// Every bound on work that a file's content can drive, in one place, each with
// its reason: a table of named figures. A bound cuts work short the way the
// surrounding lenient rule would (truncate, skip or the usual error); no sane
// file comes near one.
//
// A call is the sum of its pages, as it is for pdftotext and mutool: each
// page is bounded by what it draws (operators run, content decoded, objects
// parsed, resources and fonts loaded, items made, layout steps that grow
// with its own text), memory by what is held at once (the items of the pages
// at work, the large decodes they hold together, what a call returns), and
// no bound grows with the bytes of the file, stored or read. How a page
// draws on its bounds, and how a thing many pages share is charged to each,
// is the meter's (meter/budget.hpp, meter/obtain.hpp); a page cut by a bound
// keeps what it made, and the cut is reported with one LimitWarning.
//
// Sections, in order:
//   parsing and stream decoding  nesting, decoded stream size, CCITT, content filter chains
//   documents                    nested fetches, cross-references, encryption dictionaries,
//                                object caches, page labels and trees, object streams, scans
//   fonts                        ToUnicode and CMaps, CFF, Type 1, TrueType, widths, font
//                                streams, the font cache
//   table finder                 sweeps, intersections, cell searches, grids, padding
//   layout analysis              the box pass, grouping, a page's layout steps
//   Python arguments             work a caller's values (not a file) can make the binding do
//   image export                 decoded size, filter chains, padding, the writer's bounds, JBIG2
//   content interpreter          DecodeParms, saved states, forms, per-page work, properties
//   a page's budgets             what each page may draw, items per page, memory held at once
//   result streams               pages and bytes held ahead of the consumer, what a call returns
//   process life                 the wait of a fork for the library's threads
//
// Caches (kObjectCacheBytes, kGetobjCacheBytes, kObjStmCacheBytes,
// kMaxFontStreamCacheBytes, ...) bound memory, not work: past them results
// are used and not kept. So does kCallSpareBytes, the free large blocks the
// page arenas of a call keep for its next pages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera::limits {

// ---------------------------------------------------------------- parsing and stream decoding

// Arrays, dictionaries and procedures nested deeper than this are a parse
// error. Real files nest a dozen levels at most; the bound keeps recursive
// parsing, copying, comparing and freeing of values far from the stack's end,
// even on worker threads and in sanitizer builds.
inline constexpr std::size_t kMaxNesting = 256;

// Values one object may hold, nested ones included (a reference counts as
// one). Real objects (W arrays, Kids, Nums) hold at most a few hundred
// thousand; thirty million zeros pack into 60 KB of an object stream and
// would take over a gigabyte built in full. Past it the object is cut where
// it stands and reads as unreadable, as a truncated one does.
inline constexpr std::size_t kMaxObjectValues = std::size_t{1} << 20;

// Decoded stream data is cut at this size. Far above any real page's
// content or image, yet a few kilobytes of crafted Flate or LZW data cannot
// make us allocate gigabytes.
inline constexpr std::size_t kMaxDecodedStreamBytes = std::size_t{256} << 20;
// CCITT fax lines: pixels per line, and finished lines a parser keeps until
// they are taken (one byte per pixel). No scan comes near 262,144 pixels
// across (218 inches at 1200 dpi); one code can finish a whole line, and a
// line costs its width to finish, so the width bounds the work of a code. A
// few bytes of codes finish a line each, so what is kept must be capped too
// (a feed stops once the cap is reached).
inline constexpr std::size_t kMaxCcittWidth = std::size_t{1} << 18;
inline constexpr std::size_t kMaxCcittHeldLineBytes = std::size_t{64} << 20;
// Filters of one content stream's chain decoded in turn; real files use two.
inline constexpr std::size_t kMaxContentFilterChain = 8;

// Pixels of the lines one feed may finish, whether they are kept or not: as
// many as the largest decoded image holds. Past it the rest of the call is
// not read, so a feed's work stays proportional to what it may produce.
inline constexpr std::size_t kMaxCcittFeedPixels = kMaxDecodedStreamBytes;

// ---------------------------------------------------------------- documents

// Object fetches nested inside one another (a Length stored in an object
// stream whose own Length is in another, a Filter behind references...).
// Real files need a handful; deeper chains fail the fetch, not the process.
inline constexpr std::size_t kMaxNestedFetches = 64;

// Entries one cross-reference stream section may define. The format's own
// limit on objects is about 8.4 million; zero-width fields must not make a
// huge Index count spin. A section also reads no more entries than its data
// holds (an entry of zero width counts as one byte).
inline constexpr std::size_t kMaxXRefStreamEntries = std::size_t{1} << 23;

// Entries all cross-reference stream sections of a document may define
// together, per byte of the file: every object a section names takes at
// least a byte of the file, while a few kilobytes of Flate data can list
// millions of entries, chained many times over by Prev.
inline constexpr std::size_t kMaxXRefEntriesPerFileByte = 1;

// Values inside an encryption dictionary are resolved this many levels deep
// (Encrypt, CF, a crypt filter, its entries) and no more; the budget counts
// every value visited, so shared references cannot multiply the work.
inline constexpr std::size_t kMaxEncryptDictDepth = 8;
inline constexpr std::size_t kMaxEncryptDictValues = 4096;

// Resolved objects a document keeps, by their estimated size: an object
// read where a hostile file leaves a string or array open to its end is as
// large as the rest of the file, and a thousand such would pin a thousand
// copies of it; those used longest ago go first. One object may take the
// whole: every page that uses a large shared object (a Resources
// dictionary, an inherited box of a million numbers) is charged for it, and
// the pages of a call share the one parse while it is kept. An object above
// it is handed out uncached.
inline constexpr std::size_t kObjectCacheBytes = std::size_t{64} << 20;
inline constexpr std::size_t kObjectCacheMaxEntryBytes = kObjectCacheBytes;

// Pages a document keeps built (their dictionaries, inherited values and
// resolved resources), by count and by their estimated size: 64 pages
// whose Resources each copy a dictionary of a million values would keep
// gigabytes. A page above the per-entry share is built, used and not kept.
inline constexpr std::size_t kPageCacheEntries = 64;
inline constexpr std::size_t kPageCacheBytes = std::size_t{64} << 20;
inline constexpr std::size_t kPageCacheMaxEntryBytes = kPageCacheBytes / 4;

// Objects that could not be read, remembered by a document with what their
// reads parsed, by object number and by the object-stream offset they were
// read at: a failed object is parsed once however often, and under however
// many numbers, it is named (an object stream may give one offset to every
// pair). Two such memories of this many entries take some 170 MB, and
// no real file has a thousandth as many unreadable objects; past it the
// failures met longest ago are forgotten, and read again when met again
// (the call is charged for them as for remembered ones).
inline constexpr std::size_t kMaxRememberedFetchFailures = std::size_t{1} << 18;

// The same bounds for the objects the Python getobj keeps so that a number
// gives the same Python object every time: once they are reached, further
// objects are converted at each call instead (none already kept is dropped).
inline constexpr std::size_t kGetobjCacheBytes = std::size_t{64} << 20;
inline constexpr std::size_t kGetobjCacheMaxEntryBytes = kGetobjCacheBytes / 8;

// Decoded object streams kept for reading their objects: as many as fit in
// this many bytes together (files hold thousands of small ones). One may
// take the whole: every page that reads an object of a large stream is
// charged for its decode, and the pages of a call share the one decode
// while it is kept (pages over two streams of 120 MiB each decoded them for
// every page, some 36 s of page faults and inflating for 200 pages). What
// the cache keeps of a call's decodes counts toward what its pages at work
// may hold (kMaxLargeDecodesHeldAtOnce).
inline constexpr std::size_t kObjStmCacheEntries = 8192;
inline constexpr std::size_t kObjStmCacheBytes = std::size_t{256} << 20;

// A page label is cut at this many bytes: a prefix of megabytes or a
// roman numeral of a four-billion start number would otherwise cost that
// much for every page.
inline constexpr std::size_t kMaxPageLabelBytes = 1024;

// White space skipped before an object header that a cross-reference offset
// points short of. Writers that misplace offsets do so by a few bytes; the
// bound keeps every lookup and the check of a section's entries short.
inline constexpr std::size_t kMaxObjectHeaderLead = 256;

// Levels of the page tree followed below the catalog. Balanced trees of
// millions of pages are a few levels deep; a deeper Pages node is skipped
// like a broken one, so a chain of 400,000 nodes costs no more than this.
inline constexpr std::size_t kMaxPageTreeDepth = 1024;

// Page tree nodes (or objects of the page scan) visited between two looks at
// the stop flag of the caller that builds the page index: a stream dropped
// while it walks a tree of millions of pages stops within a millisecond of
// work, and the look costs nothing next to the visits.
inline constexpr std::size_t kPageIndexStopCheckNodes = 1024;

// Pairs of an object stream's offset table read (by the scan of the file
// for object streams, or for the stream's own objects) between two looks at
// the stop flag of the work that runs it (and two runs of its work poll): a
// table of millions of pairs is left within a millisecond.
inline constexpr std::size_t kObjStmScanPairsPerPoll = 4096;

// The steps of one long read between two runs of the thread's work poll
// and two looks at the stop flag of the work that runs it, so that a signal
// handler or a dropped stream is answered within milliseconds of work
// however large the object or stream (each look reads the clock once):
//   kParseValuesPerPoll       values of one object parsed (a million
//                             strings take about a second; a power of two)
//   kParseStringBytesPerPoll  bytes of one string
//   kDecodeBytesPerPoll       bytes a stream's filters put out (an inflate
//                             of 256 MiB takes half a second), bytes of
//                             rows a PNG predictor undoes, and bytes of an
//                             exported image converted or written to its file
//   kDecryptBytesPerPoll      bytes of one stream decrypted (RC4 takes a
//                             second for 256 MiB; whole AES blocks)
inline constexpr std::size_t kParseValuesPerPoll = 4096;
inline constexpr std::size_t kParseStringBytesPerPoll = std::size_t{1} << 20;
inline constexpr std::size_t kDecodeBytesPerPoll = std::size_t{4} << 20;
inline constexpr std::size_t kDecryptBytesPerPoll = std::size_t{4} << 20;
static_assert((kParseValuesPerPoll & (kParseValuesPerPoll - 1)) == 0 && kDecryptBytesPerPoll % 16 == 0);

// Steps of the table finder's work on a page (an edge joined, a ruling
// tested or a meeting filed by the intersection sweep, a point or corner
// pair of the cell search, a cell linked into its table, an element sorted
// or merged, a grid entry or character of a table's rows) between two runs
// of the thread's work poll and two looks at the stop flag of the work that
// runs it: 1,600 rulings each way take a third of a second, a step some
// nanoseconds. A stopped finder ends there (the call is stopped: what it
// finds is not used).
inline constexpr std::size_t kTableStepsPerPoll = 4096;

// Levels of a number tree read for page labels; real trees have two or three.
// Each node and each shared array is read once per walk besides, so a tree
// whose kids repeat one subtree costs its size, not 2^depth.
inline constexpr std::size_t kMaxNumberTreeDepth = 64;

// References followed one after another, by the document and by Python-side
// resolution, before giving up (the chain reads as null): an object that
// resolves to itself must not loop, and a chain of thousands of links, named
// by thousands of array elements, must not be walked link by link each time.
// Real files rarely chain at all.
inline constexpr std::size_t kMaxReferenceChain = 64;

// Bytes one document may inflate for its object streams outside any call
// (its opening, its page-tree walk and label tree, reads through the
// document alone, and the fronts read by the scan for object streams), in
// all: a backstop. Real files decode each object stream once or a few times
// (tens of megabytes; the page-tree walk of a 2,415-page manual 5 MB); page
// nodes spread over object streams of hundreds of megabytes each, read in
// turn, stop here (a walk cut so is reported with the call) instead of
// running for minutes. The pages of a call charge theirs to their own
// parsed bytes instead, so that a call's pages do not depend on the calls
// before it.
inline constexpr std::uint64_t kMaxObjStmDecodedBytes = std::uint64_t{2} << 30;

// Bytes the object reads of one whole-file scan (the index of object streams,
// the page scan over every object) may examine together: this many per byte
// of the file plus a fixed allowance, and per object stream read by the scan
// this many per decoded byte plus a small allowance. Stream data that the
// index inflates or that a scan decrypts count as file bytes too. Objects
// and their streams lie side by side, so a scan of a sane file reads each
// byte about once; headers planted inside one unterminated or deeply nested
// string, comment, run of digits or stream would otherwise make every read
// run to the end of the data. Past it the scan passes objects over as
// unreadable.
inline constexpr std::size_t kScanReadBytesPerByte = 4;
inline constexpr std::size_t kScanReadBytesBase = std::size_t{1} << 20;
inline constexpr std::size_t kScanReadBytesPerObjStm = 4096;

// ---------------------------------------------------------------- fonts

// Codes that the cidrange lines of one ToUnicode stream may expand into single
// entries: two full two-byte code spaces. Each line adds one entry per code, so
// <00000000> <FFFFFFFF> would otherwise cost a million entries per line.
inline constexpr std::size_t kMaxToUnicodeCidRangeCodes = std::size_t{1} << 17;
// UTF-16 units of one ToUnicode destination; a longer one is refused. Real
// maps give a glyph at most a ligature or a short cluster (corpus: 3 units
// in 454 maps); pdftotext reads no more than this either. Every glyph showing
// a code would otherwise carry a text of any length.
inline constexpr std::size_t kMaxToUnicodeTextUnits = 63;

// Encodings a document remembers by object number. Real files have a few
// dozen; past this many, maps are still built and used but not kept.
inline constexpr std::size_t kMaxFontEncodingCacheEntries = 4096;

// Bytes of an embedded Type 1 program's cleartext part scanned for its
// built-in encoding. The Encoding array sits in the first few kilobytes of
// real programs; a lying Length1 must not make us read megabytes of text.
inline constexpr std::size_t kMaxType1CleartextBytes = std::size_t{1} << 18;

// Codes an embedded CMap program enters one by one (its cidchar entries and
// the codes of its ranges). The largest predefined CMaps hold about 65,000;
// ranges past the budget stay unexpanded.
inline constexpr std::size_t kMaxEmbeddedCMapCodes = std::size_t{1} << 18;
// Unexpanded ranges kept from one embedded CMap: each code looked up may
// search all of them.
inline constexpr std::size_t kMaxEmbeddedCMapRanges = 1024;

// Operands kept for one operator of a CFF Top DICT: the format allows 48;
// further ones are dropped rather than grown into.
inline constexpr std::size_t kMaxCffDictOperands = 48;
// Characters kept of one CFF DICT real: real ones have a dozen or so; the
// rest of a longer one is read past.
inline constexpr std::size_t kMaxCffRealChars = 64;
// Bytes of a glyph name a CFF program's encoding may give: real names are
// under 128 bytes, and every code naming one long string would copy it.
inline constexpr std::size_t kMaxGlyphNameBytes = 127;

// Used cmap subtables (formats 0, 2 and 4) read from one TrueType font. Real
// fonts carry a handful; a crafted table can list 65535 records that all point
// at one expensive subtable.
inline constexpr std::size_t kMaxTrueTypeCmapSubtables = 64;

// Codes one TrueType cmap may enter over all its subtables (format-0 bytes,
// format-2 subheader entries, format-4 segment codes with their glyph array
// reads). A real font enters at most a few times 65536; overlapping segments
// or shared subheaders could otherwise demand billions. Past it the map is cut.
inline constexpr std::size_t kMaxTrueTypeCmapCodes = std::size_t{1} << 20;

// CIDs one "first last width" entry of a W array may cover. CIDs stop at 65535,
// so no real range needs more, while [0 4294967295 w] would ask for four billion
// entries; a longer range keeps its first 65536 CIDs.
inline constexpr std::size_t kMaxWidthRangeSpan = 65536;

// CID widths one W array may enter in total, over all its ranges and lists:
// four whole CID spaces. Repeating a full range must not multiply the work.
inline constexpr std::size_t kMaxWidthEntries = std::size_t{1} << 18;

// What entering one width into a font's table draws on the page's parsed
// bytes (a node of the table's builder, beside the table kept): a W array of
// a few stored bytes enters kMaxWidthEntries widths, and a table that many
// fonts of a page share is charged to it once.
inline constexpr std::size_t kWidthEntryBytes = 64;

// Bytes of objects that a font's entries and their array elements (W,
// Widths, DW2, Differences) may name by reference, fetched once per font
// and copied into the loader's view of the font. Real fonts name a few; one
// large object named by every entry and element would otherwise be copied
// as often. Past it the remaining references stay unfollowed and count as
// absent.
inline constexpr std::size_t kMaxFontElementCopyBytes = std::size_t{16} << 20;

// Decoded bytes read of the streams a font names. A ToUnicode map or an
// embedded CMap of every two-byte code to a long string is under 2 MB (the
// largest in our corpus: 18 KB); a stream inflating to hundreds of megabytes
// of blanks is read no further. Font programs: the largest real TrueType and
// CFF faces (complete CJK and pan-Unicode fonts) are some 25 MB, subsets far
// less (corpus: 437 KB); a Type 1 program is read only up to its cleartext
// part (kMaxType1CleartextBytes).
inline constexpr std::size_t kMaxToUnicodeBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxEmbeddedCMapBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxFontProgramBytes = std::size_t{32} << 20;
// What a font stream costs the page's font bytes (meter::Budget::FontBytes),
// once for each page using it: its decoded bytes, and this much per entry of
// the map parsed from it, since a short cidrange line expands to many
// entries.
inline constexpr std::size_t kFontMapEntryBytes = 64;
// What a document keeps of the streams its fonts name (parsed maps, built-in
// encodings, embedded CMaps) and of the W arrays they share, weighed as
// their font bytes weigh them beside the data they came from. A page's font
// bytes bound what one page reads, not what many pages and calls on one
// document keep together; real documents keep a few megabytes. Past it a
// read is used and not kept.
inline constexpr std::size_t kMaxFontStreamCacheBytes = std::size_t{128} << 20;

// Memory of the fonts a document keeps built for its pages, as each font
// estimates it (a map that many fonts share counted once). Real files keep well under a megabyte of fonts in all (a CJK
// font with its own copy of a predefined CMap takes up to 2 MB); thousands of
// tiny font objects each naming a large CMap, or holding huge maps, would
// keep gigabytes. Past it, fonts are still built and used but not kept.
inline constexpr std::size_t kMaxFontCacheBytes = std::size_t{128} << 20;

// ---------------------------------------------------------------- table finder

// Buckets of the intersection sweep's x grid. The grid follows the x
// tolerance (a bucket twice its width), so rulings at x = 0 and x = 1e9 would
// ask for 10^8 buckets; past this count the buckets are widened instead. The
// pairs found do not depend on the grid.
inline constexpr std::size_t kMaxSweepBuckets = std::size_t{1} << 16;

// Active vertical rulings one page's sweep may test against its horizontal
// ones (empty buckets skipped count too). A real page tests a few thousand;
// a crafted one (thousands of rulings piled on one spot that every query
// reaches but none meets) could demand billions. Past it the sweep stops and
// keeps the meetings found so far, which lie in the upper part of the page.
inline constexpr std::size_t kMaxSweepTests = std::size_t{1} << 28;

// Meetings of a vertical and a horizontal ruling kept for one page. A dense
// real table has some ten thousand (200 columns by 200 rows: 40,000); 50,000
// full-page rulings each way would meet 2.5 billion times. The sweep stops
// after the row that reaches this many, top of the page first.
inline constexpr std::size_t kMaxTableIntersections = std::size_t{1} << 18;

// Steps of one page's cell search (candidate corners listed plus corner
// pairs tried). A ruled grid finds each cell at its first try; comb-like
// rulings, many teeth on one long edge with few closing corners, make every
// point list and try every other. Past it the search stops and the tables
// are built from the cells found so far.
inline constexpr std::size_t kMaxCellSearchSteps = std::size_t{1} << 22;

// Overlap tests while condensing the column boxes of the "text" strategy.
// Real pages keep a few dozen columns; a staircase of lone words with a word
// threshold of 1 would keep every word and test each against all before it.
// Past it the remaining boxes are left out.
inline constexpr std::size_t kMaxColumnCondenseTests = std::size_t{1} << 24;

// Entries of one table's row-and-column grid (rows times column positions).
// Each row has an entry for every column position, so a diagonal staircase
// of n cells would lay out n * n entries; the grid keeps its top rows up to
// this size. Real tables stay below a hundred thousand entries.
inline constexpr std::size_t kMaxTableGridEntries = std::size_t{1} << 20;

// Character-in-cell tests of one table's text assignment. A character is
// tested against the cells spanning its height: a ruled table has a row's
// worth (tens); a crafted row of 100,000 cells across a page of millions of
// glyphs would ask for 10^11. Past it the characters lower on the page are
// not assigned to any cell.
inline constexpr std::size_t kMaxCellAssignTests = std::size_t{1} << 28;

// Columns and lines of one cell's layout-text grid, and the furthest column or
// line a word is moved to. A page 200 inches across is 1986 columns by 1108
// lines; a cell box or a character at 1e300 would ask for more text than
// memory holds. Wider grids and further moves are cut to these.
inline constexpr std::int64_t kMaxLayoutGridColumns = 4096;
inline constexpr std::int64_t kMaxLayoutGridLines = 4096;

// Spaces and newlines one finder run may write into layout cell text beyond
// the single separator between words and lines. Cells that tile a 200-inch
// page ask for about 2.2 million; thousands of huge overlapping cells would
// each fill a capped grid. Past it grids are no longer padded and words are
// moved by one separator only.
inline constexpr std::size_t kMaxLayoutPaddingBytes = std::size_t{16} << 20;

// ---------------------------------------------------------------- layout analysis

// Candidate neighbours the box pass of one container may examine in all.
// Sane pages need about ten per line (a few million for the largest); lines
// stacked thousands deep on one spot would need billions. Once spent, the
// remaining lines each keep to the box they are in (or make their own).
inline constexpr std::uint64_t kMaxBoxPassCandidates = std::uint64_t{1} << 26;

// Steps of the layout analysis of one page: each candidate the box pass
// examines, and each entry the grouping pushes or tests for overlap. They
// grow with the page's own text, n glyphs: a base, and so many per glyph
// for every doubling of n (n log n). Real pages take a few steps per line in
// the box pass and at most a few hundred per box in the grouping: past the
// base, the densest pages of the corpus need 5.1 per glyph and doubling (a
// page of 2,216 CJK glyphs, 200,826 steps), and most far less. A staircase
// of 999 one-glyph words, each overlapping the next, would take 3.5 million
// (a quarter of a second); it stops at some 165,000 (15 ms a page, read and
// laid out). Past the bound the grouping stops and
// the boxes take the fixed order, the box pass keeps each remaining line in
// the box it is in (as past the bounds here), and the page is reported cut.
inline constexpr std::uint64_t kLayoutStepsBase = std::uint64_t{1} << 16;
inline constexpr std::uint64_t kLayoutStepsPerGlyphLog = 10;
constexpr std::uint64_t layout_steps_bound(std::uint64_t glyphs) {
    std::uint64_t log = 1;
    while (log < 64 && (std::uint64_t{1} << log) <= glyphs) ++log;
    const std::uint64_t per = kLayoutStepsPerGlyphLog * log;
    const std::uint64_t more =
        glyphs > (UINT64_MAX - kLayoutStepsBase) / per ? UINT64_MAX - kLayoutStepsBase : glyphs * per;
    return kLayoutStepsBase + more;
}
// Steps counted between two runs of the thread's work poll (and two looks at
// whether the call was stopped).
inline constexpr std::uint64_t kAnalysisStepBlock = 4096;

// Text boxes of one container that are grouped into a hierarchy. Real pages
// hold hundreds (the largest page of our corpus 563). A pair whose covering
// box overlaps a third box waits behind every pair not yet so tested, so on
// pages where most pairs are blocked (piled or scattered boxes) the grouping
// must test nearly all n^2 pairs: 1000 such boxes take about half a second,
// 2000 three. Beyond this many boxes they are ordered by the fixed
// reading-order key and no hierarchy is built.
inline constexpr std::size_t kMaxGroupedTextBoxes = 1000;

// ---------------------------------------------------------------- Python arguments
// Bounds on the work that a caller's Python values (not file content) can make
// the binding layer do.

// Python values one conversion into PDF values may visit: every scalar, list
// item and dictionary entry counts once, over all arguments of the call (the
// entries of a Differences list count too). The largest real inputs, W arrays,
// hold a few times 65536 values; a list that holds another twice at each of n
// levels (a = [a, a]) would otherwise cost 2^n visits, and a sequence may
// claim any length.
inline constexpr std::size_t kMaxConvertedValues = std::size_t{1} << 18;

// Kids and Nums entries one NumberTree walk may look at. Real number trees
// (page labels, structure parent trees) hold one entry per page or per
// marked object; a Kids sequence may claim any length and name one node
// again and again.
inline constexpr std::size_t kMaxNumberTreeSteps = std::size_t{1} << 20;

// Items one sequence of the table settings (explicit rulings, the points of
// one curve) or of page geometries may hold. Pages carry a few hundred rulings
// and documents far fewer pages than this; a sequence's length is only a
// claim, and its __getitem__ may answer every index.
inline constexpr std::size_t kMaxSettingsItems = std::size_t{1} << 20;

// ---------------------------------------------------------------- image export

// Decoded image data is refused past this size (the export fails, or a
// stream known to be larger is copied out undecoded).
inline constexpr std::size_t kMaxImageExportBytes = std::size_t{256} << 20;
// Filters of one image stream's chain; real images use one or two. A longer
// chain fails the export rather than run a predictor over the data once per
// name of a huge Filter array.
inline constexpr std::size_t kMaxImageFilterChain = 16;
// Zero rows the bitmaps of one writer get past the end of their data, in
// all. A short last strip is completed as usual, but empty data with a huge
// Height must not write a gigabyte of padding, nor twenty such images twenty
// times as much: once this much is spent, pictures are cut where their data
// ends.
inline constexpr std::size_t kMaxImagePaddingBytes = std::size_t{16} << 20;
// Padding every bitmap may have besides, so that a short last strip is
// completed even after the writer's allowance is spent.
inline constexpr std::size_t kImagePaddingPerImageBytes = std::size_t{64} << 10;
// What the filters of one image's chain may produce in all, beyond twice
// the size its last filter may reach (or beyond the export cap, whichever
// is less, so that a chain holds no more than one cap at once): a chain is
// one or two filters whose earlier outputs are smaller than the image,
// while sixteen stages that each inflate just under the cap would run for
// seconds at every paint.
inline constexpr std::size_t kImageChainSlackBytes = std::size_t{1} << 20;
// What one image exported may cost (its file, or what its filters decoded,
// whichever is larger): a base, and so much per byte the image stores, up
// to kMaxImageExportBytes. A bitmap of a real scan holds a few times its
// compressed data, and a fax page some thousand times its CCITT codes (a
// blank A4 page at 300 dpi: a megabyte from a few hundred bytes); a few
// bytes of codes claiming a huge picture must not each write megabytes.
inline constexpr std::uint64_t kImageBytesBase = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kImageBytesPerStoredByte = 4096;
// Bytes the image files of one extraction call may hold together, whatever
// the file: a scanned book of 500 pages, 8-bit grey at 300 dpi, writes 4.3
// GB (colour 13 GB); JPEGs are copied as stored. Forty-byte inline images
// painted again and again stop here. Once spent, further images are
// skipped; the page items stay.
inline constexpr std::uint64_t kImageExportCallBytes = std::uint64_t{16} << 30;
// Image chains that failed, remembered by one writer (a digest and a size
// each) so that the same data is not decoded again: an inline image in a
// form painted a thousand times fails once, and so do JBIG2 globals shared
// by every image of a scan. Past it failures are not
// remembered, and a repeat is decoded again (and charged again).
inline constexpr std::size_t kMaxRememberedImageFailures = std::size_t{1} << 16;
// Numbers tried for one image file when names are taken already (files of
// an earlier run, links planted in the folder); past it the export fails.
inline constexpr std::size_t kMaxImageNameAttempts = std::size_t{1} << 16;
// Disk an image file is charged at least, and the unit it is charged in:
// a file system block. Two-byte files take a block and an inode each, so a
// kilobyte of PDF writing 300,000 of them must pay for the disk they take,
// not their six hundred kilobytes.
inline constexpr std::uint64_t kImageFileBlockBytes = 4096;
// Indexed lookup streams one writer keeps decoded, by object number (each
// a kilobyte at most): every image painted with one palette names the same
// stream, and a stream of two kilobytes can take a megabyte of inflating to
// make its palette. Past it a lookup is decoded again at each use (and
// charged again).
inline constexpr std::size_t kMaxCachedImageLookups = std::size_t{1} << 14;
// An image's colour space resolved for export: levels of references and
// arrays followed, and values visited. Real ones are a name or an array of
// two to four entries (Indexed over ICCBased is the deepest); past a bound
// a reference is left as it is and the image is written as stored.
inline constexpr std::size_t kMaxImageColorSpaceDepth = 8;
inline constexpr std::size_t kMaxImageColorSpaceNodes = 256;
// References followed for the other values of one image dictionary (its
// size and depth, and the elements of its Filter and Decode arrays). Real
// ones hold a few (a Decode array two per colour component); past it a
// reference is left as it is.
inline constexpr std::size_t kMaxImageEntryRefs = 256;

// Referred-to segments of one JBIG2 segment header, and of all the segments
// of one stream. Real segments refer to a handful (a text region to its
// symbol dictionaries); a header may claim half a billion, each number kept
// as four bytes however few the stream spends on it. Past either bound the
// segment fails and reading stops, as for a truncated one.
inline constexpr std::size_t kMaxJbig2SegmentRefs = std::size_t{1} << 16;
inline constexpr std::size_t kMaxJbig2StreamRefs = std::size_t{1} << 20;
// Segments one JBIG2 stream (an image's globals and its own data together)
// may hold. Real streams hold a few (page information, a symbol dictionary,
// a region or a strip of them, the ends); a header costs eleven bytes to
// write and over a hundred to keep, so 256 MiB of them would take gigabytes.
// Past it the image is written as stored.
inline constexpr std::size_t kMaxJbig2Segments = std::size_t{1} << 16;
// Decoded bytes of an image's JBIG2 globals stream. Real globals are a
// shared symbol dictionary of a few megabytes at most; a few kilobytes of
// Flate data must not make each image of a scan inflate the image cap.
// Past it the image is written as stored, and the writer does not decode
// those globals again.
inline constexpr std::size_t kMaxJbig2GlobalsBytes = std::size_t{64} << 20;

// ---------------------------------------------------------------- content interpreter

// DecodeParms of a JBIG2 image: levels of references and arrays followed, and
// values visited in all. Real parameters are one dictionary or a short array;
// a parameter array that refers to itself, or shares references level after
// level, must not recurse or expand without end. Past a bound a reference is
// left as it is.
inline constexpr std::size_t kMaxDecodeParmsDepth = 32;
inline constexpr std::size_t kMaxDecodeParmsNodes = 4096;

// Entries that the values resolved for one image may copy together (its
// dictionary, Decode, DecodeParms, ColorSpace and the other values its
// readers take), each target weighed before it is copied; strings and names
// weigh one entry more per 64 bytes. Real images copy a few dozen (an ICC
// profile's dictionary, an Indexed lookup string); references naming one
// large array or dictionary again and again would copy it each time. A
// target past what is left stays a reference.
inline constexpr std::size_t kMaxImageCopiedEntries = 4096;
// Entries that the images prepared for one resources dictionary may copy in
// all (and keep for the next use of their names). Real pages paint hundreds
// of images at most; past it an image is handed on as stored.
inline constexpr std::size_t kMaxPreparedImageEntries = std::size_t{1} << 18;

// States saved by q and not yet restored. Real pages nest a few dozen; some
// generators leave a q unclosed per object, so the bound is generous. A q past
// it saves nothing and its Q restores nothing, so memory stays bounded.
inline constexpr std::size_t kMaxGraphicsStateDepth = std::size_t{1} << 16;

// Form XObjects running inside one another. Real files nest a handful; a
// chain of distinct forms must not exhaust the stack. A Do past it paints
// nothing.
inline constexpr std::size_t kMaxFormDepth = 32;

// Work of one page, forms included: form runs and operators. A form painting
// itself under several names, or a chain of forms each painting the next
// many times, would otherwise run exponentially often. A page over either
// budget keeps what it produced so far and ends.
//
// Form runs: this many, and one more for each item the page bought (see
// page_bound). A paint records its figure, which the stream painting it
// buys, so a map painting one symbol a hundred thousand times runs every
// paint, while a few kilobytes inflating to millions of paints, or paints
// beside a megabyte of comments, stop here.
inline constexpr std::size_t kMaxFormsPerPage = std::size_t{1} << 16;
inline constexpr std::size_t kMaxOperatorsPerPage = std::size_t{1} << 26;
// Decoded content one page may run, its own streams and forms' at each use
// counted, and the output of every filter of a chain (a Flate stage may
// inflate hundreds of megabytes that the next stage turns into nothing): a
// page that paints one large form thousands of times, or lists one large
// stream in its Contents again and again, must not decode it thousands of
// times. Past it the page runs what it decoded so far and ends.
inline constexpr std::size_t kMaxContentBytesPerPage = std::size_t{1} << 28;
// What one decode of a content stream may make (every filter stage's output
// counted): a base, and so much per byte the stream stores. Real content
// streams inflate 3 to 25 times (the corpus), and one Flate stage at most
// 1,032-fold, which the base covers up to gigabytes; the base also lets a
// short stream of repeated operators run whole (100,000 inline images, 3.5
// MB from 163 bytes). Flate data of Flate data turns 30 KiB into 250 MiB:
// the page's content bound counts what runs, and cannot tell the two apart,
// while this bound weighs each decode by its own bytes, so a worker holds
// little of such a stream. Past it the decode
// is cut: the page runs what was decoded and ends, reported like a page
// bound.
inline constexpr std::size_t kContentInflationBase = std::size_t{8} << 20;
inline constexpr std::size_t kMaxContentInflationPerByte = 1024;
// Resource entries (fonts, XObjects, other keys) one page may load, each
// dictionary once however many forms run over it: thousands of forms, each
// with a large Resources dictionary of its own, must not load millions.
inline constexpr std::size_t kMaxResourceEntriesPerPage = std::size_t{1} << 22;

// Marked-content property values converted from document objects: levels of
// nesting, and values in all. Shared references could otherwise expand
// 2^depth times, and a dictionary holding a reference to itself never ends.
// Past a bound the value converts to nothing. A named property list is
// converted once per resources dictionary and reused by every BDC naming it;
// the page budget caps what all those conversions may cost together, after
// which named property lists come out empty.
inline constexpr std::size_t kMaxPropertyDepth = 32;
inline constexpr std::size_t kMaxPropertyNodes = 65536;
inline constexpr std::size_t kMaxPropertyNodesPerPage = std::size_t{1} << 20;

// ---------------------------------------------------------------- a page's budgets

// Bytes of objects one page may parse, and of the values they build: its
// own objects, and every object, object stream and W array it uses that
// others share, each once for the page, whether the page reads it or takes
// it kept. Real pages parse their own objects and a few shared ones (a
// 930-page manual 30 MB in all); a page of a document whose objects lie in
// one object stream parses that stream, which decodes to at most
// kMaxDecodedStreamBytes. Past it the page ends, keeping what it made.
inline constexpr std::uint64_t kMaxParsedBytesPerPage = std::uint64_t{512} << 20;
// Bytes of the streams of its fonts one page may decode and parse (their
// maps' entries weighed by kFontMapEntryBytes): each stream once for the
// page. The largest real font programs (complete CJK faces) are some 25 MB;
// a page showing a dozen of them stays far below. Past it the page goes on,
// its fonts built from their dictionaries without the streams refused.
inline constexpr std::uint64_t kMaxFontBytesPerPage = std::uint64_t{256} << 20;

// What one page may draw (meter::Budget, in its order).
inline constexpr std::uint64_t kPageAllowances[] = {
    kMaxContentBytesPerPage,  // decoded content run, shared streams at each use
    kMaxParsedBytesPerPage,  // objects parsed and what they build
    kMaxResourceEntriesPerPage,  // resource entries loaded
    kMaxFontBytesPerPage,  // font streams decoded and parsed
};

// `rate` times `bytes`, saturating.
constexpr std::uint64_t per_bytes(std::uint64_t rate, std::uint64_t bytes) {
    if (rate != 0 && bytes > UINT64_MAX / rate) return UINT64_MAX;
    return rate * bytes;
}
// A base and a rate over `bytes`, saturating.
constexpr std::uint64_t grown(std::uint64_t base, std::uint64_t rate, std::uint64_t bytes) {
    const std::uint64_t more = per_bytes(rate, bytes);
    return more > UINT64_MAX - base ? UINT64_MAX : base + more;
}

// Operands kept on the content stack before an operator: no operator takes
// more than a handful (a colour with a pattern name, a string with its
// spacing), so a run of millions of numbers with no operator keeps only its
// last ones. Kept operands' container elements and texts are bounded too:
// past these sizes the oldest operands are dropped first.
inline constexpr std::size_t kMaxOperands = 4096;
inline constexpr std::size_t kMaxOperandElements = std::size_t{1} << 20;
inline constexpr std::size_t kMaxOperandTextBytes = std::size_t{64} << 20;
// Elements the open arrays, dictionaries and procedures of content may hold
// together. Real TJ arrays hold hundreds; further elements are dropped.
inline constexpr std::size_t kMaxOpenContainerElements = std::size_t{1} << 20;
// Bytes of a name kept by the content lexer (the rest is dropped), and of a
// font name a glyph records. Names of real files stay below 127 bytes; a
// name of megabytes would otherwise be copied into every saved state and
// every glyph.
inline constexpr std::size_t kMaxNameBytes = 256;

// Items (glyphs, paths, images and figures) one page may record, forms
// included: this many beside those its content bought (see page_bound). A
// dense page of text holds tens of thousands, and a drawing of a million
// segments or a sheet of half a million glyphs takes megabytes even
// compressed: stored content holds a few items per byte at most (a glyph is
// a byte of a string, and text compresses to a third of its size; the
// densest pages of our corpus hold 3.2), so a stream buys at most so many
// per stored byte. A few kilobytes inflating to a string of millions of
// codes, to millions of paints of one image, or a form of a few kilobytes
// painted again and again, must not fill memory with items (each costs
// hundreds of bytes through layout analysis): past what they bought they
// stop at the base. A page over it keeps what it recorded and ends, like a
// page over its operator budget. An item holds some 300 bytes through the
// analysis, so no page holds more than kMaxPageItems (about a gigabyte),
// however much its streams stored: four pages over one shared stream of
// 900 KiB of glyphs would otherwise hold 7.4 million each.
inline constexpr std::size_t kMaxItemsPerPage = std::size_t{1} << 18;
inline constexpr std::size_t kItemsPerStoredByte = 8;

// Items the pages of one call at work at once may hold together. Each holds
// its items until it ends, and until the consumer takes its result (pages
// may end far ahead of the one it waits for), so without this bound a
// call's memory would grow with its workers (eight pages of a quarter of a
// million glyphs hold about a gigabyte). A page does not begin while the
// pages at work hold this many, and a page that would hold more waits until
// pages end and its items fit, or until it is the first in page order at
// work (which never waits, so every wait ends); nothing is cut or run again
// for it. The consumer's own page (a whole-document call's consumer runs
// pages too) waits like the workers', answering its caller meanwhile: the
// pages at work hold this many items at most beside those of the first page
// at work. The densest real pages hold tens of thousands.
inline constexpr std::uint64_t kMaxItemsHeldAtOnce = std::uint64_t{1} << 20;

// Bytes of large decodes (object streams of kLargeDecodeBytes or more) that
// the pages of one call at work hold together, for as long as anything
// holds them: each page at work may otherwise decode a different object
// stream of hundreds of megabytes at once (eight pages of two streams of
// 120 MiB each held 1.6 GB). A page whose decode would hold more waits as
// it decodes until others are let go, unless it is the first in page order
// at work, or another thread waits for what it builds (which never wait, so
// every wait ends); nothing is cut for it. Beside the first page's own
// decodes the call stays within a gigabyte.
inline constexpr std::uint64_t kMaxLargeDecodesHeldAtOnce = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kLargeDecodeBytes = std::uint64_t{8} << 20;

// Bytes of large blocks (four megabytes or more: a page's items past some
// 16,000, its glyph list for the analysis past some 33,000) that the page
// arenas of one call keep free for its next pages, on any of its workers,
// together with the item lists a text extraction keeps for them. The system
// allocator maps blocks this large on their own and unmaps them when they
// are freed, so without them every dense page takes its buffers afresh and
// faults them in again: 40 pages at the page item bound faulted in 3 GB, a
// third of the call's CPU. Such a page needs about 94 MiB of them (its items
// and the size they grew through, 60 MiB, then its glyph list and its lines,
// or a form's item list, 34 MiB): one is served whole, on one worker, and
// the pages at work at once on many take what their neighbours let go,
// within about the memory they held before. Past it the largest free blocks
// that fit stay and the rest are freed, so a page of millions of items
// leaves no more held; the call frees them all when it ends.
inline constexpr std::size_t kCallSpareBytes = std::size_t{128} << 20;

// A page bound that grows with what the page's content made: `base` beside
// the items its content bought. Each content stream the page runs (its own,
// or a form's) buys the items its own operators recorded, once each has run
// (glyphs shown, paths painted, images and figures drawn: a form's paint
// buys its figure, the form's own operators what the form draws), up to
// kItemsPerStoredByte per stored byte of that stream, on its first run on
// the page, and what a form records when painted again is bought at that
// paint by the stream that painted it, within that stream's own rate (see
// interp::ItemShares). Every page that runs a stream counts it for itself:
// a drawing that all sheets of a set paint is whole on each, and a scatter
// of marker paints is paid by the plot's bytes. Bytes that record nothing
// (comments, invisible text, empty strings, empty forms) buy nothing, no
// stream buys past its rate, and so a page holds at most `base` items that
// nothing bought. Whatever it bought, a page holds no more than
// kMaxPageItems: past it the page records no more paths, images or figures
// (a form past it runs nothing), and records glyphs, kMaxGlyphsPastPageItems
// more at most, so that the text of a dense plot (its title, painted after
// millions of markers) survives. Past those the page ends.
inline constexpr std::uint64_t kMaxPageItems = std::uint64_t{3} << 20;
inline constexpr std::uint64_t kMaxGlyphsPastPageItems = std::uint64_t{1} << 16;
constexpr std::uint64_t page_bound(std::uint64_t base, std::uint64_t bought) {
    const std::uint64_t bound = bought > UINT64_MAX - base ? UINT64_MAX : base + bought;
    return bound < kMaxPageItems ? bound : kMaxPageItems;
}

// Marked-content sequences open at once. Real pages nest a few levels; some
// generators leave one open per object, so the bound is generous. A BMC or
// BDC past it opens nothing and its EMC closes nothing.
inline constexpr std::size_t kMaxMarkedContentDepth = std::size_t{1} << 16;

// Numbers of a dash array that cost a page one item. Every path painted
// under a dash shares its array, so a page holds each array once, and the
// first path recorded under one pays for it: an item per this many numbers
// (the bytes an item holds). Real arrays hold a few numbers and cost
// nothing; a page of arrays of a million numbers stops at its item bound.
inline constexpr std::size_t kDashNumbersPerItem = 32;

// ---------------------------------------------------------------- result streams

// Positions of the page order a stream's workers may run ahead of the page
// its consumer waits for. Results that overtook a slow page wait in memory;
// without a window, one slow first page would let every later page of a long
// document pile up. Far more than the workers a machine keeps busy.
inline constexpr std::size_t kMaxStreamPagesAhead = 64;

// Bytes of finished results (estimated) a stream may hold ahead of the page
// its consumer waits for (the only bound of the async stream too, which
// takes pages only for awaitables that wait): 64 pages of 20,000 glyphs each
// would be gigabytes. Workers wait once this is reached, except for the page
// the consumer waits for itself.
inline constexpr std::size_t kMaxStreamBytesAhead = std::size_t{256} << 20;

// The analysed pages a call returns at once (extract_pages, its path and
// images forms, process_pages), by the bytes they hold once Python has read
// their items (api::approx_bytes): the caller holds the whole list, and a
// few KiB can describe millions of glyphs. Real documents hold about 220
// bytes per stored byte (a 2,415-page manual of 6.5 MB: 1.4 GB); a report
// whose pages each paint one shared drawing of 4,500 lines holds 2.3 MB a
// page. Past it the page that reached it and the pages after it come
// without their items (LimitWarning "call result bytes"); the page stream,
// which holds a few pages at a time, serves a document of any size.
inline constexpr std::uint64_t kMaxPagesResultBytes = std::uint64_t{8} << 30;

// ---------------------------------------------------------------- process life

// How long a fork waits for the library's threads to leave the sections in
// which they hold a lock a child could inherit (see utils/fork_gate.hpp).
// Each section is short (a cache lookup, building one font or the object
// stream index); a thread still inside after this long is stuck, and the
// fork goes on rather than hang the process that forks.
inline constexpr std::size_t kForkWaitMillis = 2000;

}  // namespace tessera::limits
