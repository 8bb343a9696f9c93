// Marker reader: fatal header errors, the table loop, the segment readers,
// colour-space deduction, the marker search and restart recovery.

#include "input/marker_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "input/source.h"
#include "tests/support/records.h"

namespace {

using namespace std::string_literals;

// A temporary file holding the bytes, positioned at its start.
class byte_file {
 public:
  // The temporary file is opened for both writing and reading. The explicit length lets zero bytes
  // through, and an empty string leaves an empty file, which is how the "empty file" row makes the
  // first read hit the end.
  explicit byte_file(const std::string& bytes) : f_(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), f_);
    // C requires a repositioning call between writing and reading on one stream, so this does more
    // than move to the start.
    std::rewind(f_);
  }
  // Closing also deletes the temporary file. The records keep the raw FILE pointer, so a byte_file
  // has to be declared before them and outlive them.
  ~byte_file() { std::fclose(f_); }
  // A copy would hold the same FILE pointer and close it a second time.
  byte_file(const byte_file&) = delete;
  byte_file& operator=(const byte_file&) = delete;
  std::FILE* get() const { return f_; }

 private:
  std::FILE* f_;
};

// Gives a 16-bit value as two bytes, high byte first, the order JPEG uses: two(300) is 0x01 0x2C.
// Bits above the low 16 are lost.
std::string two(int v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 255)};
}

// A marker segment: 0xFF, code, length, payload.
std::string seg(int code, const std::string& payload) {
  // The length counts its own two bytes but not the marker, so a two-byte DRI payload 00 10
  // becomes FF DD 00 04 00 10. The s suffix matters: adding a char to a plain literal would move a
  // pointer instead of appending.
  return "\xFF"s + static_cast<char>(code) + two(2 + payload.size()) + payload;
}

// SOI and EOI stand alone without a length, so they are not built with seg.
const std::string soi = "\xFF\xD8"s;
const std::string eoi = "\xFF\xD9"s;

// SOF with components (id, sampling byte, quant table) given as bytes.
std::string sof(int code, int width, int height, const std::string& comps) {
  // The segment stores height before width, the reverse of the parameter order. The count comes
  // from comps.size() / 3, so comps has to hold whole triples. In a sampling byte the high digit
  // is horizontal and the low digit vertical.
  return seg(code, "\x08"s + two(height) + two(width) +
                       static_cast<char>(comps.size() / 3) + comps);
}

// Strings at namespace scope are built in the order of their definitions, so this one and soi have
// to stay above error_rows, which joins them into its rows.
const std::string sof_gray = sof(0xC0, 16, 8, "\x01\x11\x00"s);

std::string jfif(int major, int minor) {
  // The s suffix keeps the zero byte after JFIF, which a plain literal would end at. The last
  // seven bytes are density unit 1, densities 0x0048 = 72 both ways and a thumbnail of 0 x 0,
  // making a payload of 14 bytes.
  return seg(0xE0, "JFIF\0"s + static_cast<char>(major) +
                       static_cast<char>(minor) +
                       "\x01\x00\x48\x00\x48\x00\x00"s);
}

// SOS of the listed (id, table selector) pairs.
std::string sos(const std::string& pairs) {
  // The component count is half the string's size. The three closing bytes are Ss = 0, Se = 63 and
  // Ah/Al = 0, the full band of a sequential scan. A selector byte holds the DC table in its high
  // digit and the AC table in its low digit.
  return seg(0xDA,
             static_cast<char>(pairs.size() / 2) + pairs + "\x00\x3F\x00"s);
}

// Runs read_header and read_scan_start until EOI; returns what was printed.
std::string read_all(const std::string& bytes, int verbosity = 0,
                     bool* failed = nullptr) {
  byte_file in(bytes);
  // The capture is set up before anything can print, and it still holds the text after a fatal
  // exit has unwound the try block.
  message_capture capture;
  test_records r(in.get());
  r.sys.verbosity = verbosity;
  // This comes before the first call through r.methods, in each test that uses those methods.
  select_jpeg_reader(r.st);
  bool threw = false;
  try {
    r.methods.read_header(r.st);
    // read_scan_start returns 1 after a scan header and 0 at EOI. Nothing reads entropy-coded data
    // between calls, so the test files place the next marker straight after each SOS segment.
    while (r.methods.read_scan_start(r.st)) {
    }
  } catch (const fatal_exit&) {
    threw = true;
  }
  // The flag is written on success as well as on failure, so a caller can start it at the opposite
  // value and see that it was really set.
  if (failed) *failed = threw;
  return capture.text();
}

// ---- fatal header errors ------------------------------------------------

struct error_row {
  // Shown when an expectation fails, to tell which row it was.
  const char* what;
  std::string bytes;
  std::string message;  // everything printed at trace level 0
};

// Some rows depend on sums or digits. The 257 codes are 0xFF + 0x02 = 255 + 2, one more than the
// 256 allowed. Index 0x14 is reported as 4 because the AC flag 0x10 is taken off first, while 0x20
// is reported whole as 32. DAC value 0x12 has lower bound 2 and upper bound 1. An SOS for one
// component needs length 6 + 2 * 1 = 8, and the "off by one" row declares 9.
const error_row error_rows[] = {
    {"empty file", "", "Premature EOF in JPEG file\nNot a JPEG file\n"},
    {"no leading 0xFF", "\x00\xFF\xD8"s + sof_gray, "Not a JPEG file\n"},
    {"0xFF then not SOI", "\xFF\xD9"s, "Not a JPEG file\n"},
    {"lossless frame", soi + sof(0xC3, 8, 8, "\x01\x11\x00"s) + eoi,
     "Unsupported SOF marker type 0xc3\n"},
    {"progressive 12-bit frame",
     soi + seg(0xC2, "\x0C\x00\x08\x00\x08\x01\x01\x11\x00"s),
     "Unsupported JPEG data precision\n"},
    {"EOI before any frame", soi + eoi, "Unsupported SOF marker type 0xd9\n"},
    {"SOS before any frame", soi + sos("\x01\x00"s),
     "Unsupported SOF marker type 0xda\n"},
    {"SOI before any frame", soi + soi, "Unsupported SOF marker type 0xd8\n"},
    {"zero height", soi + sof(0xC0, 8, 0, "\x01\x11\x00"s),
     "Empty JPEG image (DNL not supported)\n"},
    {"zero width", soi + sof(0xC0, 0, 8, "\x01\x11\x00"s),
     "Empty JPEG image (DNL not supported)\n"},
    {"12-bit samples", soi + seg(0xC1, "\x0C\x00\x08\x00\x08\x01\x01\x11\x00"s),
     "Unsupported JPEG data precision\n"},
    {"SOF one byte too long",
     soi + seg(0xC0, "\x08\x00\x08\x00\x08\x01\x01\x11\x00\x00"s),
     "Bogus SOF length\n"},
    {"DHT with 257 codes",
     soi + seg(0xC4, "\x00"s + std::string(8, '\0') + "\xFF\x02"s +
                         std::string(6, '\0')),
     "Bogus DHT counts\n"},
    {"DHT DC index 4",
     soi + seg(0xC4, "\x04\x01"s + std::string(15, '\0') + "\x00"s),
     "Bogus DHT index 4\n"},
    {"DHT AC index 0x14",
     soi + seg(0xC4, "\x14\x01"s + std::string(15, '\0') + "\x00"s),
     "Bogus DHT index 4\n"},
    {"DHT index 0x20",
     soi + seg(0xC4, "\x20\x01"s + std::string(15, '\0') + "\x00"s),
     "Bogus DHT index 32\n"},
    {"DAC index 32", soi + seg(0xCC, "\x20\x05"s), "Bogus DAC index 32\n"},
    {"DAC lower bound above upper", soi + seg(0xCC, "\x00\x12"s),
     "Bogus DAC value 0x12\n"},
    {"DQT table 4", soi + seg(0xDB, "\x04"s + std::string(64, '\x01')),
     "Bogus table number 4\n"},
    {"DRI length 5", soi + seg(0xDD, "\x00\x01\x00"s), "Bogus length in DRI\n"},
    {"JFIF 2.00", soi + jfif(2, 0), "Unsupported JFIF revision number 2.00\n"},
    {"SOS length off by one",
     soi + sof_gray + seg(0xDA, "\x01\x01\x00\x00\x3F\x00\x00"s),
     "Bogus SOS length\n"},
    {"SOS with 0 components", soi + sof_gray + seg(0xDA, "\x00\x00\x3F\x00"s),
     "Bogus SOS length\n"},
    {"SOS with 5 components",
     soi + sof_gray +
         seg(0xDA, "\x05"s + std::string(10, '\x01') + "\x00\x3F\x00"s),
     "Bogus SOS length\n"},
    {"SOS names an unknown component", soi + sof_gray + sos("\x02\x00"s),
     "Invalid component number in SOS\n"},
    {"second frame header", soi + sof_gray + sof_gray,
     "Unexpected marker 0xc0\n"},
};

// ---- progressive scan parameters -----------------------------------------

// SOS of a progressive grey (n = 1) or two-component frame with Ss, Se and
// the Ah/Al byte.
std::string progressive_sos(int n, int ss, int se, int ah_al) {
  // n has to be 1 or 2, since any value but 1 yields two pairs and the count byte would then
  // disagree with them. Table selectors are 0 throughout.
  std::string pairs = n == 1 ? "\x01\x00"s : "\x01\x00\x02\x00"s;
  // For example, progressive_sos(1, 1, 63, 0x0D) has the payload 01 01 00 01 3F 0D: component 1,
  // band 1 to 63, Ah = 0 and Al = 13.
  return seg(0xDA, static_cast<char>(n) + pairs + static_cast<char>(ss) +
                       static_cast<char>(se) + static_cast<char>(ah_al));
}

// Both components exist in the frame, so a scan from progressive_sos with n of 1 or 2 cannot fail
// on an unknown component first.
const std::string sof2_two = sof(0xC2, 16, 8, "\x01\x11\x00\x02\x11\x00"s);

TEST(MarkerReader, IllegalProgressiveParametersAreFatal) {
  struct row {
    int n, ss, se, ah_al;
  };
  // A refinement has to lower the bit position by exactly one, Ah = Al + 1. 0x20 breaks this with
  // Ah = 2, Al = 0. The last row, 0xFE, keeps to it with Ah = 15, Al = 14 but is still refused
  // because Al is beyond 13.
  const row rows[] = {
      {1, 5, 4, 0x00},   // Se below Ss
      {1, 1, 64, 0x00},  // Se beyond 63
      {1, 64, 64, 0x00},
      {1, 0, 1, 0x00},   // a DC scan with AC coefficients
      {1, 0, 63, 0x00},  // the sequential band in a progressive frame
      {2, 1, 5, 0x00},   // an AC band of two components
      {1, 1, 5, 0x0E},   // Al beyond 13
      {1, 0, 0, 0x0E},
      {1, 1, 5, 0x20},   // a refinement of more than one bit
      {1, 1, 5, 0x11},   // Ah = Al
      {1, 0, 0, 0xFE},
  };
  for (const row& r : rows) {
    const std::string file = soi + sof2_two + progressive_sos(r.n, r.ss, r.se, r.ah_al);
    bool failed = false;
    char expected[96];
    // The message shows the two halves of the last byte separately: 0x20 is expected as Ah=2 Al=0.
    std::snprintf(expected, sizeof expected,
                  "Invalid progressive parameters Ss=%d Se=%d Ah=%d Al=%d\n",
                  r.ss, r.se, r.ah_al >> 4, r.ah_al & 15);
    // The whole output is compared, so a stray warning from the frame header would fail the row
    // too. Rows that share Ss and Se are told apart by Ah and Al in the expected text.
    EXPECT_EQ(read_all(file, 0, &failed), expected) << r.ss << " " << r.se;
    EXPECT_TRUE(failed);
  }
}

TEST(MarkerReader, ProgressiveScansAreTracedAndLegalOnesPass) {
  // Each scan is judged on its own values, not against the scans before it. The second scan leaves
  // coefficient 1 at Al = 13, yet the third, a refinement with Ah = 1, is accepted. 0x0D and 0xDC
  // sit on the limits: the largest Al allowed, and a step from 13 to 12.
  const std::string file = soi + sof2_two + progressive_sos(2, 0, 0, 0x01) +
                           progressive_sos(1, 1, 63, 0x0D) +
                           progressive_sos(1, 1, 1, 0x10) +
                           progressive_sos(2, 0, 0, 0xDC) + eoi;
  bool failed = true;
  std::string text = read_all(file, 1, &failed);
  EXPECT_FALSE(failed);
  // Searching with the end of a component line in front proves that the parameters are printed
  // directly after the scan's last component.
  for (const char* line :
       {"  Ss=0, Se=0, Ah=0, Al=1\n", "  Ss=1, Se=63, Ah=0, Al=13\n",
        "  Ss=1, Se=1, Ah=1, Al=0\n", "  Ss=0, Se=0, Ah=13, Al=12\n"})
    EXPECT_NE(text.find("ac=0]\n"s + line), std::string::npos)
        << line;
  EXPECT_NE(text.find("Start Of Frame 0xc2: width=16, height=8, components=2"),
            std::string::npos);
  // A sequential frame's scans show no such line, whatever their values.
  std::string sequential = read_all(soi + sof_gray + progressive_sos(1, 9, 2, 0x77) + eoi, 1);
  EXPECT_EQ(sequential.find("Ss="), std::string::npos) << sequential;
}

TEST(MarkerReader, FatalHeaderErrors) {
  for (const error_row& row : error_rows) {
    bool failed = false;
    // Exact comparison also fixes how many messages appear. The empty file gives two, the
    // end-of-file message and then the fatal one.
    EXPECT_EQ(read_all(row.bytes, 0, &failed), row.message) << row.what;
    EXPECT_TRUE(failed) << row.what;
  }
}

// ---- the whole structure at trace level 2 -------------------------------

TEST(MarkerReader, TracesEveryHeaderItem) {
  // The first byte of a table definition holds the precision in its high digit (0 for 8-bit
  // entries) and the table number in its low digit.
  std::string dqt = "\x00"s;
  for (int k = 0; k < 64; k++) dqt += static_cast<char>(k + 1);
  dqt += "\x11"s;  // table 1, 16-bit entries
  // The first entry, 0x8001 = 32769, does not fit a signed 16-bit value and becomes 32769 - 65536
  // = -32767. The trace prints it as an unsigned 32-bit number, 4294967296 - 32767 = 4294934529.
  for (int k = 0; k < 64; k++) dqt += k == 0 ? "\x80\x01"s : two(k);
  // Index 0x10 is AC table 0. The 16 counts 0, 1, 2, 0 ... add up to 3, so three symbol values
  // follow.
  std::string dht =
      "\x10\x00\x01\x02"s + std::string(13, '\0') + "\x01\x02\x03"s;
  std::string bytes =
      soi + seg(0xE0, "JFIF\0\x01\x05\x01\x00\x48\x00\x60\x01\x02"s + "xyz") +
      seg(0xE0, "short"s) + seg(0xE0, "NOTJFIF-------"s) + seg(0xDB, dqt) +
      seg(0xC4, dht) + "\xFF\xD3"s + "\xFF\x01"s + seg(0xFE, "comment"s) +
      seg(0xDD, "\x00\x10"s) + seg(0xCC, "\x01\x32\x11\x07"s) +
      sof(0xC1, 300, 200, "\x01\x22\x00\x02\x11\x01\x03\x11\x01"s) +
      sos("\x01\x00\x02\x11\x03\x11"s) + eoi;
  // The lengths in the trace do not share one base. The APP0 lines leave out the two length bytes,
  // so "short" is 5, while the skipping line includes them, so "comment" is 7 + 2 = 9. The
  // thumbnail warning arises because 1 x 2 pixels of three bytes need 6 bytes and "xyz" supplies
  // 3.
  EXPECT_EQ(read_all(bytes, 2),
            "Start of Image\n"
            "Warning: unknown JFIF revision number 1.05\n"
            "JFIF APP0 marker, density 72x96  1\n"
            "    with 1 x 2 thumbnail image\n"
            "Warning: thumbnail image size does not match data length 3\n"
            "Short APP0 marker, length 5\n"
            "Unknown APP0 marker (not JFIF), length 14\n"
            "Define Quantization Table 0  precision 0\n"
            "           1    2    3    4    5    6    7    8\n"
            "           9   10   11   12   13   14   15   16\n"
            "          17   18   19   20   21   22   23   24\n"
            "          25   26   27   28   29   30   31   32\n"
            "          33   34   35   36   37   38   39   40\n"
            "          41   42   43   44   45   46   47   48\n"
            "          49   50   51   52   53   54   55   56\n"
            "          57   58   59   60   61   62   63   64\n"
            "Define Quantization Table 1  precision 1\n"
            "        4294934529    1    2    3    4    5    6    7\n"
            "           8    9   10   11   12   13   14   15\n"
            "          16   17   18   19   20   21   22   23\n"
            "          24   25   26   27   28   29   30   31\n"
            "          32   33   34   35   36   37   38   39\n"
            "          40   41   42   43   44   45   46   47\n"
            "          48   49   50   51   52   53   54   55\n"
            "          56   57   58   59   60   61   62   63\n"
            "Define Huffman Table 0x10\n"
            "          0   1   2   0   0   0   0   0\n"
            "          0   0   0   0   0   0   0   0\n"
            "Unexpected marker 0xd3\n"
            "Unexpected marker 0x01\n"
            "Skipping marker 0xfe, length 9\n"
            "Define Restart Interval 16\n"
            "Define Arithmetic Table 0x01: 0x32\n"
            "Define Arithmetic Table 0x11: 0x07\n"
            "Start Of Frame 0xc1: width=300, height=200, components=3\n"
            "    Component 1: 2hx2v q=0\n"
            "    Component 2: 1hx1v q=1\n"
            "    Component 3: 1hx1v q=1\n"
            "Start Of Scan: 3 components\n"
            "    c1: [dc=0 ac=0]\n"
            "    c2: [dc=1 ac=1]\n"
            "    c3: [dc=1 ac=1]\n"
            "End Of Image\n");
}

// ---- what lands in decoder_state ----------------------------------------

// Reads the header and the first scan header; the records stay readable.
struct header_run {
  // Members are built in this order and destroyed in reverse. The records need the open file, and
  // the capture has to be in place before the constructor body starts reading.
  byte_file in;
  message_capture capture;
  test_records r;
  // read_header stops once the frame header is read. Segments after it wait for read_scan_start,
  // as RedefinedTableReusesItsRecord shows. A fatal error would throw out of this constructor, so
  // it is meant for headers that can be read.
  explicit header_run(const std::string& bytes) : in(bytes), r(in.get()) {
    select_jpeg_reader(r.st);
    r.methods.read_header(r.st);
  }
};

TEST(MarkerReader, SeveralTablesInOneSegment) {
  std::string dht;
  // DC tables 0 and 1, then AC tables 0 and 3, leaving gaps in both sets so that untouched slots
  // can be checked as well.
  for (int index : {0x00, 0x01, 0x10, 0x13}) {
    dht += static_cast<char>(index);
    // Sixteen counts: none of length 1, two of length 2, none longer. The two symbols are derived
    // from the index, so AC table 3 (0x13) holds 0x14 and 0x15.
    dht += "\x00\x02"s + std::string(14, '\0');
    dht += static_cast<char>(index + 1);
    dht += static_cast<char>(index + 2);
  }
  std::string dqt;
  for (int number : {0, 3}) {
    dqt += static_cast<char>(number);
    // Each table is filled with one value derived from its number: 10 for table 0 and 13 for table
    // 3.
    dqt += std::string(64, static_cast<char>(number + 10));
  }
  dqt += "\x12"s;  // table 2 in 16 bits
  for (int k = 0; k < 64; k++) dqt += two(1000 + k);
  header_run h(soi + seg(0xC4, dht) + seg(0xDB, dqt) + sof_gray + eoi);
  const decoder_state& st = h.r.st;
  ASSERT_NE(st.dc_huff_tables[0], nullptr);
  ASSERT_NE(st.dc_huff_tables[1], nullptr);
  ASSERT_NE(st.ac_huff_tables[0], nullptr);
  ASSERT_NE(st.ac_huff_tables[3], nullptr);
  // A slot that no segment defined stays null, so code using a table number has to test the
  // pointer first.
  EXPECT_EQ(st.dc_huff_tables[2], nullptr);
  EXPECT_EQ(st.ac_huff_tables[1], nullptr);
  // bits is indexed by code length, so the second count in the segment is bits[2].
  EXPECT_EQ(st.dc_huff_tables[1]->bits[2], 2);
  EXPECT_EQ(st.dc_huff_tables[1]->huffval[0], 0x02);
  EXPECT_EQ(st.ac_huff_tables[3]->huffval[1], 0x15);
  ASSERT_NE(st.quant_tables[0], nullptr);
  ASSERT_NE(st.quant_tables[2], nullptr);
  ASSERT_NE(st.quant_tables[3], nullptr);
  EXPECT_EQ(st.quant_tables[1], nullptr);
  EXPECT_EQ(st.quant_tables[3]->entry[63], 13);
  // The sixth entry sent, 1000 + 5, is found at index 5: the entries keep the order of the file
  // and are not moved to their places in the 8 x 8 block.
  EXPECT_EQ(st.quant_tables[2]->entry[5], 1005);
  EXPECT_EQ(h.capture.text(), "");
}

TEST(MarkerReader, DeclaredLengthDoesNotCutADefinitionShort) {
  // The DQT length ends 10 bytes into its table: the table is read whole
  // and the loop stops; the DHT length covers one table and a stray byte,
  // which is read as the index of another definition.
  std::string dqt = "\x01"s + std::string(64, '\x09');
  // Built by hand because seg would compute the true length. The declared 13 covers the two length
  // bytes, the index byte and 10 of the 64 entries.
  std::string dqt_segment = "\xFF\xDB"s + two(2 + 11) + dqt;
  // A complete DC table 0 of 18 bytes: index, 16 counts and one symbol.
  std::string dht = "\x00\x01"s + std::string(15, '\0') + "\x05"s;
  // A complete AC table 1. Its index byte 0x11 is the stray byte that the declared length 2 + 18 +
  // 1 = 21 still covers.
  std::string second = "\x11\x00\x01"s + std::string(14, '\0') + "\x07"s;
  std::string dht_segment =
      "\xFF\xC4"s + two(2 + dht.size() + 1) + dht + second;
  header_run h(soi + dqt_segment + dht_segment + sof_gray + eoi);
  ASSERT_NE(h.r.st.quant_tables[1], nullptr);
  EXPECT_EQ(h.r.st.quant_tables[1]->entry[63], 9);
  ASSERT_NE(h.r.st.ac_huff_tables[1], nullptr);
  EXPECT_EQ(h.r.st.ac_huff_tables[1]->huffval[0], 7);
  // An empty capture shows that reading resumed exactly at the next marker each time. Leftover or
  // missing bytes would have caused a warning about extraneous data.
  EXPECT_EQ(h.capture.text(), "");
}

TEST(MarkerReader, RedefinedTableReusesItsRecord) {
  std::string dqt1 = "\x00"s + std::string(64, '\x05');
  std::string dqt2 = "\x10"s + std::string(128, '\xFF');  // 16-bit 0xFFFF
  // The second DQT sits between the frame and the scan, so it is still unread when the constructor
  // returns.
  header_run h(soi + seg(0xDB, dqt1) + sof_gray + seg(0xDB, dqt2) +
               sos("\x01\x00"s) + eoi);
  // Taken before the redefinition, to show below that the new values land in the same record and
  // that pointers to it stay valid.
  quant_table* first = h.r.st.quant_tables[0];
  EXPECT_EQ(first->entry[0], 5);
  ASSERT_EQ(h.r.methods.read_scan_start(h.r.st), 1);
  EXPECT_EQ(h.r.st.quant_tables[0], first);
  // 0xFFFF held as a signed 16-bit value is -1.
  EXPECT_EQ(first->entry[0], -1);  // above 32767: negative
}

TEST(MarkerReader, FrameAndScanFields) {
  std::string bytes =
      soi + seg(0xDD, "\x00\x05"s) +
      sof(0xC0, 513, 257, "\x07\x21\x01\x05\x12\x00\x07\x11\x02"s) +
      sos("\x07\x1A\x05\x32"s) + eoi;
  header_run h(bytes);
  decoder_state& st = h.r.st;
  // 513 is 0x0201, so swapped bytes would give 258 and a lost high byte would give 1.
  EXPECT_EQ(st.image_width, 513);
  EXPECT_EQ(st.image_height, 257);
  EXPECT_EQ(st.sample_bits, 8);
  EXPECT_EQ(st.component_count, 3);
  EXPECT_EQ(st.restart_interval, 5);
  EXPECT_EQ(st.arithmetic_coding, 0);
  // Without a JFIF segment the density stays at its default of 1 to 1.
  EXPECT_EQ(st.x_density, 1);
  EXPECT_EQ(st.y_density, 1);
  // With no DAC segment the arithmetic conditioning keeps its defaults: upper bound 1 for DC and 5
  // for AC.
  EXPECT_EQ(st.arith_dc_upper[15], 1);
  EXPECT_EQ(st.arith_ac_kx[0], 5);
  const component_info& c1 = st.components[1];
  EXPECT_EQ(c1.ident, 5);
  EXPECT_EQ(c1.frame_index, 1);
  EXPECT_EQ(c1.h_sampling, 1);
  EXPECT_EQ(c1.v_sampling, 2);
  EXPECT_EQ(c1.quant_table_no, 0);
  // The table numbers below are set by the scan header, not by the frame, so they can be checked
  // after this call.
  ASSERT_EQ(h.r.methods.read_scan_start(st), 1);
  EXPECT_EQ(st.scan_component_count, 2);
  // Two frame components share id 7: the scan binds the first.
  EXPECT_EQ(st.scan_components[0], &st.components[0]);
  // Scan entries point into the frame's own component records, so the table numbers written for
  // the scan appear in st.components too.
  EXPECT_EQ(st.scan_components[1], &st.components[1]);
  EXPECT_EQ(st.components[0].dc_table_no, 1);
  // Selector 0x1A splits into DC table 1 and AC table 10.
  EXPECT_EQ(st.components[0].ac_table_no, 10);
  EXPECT_EQ(st.components[1].dc_table_no, 3);
  EXPECT_EQ(st.components[1].ac_table_no, 2);
  EXPECT_EQ(h.r.methods.read_scan_start(st), 0);
  EXPECT_EQ(h.capture.text(), "");
}

TEST(MarkerReader, ArithmeticFrameIsReadWithItsConditioning) {
  // For DC table 2 the byte 0x53 gives the upper bound 5 in its high digit and the lower bound 3
  // in its low digit. Index 0x13 is AC table 3, whose byte 9 is taken whole.
  header_run h(soi + seg(0xCC, "\x02\x53\x13\x09"s) +
               sof(0xC9, 8, 8, "\x01\x11\x00"s) + eoi);
  EXPECT_EQ(h.r.st.arithmetic_coding, 1);
  EXPECT_EQ(h.r.st.arith_dc_lower[2], 3);
  EXPECT_EQ(h.r.st.arith_dc_upper[2], 5);
  EXPECT_EQ(h.r.st.arith_ac_kx[3], 9);
}

TEST(MarkerReader, JfifVersions) {
  struct row {
    int major, minor;
    std::string printed;  // at trace level 1, after "Start of Image"
  } rows[] = {
      {1, 2, "JFIF APP0 marker, density 72x72  1\n"},
      {1, 5,
       "Warning: unknown JFIF revision number 1.05\n"
       "JFIF APP0 marker, density 72x72  1\n"},
      {2, 0, "Unsupported JFIF revision number 2.00\n"},
  };
  for (const row& r : rows) {
    std::string text =
        read_all(soi + jfif(r.major, r.minor) + sof_gray + eoi, 1);
    // Drops the "Start of Image" line. The comparison then covers a prefix, because the frame
    // trace follows in the rows where the version is accepted.
    std::string after_soi = text.substr(text.find('\n') + 1);
    EXPECT_EQ(after_soi.substr(0, r.printed.size()), r.printed)
        << r.major << "." << r.minor;
  }
}

TEST(MarkerReader, JfifDensity) {
  header_run h(soi + jfif(1, 1) + sof_gray + eoi);
  EXPECT_EQ(h.r.st.density_unit, 1);
  EXPECT_EQ(h.r.st.x_density, 72);
  EXPECT_EQ(h.r.st.y_density, 72);
}

// An Adobe APP14 segment: identifier, version 100, flags 0 and 0, the
// transform byte, then any further bytes.
std::string adobe(int transform, const std::string& more = "") {
  // The transform is the twelfth payload byte, after 5 for the identifier, 2 for the version and 4
  // for the flags. A segment cut to 11 bytes therefore lacks it. In the rows below, substr(4)
  // drops the marker and length, and substr(9) drops the identifier as well.
  return seg(0xEE, "Adobe\x00\x64\x00\x00\x00\x00"s +
                       static_cast<char>(transform) + more);
}

// The rows spell out an order of precedence. For three components a JFIF segment settles on YCbCr,
// even against Adobe transform 0. Without JFIF, transform 0 means RGB whatever the ids, and any
// other case is decided by the ids, with YCbCr as the traced fallback. For four components Adobe
// transform 2 selects YCCK, with or without JFIF. One component is grey and two are unknown. An
// Adobe segment counts only if it comes before the frame and is long enough.
TEST(MarkerReader, ColorspaceDeduction) {
  auto frame = [](const std::string& ids) {
    std::string comps;
    // The ids are walked as a string, so a list with id 0 needs the s suffix in the rows. Without
    // it, a literal starting with a zero byte would be empty.
    for (char id : ids) comps += std::string{id, '\x11', '\x00'};
    return sof(0xC0, 8, 8, comps);
  };
  struct row {
    const char* what;
    std::string header;  // after SOI
    std::int32_t colorspace;
    std::string traced;  // "Unrecognized ..." line at trace level 1
  } rows[] = {
      {"ids 1 2 3", frame("\x01\x02\x03"), colorspace_ycbcr, ""},
      {"ids 1 4 5", frame("\x01\x04\x05"), colorspace_ids_145, ""},
      {"ids 0 1 2", frame("\x00\x01\x02"s), colorspace_ycbcr,
       "Unrecognized component IDs 0 1 2, assuming YCbCr\n"},
      {"JFIF, ids 1 4 5", jfif(1, 1) + frame("\x01\x04\x05"), colorspace_ycbcr,
       ""},
      {"JFIF, ids R G B", jfif(1, 1) + frame("RGB"), colorspace_ycbcr, ""},
      {"one component with JFIF", jfif(1, 1) + frame("\x05"),
       colorspace_grayscale, ""},
      {"two components with JFIF", jfif(1, 1) + frame("\x01\x02"),
       colorspace_unknown, ""},
      {"four components", frame("CMYK"), colorspace_four_component, ""},
      {"four components with JFIF", jfif(1, 1) + frame("\x01\x02\x03\x04"),
       colorspace_four_component, ""},
      {"ids R G B", frame("RGB"), colorspace_rgb, ""},
      {"ids R G b", frame("RGb"), colorspace_ycbcr,
       "Unrecognized component IDs 82 71 98, assuming YCbCr\n"},
      {"ids B G R", frame("BGR"), colorspace_ycbcr,
       "Unrecognized component IDs 66 71 82, assuming YCbCr\n"},
      {"Adobe transform 0", adobe(0) + frame("\x01\x02\x03"), colorspace_rgb,
       ""},
      {"Adobe transform 0, ids 0 1 2", adobe(0) + frame("\x00\x01\x02"s),
       colorspace_rgb, ""},
      {"Adobe transform 0, ids 1 4 5", adobe(0) + frame("\x01\x04\x05"),
       colorspace_rgb, ""},
      {"Adobe transform 0 with more bytes",
       adobe(0, "tail") + frame("\x01\x02\x03"), colorspace_rgb, ""},
      {"Adobe transform 1", adobe(1) + frame("\x01\x02\x03"), colorspace_ycbcr,
       ""},
      {"Adobe transform 2, ids 0 1 2", adobe(2) + frame("\x00\x01\x02"s),
       colorspace_ycbcr, "Unrecognized component IDs 0 1 2, assuming YCbCr\n"},
      {"Adobe transform 1, ids R G B", adobe(1) + frame("RGB"), colorspace_rgb,
       ""},
      {"Adobe transform 1, ids 1 4 5", adobe(1) + frame("\x01\x04\x05"),
       colorspace_ids_145, ""},
      {"Adobe segment of 11 bytes",
       seg(0xEE, adobe(0).substr(4, 11)) + frame("\x01\x02\x03"),
       colorspace_ycbcr, ""},
      {"identifier adobe",
       seg(0xEE, "adobe" + adobe(0).substr(9)) + frame("\x01\x02\x03"),
       colorspace_ycbcr, ""},
      {"transform 0 in APP13",
       seg(0xED, adobe(0).substr(4)) + frame("\x01\x02\x03"), colorspace_ycbcr,
       ""},
      {"Adobe transform 0 after the frame", frame("\x01\x02\x03") + adobe(0),
       colorspace_ycbcr, ""},
      {"JFIF, Adobe transform 0", jfif(1, 1) + adobe(0) + frame("\x01\x02\x03"),
       colorspace_ycbcr, ""},
      {"Adobe transform 0, JFIF", adobe(0) + jfif(1, 1) + frame("RGB"),
       colorspace_ycbcr, ""},
      {"Adobe transform 0, four components", adobe(0) + frame("CMYK"),
       colorspace_four_component, ""},
      {"Adobe transform 2, four components",
       adobe(2) + frame("\x01\x02\x03\x04"), colorspace_ycck, ""},
      {"JFIF, Adobe transform 2, four components",
       jfif(1, 1) + adobe(2) + frame("\x01\x02\x03\x04"), colorspace_ycck, ""},
      {"after a YCCK file, four components again", frame("\x01\x02\x03\x04"),
       colorspace_four_component, ""},
      {"Adobe transform 1, four components",
       adobe(1) + frame("\x01\x02\x03\x04"), colorspace_four_component, ""},
      {"Adobe transform 2 in a segment of 11 bytes",
       seg(0xEE, adobe(2).substr(4, 11)) + frame("\x01\x02\x03\x04"),
       colorspace_four_component, ""},
      {"Adobe transform 2 after the frame",
       frame("\x01\x02\x03\x04") + adobe(2), colorspace_four_component, ""},
      {"Adobe transform 0, one component", adobe(0) + frame("\x01"),
       colorspace_grayscale, ""},
      {"after an Adobe file, ids 1 2 3 again", frame("\x01\x02\x03"),
       colorspace_ycbcr, ""},
  };
  // The order of the rows matters: the two named "after ..." directly follow a YCCK file and an
  // Adobe file, and check that nothing carries over from one image to the next.
  for (const row& r : rows) {
    std::string bytes = soi + r.header + eoi;
    {
      // The inner scope closes this file and capture before read_all opens its own.
      header_run h(bytes);
      EXPECT_EQ(h.r.st.source_colorspace, r.colorspace) << r.what;
    }
    std::string text = read_all(bytes, 1);
    bool traced = text.find("Unrecognized") != std::string::npos;
    // Rows with an empty traced text also check that no such line was printed.
    EXPECT_EQ(traced, !r.traced.empty()) << r.what;
    if (traced) {
      EXPECT_NE(text.find(r.traced), std::string::npos) << r.what;
    }
  }
}

TEST(MarkerReader, AdobeSegmentIsTracedAsSkipped) {
  // The segment is read through to its end whatever its length: the frame
  // after it is found without extraneous bytes.
  std::string bytes =
      soi + adobe(0, "xy") + seg(0xEE, "Adob"s) + seg(0xEE, ""s) +
      sof(0xC0, 8, 8, "R\x11\x00"s + "G\x11\x00"s + "B\x11\x00"s) + eoi;
  // The skipped lengths include the two length bytes: 12 + 2 + 2 = 16, 4 + 2 = 6 and 0 + 2 = 2.
  // Ids 82, 71 and 66 are the letters R, G and B. The literals are split per component because a B
  // straight after \x00 would be read as one more hex digit.
  EXPECT_EQ(read_all(bytes, 1),
            "Start of Image\n"
            "Skipping marker 0xee, length 16\n"
            "Skipping marker 0xee, length 6\n"
            "Skipping marker 0xee, length 2\n"
            "Start Of Frame 0xc0: width=8, height=8, components=3\n"
            "    Component 82: 1hx1v q=0\n"
            "    Component 71: 1hx1v q=0\n"
            "    Component 66: 1hx1v q=0\n"
            "End Of Image\n");
}

TEST(MarkerReader, SegmentsThatAreTolerated) {
  // A DNL segment is skipped by its length; RSTn and TEM between segments
  // are ignored; an APP0 segment too short for JFIF is skipped.
  std::string bytes = soi + seg(0xDC, "\x00\x08"s) + "\xFF\xD0\xFF\x01"s +
                      seg(0xE0, "JFIF"s) + sof_gray + sos("\x01\x00"s) + eoi;
  // RSTn and TEM do leave a trace line at level 2, as in TracesEveryHeaderItem. At level 0 the
  // output stays empty, and a fatal error would show up as text.
  EXPECT_EQ(read_all(bytes), "");
}

// ---- marker search --------------------------------------------------------

TEST(MarkerReader, ExtraneousBytesBeforeMarker) {
  struct row {
    std::string bytes;
    // The count the search starts from, added to the bytes it skips itself. The last row skips
    // none and still warns about 2.
    std::int32_t initial_count;
    std::string warning;
  } rows[] = {
      {"\x12\x34\xFF\xD9"s, 0,
       "Corrupt JPEG data: 2 extraneous bytes before marker 0xd9\n"},
      // The stuffed pair counts as one byte.
      {"\xFF\x00\xFF\xD9"s, 0,
       "Corrupt JPEG data: 1 extraneous bytes before marker 0xd9\n"},
      // Fill bytes are not counted.
      {"\xFF\xFF\xFF\xD9"s, 0, ""},
      // Whole bytes left in the bit buffer count as extraneous.
      {"\xFF\xD0"s, 2,
       "Corrupt JPEG data: 2 extraneous bytes before marker 0xd0\n"},
  };
  for (const row& r : rows) {
    byte_file in(r.bytes);
    message_capture capture;
    test_records rec(in.get());
    // The code is the last byte of each row. The cast is needed where char is signed, since 0xD9
    // would otherwise compare as -39.
    EXPECT_EQ(find_next_marker(rec.st, r.initial_count),
              static_cast<unsigned char>(r.bytes.back()));
    EXPECT_EQ(capture.text(), r.warning);
  }
}

// ---- restart recovery -------------------------------------------------------

TEST(MarkerReader, RecoveryActionsWhenRst3IsDue) {
  struct row {
    std::int32_t code;
    // Action 1 drops the marker and carries on, 2 searches for the next marker, and 3 pushes the
    // marker back to be met again. For RST codes the choice follows the distance ahead of the one
    // due, modulo 8: 1 or 2 gives action 3, 6 or 7 gives action 2, and the rest give action 1.
    // With RST3 due, RST5 is 2 ahead and RST1 is 6 ahead.
    int action;
  } rows[] = {
      {0x00, 2}, {0x01, 2}, {0x7F, 2}, {0xBF, 2},  // no valid marker
      {0xC0, 3}, {0xC4, 3}, {0xCF, 3},             // frame and table markers
      {0xD0, 1}, {0xD1, 2}, {0xD2, 2}, {0xD3, 1},  // RST0 .. RST3
      {0xD4, 3}, {0xD5, 3}, {0xD6, 1}, {0xD7, 1},  // RST4 .. RST7
      {0xD8, 3}, {0xD9, 3}, {0xDA, 3}, {0xE0, 3}, {0xFE, 3},
  };
  for (const row& r : rows)
    EXPECT_EQ(restart_recovery_action(r.code, 3), r.action) << r.code;
  // The distance wraps modulo 8.
  EXPECT_EQ(restart_recovery_action(0xD0, 7), 3);
  // RST1 with RST7 due is (1 - 7) mod 8 = 2 ahead, so it is pushed back. On the next line RST6
  // with RST0 due is 6 ahead and is skipped.
  EXPECT_EQ(restart_recovery_action(0xD1, 7), 3);
  EXPECT_EQ(restart_recovery_action(0xD6, 0), 2);
}

TEST(MarkerReader, RecoverySkipsThenPushesBack) {
  // RST1 found instead of RST3: discarded; the search skips one byte and
  // finds RST4, which is pushed back for the Huffman decoder.
  byte_file in("\x42\xFF\xD4\x99"s);
  message_capture capture;
  test_records r(in.get());
  // Shows the "recovery action" lines, which do not appear at the default level in
  // RecoveryAcceptsAFarMarker.
  r.sys.verbosity = 4;
  select_jpeg_reader(r.st);
  r.st.expected_restart = 3;
  // RST1 is 6 ahead of RST3, giving action 2. The search passes over 0x42 and finds RST4, which is
  // 1 ahead, giving action 3 and ending the loop.
  r.methods.resync_after_bad_restart(r.st, 0xD1);
  EXPECT_EQ(capture.text(),
            "Corrupt JPEG data: found 0xd1 marker instead of RST3\n"
            "At marker 0xd1, recovery action 2\n"
            "Corrupt JPEG data: 1 extraneous bytes before marker 0xd4\n"
            "At marker 0xd4, recovery action 3\n");
  // Both bytes of the marker come back in file order, followed by the unread 0x99, so the next
  // reader meets RST4 as if it had never been fetched.
  EXPECT_EQ(fetch_byte(r.st), 0xFF);
  EXPECT_EQ(fetch_byte(r.st), 0xD4);
  EXPECT_EQ(fetch_byte(r.st), 0x99);
}

TEST(MarkerReader, RecoveryAcceptsAFarMarker) {
  byte_file in("\x77"s);
  message_capture capture;
  test_records r(in.get());
  select_jpeg_reader(r.st);
  r.st.expected_restart = 3;
  // RST7 is 4 ahead of RST3, too far to tell which side is wrong, so action 1 applies and decoding
  // goes on from the current position.
  r.methods.resync_after_bad_restart(r.st, 0xD7);
  EXPECT_EQ(capture.text(),
            "Corrupt JPEG data: found 0xd7 marker instead of RST3\n");
  EXPECT_EQ(fetch_byte(r.st), 0x77);  // nothing pushed back or skipped
}

}  // namespace
