#include "frontend/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/options.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/run_program.h"

namespace {

TEST(FileNames, SearchPattern) {
  struct row {
    const char* argument;
    const char* pattern;
  } rows[] = {
      {"photo", "photo.JPG"},
      {"dir.x/photo", "dir.x/photo.JPG"},  // the "." is in the directory part
      {"a.b.jpg", "a.b.jpg"},
      {"*", "*.JPG"},
      {"*.jpg", "*.jpg"},
      {"d:photo", "d:photo.JPG"},
      {"d\\x.y\\photo", "d\\x.y\\photo.JPG"},
      {".x", ".x"},
      {"", ".JPG"},
  };
  for (const row& r : rows)
    EXPECT_EQ(search_pattern(r.argument), r.pattern) << r.argument;
}

TEST(FileNames, OutputName) {
  constexpr file_format gif = file_format::gif, ppm = file_format::ppm,
                        rle = file_format::rle, tga = file_format::targa;
  struct row {
    const char* input;
    file_format format;
    const char* output;
  } rows[] = {
      {"photo.JPG", gif, "photo.GIF"},
      {"photo.jpg", ppm, "photo.PPM"},
      {"photo.jpg", rle, "photo.RLE"},
      {"photo.jpg", tga, "photo.TGA"},
      {"a.b.jpg", gif, "a.b.GIF"},  // only the last extension is replaced
      {"noext", ppm, "noext.PPM"},
      {"dir.x/photo", gif, "dir.x/photo.GIF"},
      {"dir.x/a.b", gif, "dir.x/a.GIF"},
      {"d:x.y", tga, "d:x.TGA"},
      {"x.y:z", tga, "x.y:z.TGA"},
      {"x.y\\z", tga, "x.y\\z.TGA"},
      {"trailing.", gif, "trailing.GIF"},
  };
  for (const row& r : rows)
    EXPECT_EQ(output_name(r.input, r.format), r.output) << r.input;
}

TEST(Wildcards, Match) {
  struct row {
    const char* pattern;
    const char* name;
    bool match;
  } rows[] = {
      {"photo.JPG", "photo.jpg", true},  // letter case ignored
      {"PHOTO.jpg", "photo.JPG", true},
      {"*.JPG", "a.b.jpg", true},
      {"*.JPG", "a.jpeg", false},
      {"p?oto.jpg", "photo.jpg", true},
      {"p?oto.jpg", "poto.jpg", false},  // "?" is exactly one character
      {"*", "anything", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcbc", true},
      {"a*b", "aXbYc", false},
      {"*x", "xx", true},
      {"**.jpg", ".jpg", true},
      {"a**", "a", true},  // several stars at the end match nothing
      {"a**", "ab", true},
      {"a**b", "ab", true},
      {"a**", "b", false},
      {"*.*", "noext", false},
      {"photo.jpg", "photo.jpg2", false},
      {"photo.jpg", "xphoto.jpg", false},
  };
  for (const row& r : rows)
    EXPECT_EQ(wildcard_match(r.pattern, r.name), r.match)
        << r.pattern << " vs " << r.name;
}

TEST(Wildcards, DirectorySearch) {
  scratch_dir dir;
  for (const char* name :
       {"b.jpg", "A.JPG", "a.jpg", "B2.Jpg", ".hidden.jpg", "c.txt", "photo"})
    dir.write(name, "x");
  dir.make_dir("dir.jpg");
  dir.make_dir("sub");
  dir.write("sub/inner.jpg", "x");
  std::string p = dir.path() + "/";
  // Regular files only, no hidden names, in byte order.
  EXPECT_EQ(matching_files(p + "*.JPG"),
            (std::vector<std::string>{p + "A.JPG", p + "B2.Jpg", p + "a.jpg",
                                      p + "b.jpg"}));
  EXPECT_EQ(matching_files(p + "?.jpg"),
            (std::vector<std::string>{p + "A.JPG", p + "a.jpg", p + "b.jpg"}));
  EXPECT_EQ(matching_files(p + "photo"), std::vector<std::string>{p + "photo"});
  EXPECT_EQ(matching_files(p + "sub/*.jpg"),
            std::vector<std::string>{p + "sub/inner.jpg"});
  EXPECT_TRUE(matching_files(p + "none/*.jpg").empty());
  EXPECT_TRUE(matching_files(p + "*.gif").empty());
}

TEST(Progress, Display) {
  struct row {
    std::int32_t pass_count, passes_done, done, total;
    const char* text;
  } rows[] = {
      {0, 0, 1, 3, "\r  33% "},          {1, 0, 3, 3, "\r 100% "},
      {2, 0, 0, 7, "\rPass 1/2:   0% "}, {2, 1, 50, 100, "\rPass 2/2:  50% "},
      {1, 0, 65535, 65536, "\r  99% "},  // truncating division
  };
  for (const row& r : rows) {
    decoder_state st{};
    st.pass_count = r.pass_count;
    st.passes_done = r.passes_done;
    testing::internal::CaptureStderr();
    show_progress(st, r.done, r.total);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.text);
    // A message after a frame starts on a new line: the line is ended
    // once, and only while a frame is showing.
    testing::internal::CaptureStderr();
    end_progress_line();
    end_progress_line();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n");
  }
}

TEST(Overwrite, Question) {
  constexpr overwrite_answer yes = overwrite_answer::yes,
                             no = overwrite_answer::no,
                             none = overwrite_answer::none;
  struct row {
    const char* answers;  // null: no answer stream
    overwrite_answer result;
    int questions;
    const char* tail;  // printed after the last question
  } rows[] = {
      {"x\ny\n", yes, 2, ""},  // an answer that is neither: asked again
      {"y\n", yes, 1, ""},
      {"Yes please\n", yes, 1, ""},
      {"n\n", no, 1, ""},
      {"N", no, 1, ""},
      {"\nxyz\nn\n", no, 3, ""},  // an empty line and a whole line per answer
      {"xn\n", none, 2, "\nunpix: no answer, OUT not overwritten\n"},
      {"", none, 1, "\nunpix: no answer, OUT not overwritten\n"},
      {nullptr, none, 1, "\nunpix: no answer, OUT not overwritten\n"},
  };
  scratch_dir dir;
  std::string name = dir.file("out.GIF");
  dir.write("out.GIF", "old");
  std::string question = name + " already exists, overwrite it? [y/n] ";
  for (const row& r : rows) {
    std::FILE* in = nullptr;
    if (r.answers) {
      in = std::tmpfile();
      std::fputs(r.answers, in);
      std::rewind(in);
    }
    const char* label = r.answers ? r.answers : "(none)";
    std::FILE* messages = std::tmpfile();
    EXPECT_EQ(confirm_overwrite(name, in, messages), r.result) << label;
    std::string said(4096, '\0');
    std::rewind(messages);
    said.resize(std::fread(said.data(), 1, said.size(), messages));
    if (in) std::fclose(in);
    std::fclose(messages);
    std::string expected;
    for (int i = 0; i < r.questions; i++) expected += question;
    std::string tail = r.tail;
    if (std::size_t at = tail.find("OUT"); at != std::string::npos)
      tail.replace(at, 3, name);
    EXPECT_EQ(said, expected + tail) << label;
  }
  // Nothing to overwrite: no question at all.
  std::FILE* messages = std::tmpfile();
  EXPECT_EQ(confirm_overwrite(dir.file("new.GIF"), stdin, messages),
            overwrite_answer::yes);
  EXPECT_EQ(std::ftell(messages), 0);
  std::fclose(messages);
}

TEST(ProcessFile, MissingInput) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(process_file("no-such-input.jpg"), file_outcome::no_output);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "unpix: can't open no-such-input.jpg\n");
}

// Whole-program runs. The inputs are not JPEG files, so each decode ends
// in a fatal error: the per-file sequence up to that point is what is
// checked, whatever the error text.
const std::string junk_text = "not a JPEG file";

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(Program, PerFileSequence) {
  struct row {
    std::vector<std::string> args;
    const char* output;
  } rows[] = {
      {{"photo"}, "photo.GIF"},  // ".JPG" appended, letter case ignored
      {{"photo.jpg"}, "photo.GIF"},
      {{"-P", "photo.JPG"}, "photo.PPM"},
      {{"-T", "*"}, "photo.TGA"},
      {{"-R", "p?oto.*"}, "photo.RLE"},
      {{"-G", "--", "photo"}, "photo.GIF"},
  };
  for (const row& r : rows) {
    scratch_dir dir;
    dir.write("photo.JpG", junk_text);
    program_result run = run_unpix(dir, r.args);
    std::string label = r.args.back();
    EXPECT_EQ(run.status, 1) << label;
    EXPECT_TRUE(starts_with(
        run.err, "Decompressing photo.JpG => " + std::string(r.output) + "\n"))
        << run.err;
    // The rejected input leaves no output and no temporary file.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"photo.JpG"}) << label;
    EXPECT_EQ(dir.read("photo.JpG"), junk_text);
  }
}

// -R: the headers are read, then the missing writer ends the run; no file
// is left under the output name.
TEST(Program, RunLengthFormatIsUnsupported) {
  scratch_dir dir;
  fixture::bytes jpeg = fixture::write_jpeg(fixture::jpeg_spec{});
  dir.write("photo.jpg", std::string(jpeg.begin(), jpeg.end()));
  program_result run = run_unpix(dir, {"-R", "photo"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Decompressing photo.jpg => photo.RLE\n"
            "Unsupported output file format\n");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"photo.jpg"});
}

// Standard error on a pseudo-terminal.
run_options on_terminal() {
  run_options o;
  o.terminal = true;
  return o;
}

// A 64x48 4:2:0 colour image: three MCU rows of 16 rows each.
std::string fixture_jpeg() {
  fixture::bytes jpeg = fixture::write_jpeg(fixture::jpeg_spec{});
  return std::string(jpeg.begin(), jpeg.end());
}

// The PPM that an in-process decode makes of jpeg.
fixture::decoded ppm_of(const std::string& jpeg) {
  option_settings ppm;
  ppm.output_format = file_format::ppm;
  return fixture::decode_in_memory(fixture::bytes(jpeg.begin(), jpeg.end()),
                                   ppm);
}

// The progress display at trace level 0 on a terminal (one report per row
// group, then erased); none when standard error is not a terminal or with
// -d.
TEST(Program, ProgressDisplay) {
  const std::string erase = "\r                \r";
  struct row {
    std::vector<std::string> args;
    const char* output;
    std::string frames;  // after the "Decompressing" line
  } rows[] = {
      {{"-P", "photo"}, "photo.PPM", "\r   0% \r  33% \r  66% " + erase},
      // Two-pass quantization for GIF: a prescan and a final pass.
      {{"photo"},
       "photo.GIF",
       "\rPass 1/2:   0% \rPass 1/2:  33% \rPass 1/2:  66% "
       "\rPass 2/2:   0% \rPass 2/2:  33% \rPass 2/2:  66% " +
           erase},
  };
  for (const row& r : rows) {
    const std::string line =
        "Decompressing photo.jpg => " + std::string(r.output) + "\n";
    scratch_dir terminal, log;
    terminal.write("photo.jpg", fixture_jpeg());
    log.write("photo.jpg", fixture_jpeg());
    program_result run = run_unpix_as_user(terminal, r.args, on_terminal());
    EXPECT_EQ(run.status, 0) << r.output;
    EXPECT_EQ(run.err, line + r.frames) << r.output;
    run = run_unpix(log, r.args);
    EXPECT_EQ(run.status, 0) << r.output;
    EXPECT_EQ(run.err, line) << r.output;  // not a terminal: no frames
    EXPECT_EQ(log.read(r.output), terminal.read(r.output)) << r.output;
  }
  scratch_dir dir;
  dir.write("photo.jpg", fixture_jpeg());
  program_result run = run_unpix_as_user(dir, {"-d", "photo"}, on_terminal());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
  EXPECT_NE(run.err.find("Decompressing photo.jpg => photo.GIF\n"),
            std::string::npos);
}

// A warning while a frame is on screen starts on a line of its own; the
// frames then go on below it.
TEST(Program, WarningDuringProgressStartsOnANewLine) {
  fixture::bytes jpeg = fixture::write_jpeg(fixture::jpeg_spec{});
  // Cut inside the entropy-coded data of the second MCU row.
  std::size_t sos = fixture::find_marker(jpeg, 0xDA);
  jpeg.resize(sos + (jpeg.size() - sos) / 2);
  scratch_dir dir;
  dir.write("photo.jpg", std::string(jpeg.begin(), jpeg.end()));
  program_result run = run_unpix_as_user(dir, {"-P", "photo"}, on_terminal());
  EXPECT_EQ(run.status, 0) << run.err;
  std::size_t warning = run.err.find("Premature EOF in JPEG file\n");
  ASSERT_NE(warning, std::string::npos) << run.err;
  EXPECT_EQ(run.err.substr(0, warning),
            "Decompressing photo.jpg => photo.PPM\n\r   0% \r  33% \n")
      << run.err;
  EXPECT_TRUE(starts_with(run.err.substr(warning + 27), "\r  66% ")) << run.err;
}

// Every matching file is decoded in byte order, each with its own line.
TEST(Program, SeveralFiles) {
  scratch_dir dir;
  for (const char* name : {"b.jpg", "A.JPG", "c.Jpg"})
    dir.write(name, fixture_jpeg());
  program_result run = run_unpix(dir, {"-d", "-P", "*", "b.jpg"}, "n\n");
  EXPECT_EQ(run.status, 0);
  std::size_t a = run.err.find("Decompressing A.JPG => A.PPM\n");
  std::size_t b = run.err.find("Decompressing b.jpg => b.PPM\n");
  std::size_t c = run.err.find("Decompressing c.Jpg => c.PPM\n");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos &&
              c != std::string::npos && a < b && b < c)
      << run.err;
  // The second argument finds b.PPM present and is answered "n".
  EXPECT_NE(run.err.find("b.PPM already exists, overwrite it? [y/n] "),
            std::string::npos);
  for (const char* out : {"A.PPM", "b.PPM", "c.PPM"})
    EXPECT_TRUE(fixture::parse_pnm(dir.read(out)).has_value()) << out;
}

TEST(Program, FatalErrorStopsLaterFiles) {
  scratch_dir dir;
  for (const char* name : {"c.jpg", "a.jpg", "B.JPG"})
    dir.write(name, junk_text);
  program_result run = run_unpix(dir, {"*", "c"});
  EXPECT_EQ(run.status, 1);
  // Byte order: "B.JPG" comes first and is the only one started.
  EXPECT_TRUE(starts_with(run.err, "Decompressing B.JPG => B.GIF\n"))
      << run.err;
  EXPECT_EQ(run.err.find("a.jpg"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("c.jpg"), std::string::npos) << run.err;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"B.JPG", "a.jpg", "c.jpg"}));
}

// The status after all arguments: 1 when any argument gave no output, one
// row per cause, 0 when every file was converted or declined. Each row's
// first argument is the cause; the later good.jpg is decoded all the same.
TEST(Program, StatusTellsWhetherEveryArgumentGaveAnOutput) {
  struct row {
    std::string argument;
    const char* answers;
    int status;
    std::string messages;  // before good.jpg's "Decompressing" line
  } rows[] = {
      {"good.jpg", "", 0, "Decompressing good.jpg => good.PPM\n"},
      {"old.jpg", "n\n", 0, "old.PPM already exists, overwrite it? [y/n] "},
      {"none", "", 1, "No files matching none.JPG\n"},
      {"*.hidden", "", 1, "No files matching *.hidden\n"},
      // A directory named exactly: no file, whatever stat() finds there.
      {"sub.jpg", "", 1, "No files matching sub.jpg\n"},
      {"old.jpg", "", 1,
       "old.PPM already exists, overwrite it? [y/n] "
       "\nunpix: no answer, old.PPM not overwritten\n"},
      // A directory, or a link to one, at the output name: no question.
      {"dir.jpg", "y\n", 1, "unpix: can't create dir.PPM\n"},
      {"link.jpg", "y\n", 1, "unpix: can't create link.PPM\n"},
      {"same.PPM", "", 1, "unpix: same.PPM is the input file itself, skipped\n"},
      {"locked.jpg", "", 1, "unpix: can't open locked.jpg\n"},
  };
  for (const row& r : rows) {
    if (r.argument == "locked.jpg" && geteuid() == 0) continue;
    SCOPED_TRACE(r.argument + " answered \"" + r.answers + "\"");
    scratch_dir dir;
    for (const char* name :
         {"good.jpg", "old.jpg", "dir.jpg", "link.jpg", "same.PPM"})
      dir.write(name, fixture_jpeg());
    dir.write("old.PPM", "old");
    dir.write(".hidden.jpg", fixture_jpeg());
    dir.make_dir("sub.jpg");
    dir.make_dir("dir.PPM");
    ASSERT_EQ(symlink("sub.jpg", dir.file("link.PPM").c_str()), 0);
    dir.write("locked.jpg", fixture_jpeg());
    chmod(dir.file("locked.jpg").c_str(), 0);
    std::vector<std::string> before = dir.names();
    std::vector<std::string> args = {"-P", r.argument, "good.jpg"};
    if (r.argument == "good.jpg") args.pop_back();
    program_result run = run_unpix(dir, args, r.answers);
    EXPECT_EQ(run.status, r.status);
    const std::string good = "Decompressing good.jpg => good.PPM\n";
    EXPECT_EQ(run.err, r.argument == "good.jpg" ? good : r.messages + good);
    EXPECT_TRUE(fixture::parse_pnm(dir.read("good.PPM")).has_value());
    // Nothing but good.PPM was written.
    before.push_back("good.PPM");
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    EXPECT_EQ(dir.names(), before);
    EXPECT_EQ(dir.read("old.PPM"), "old");
  }
}

TEST(Program, OverwriteQuestion) {
  struct row {
    const char* answers;
    int status;
    int questions;
    bool decoded;         // answered yes: the (rejected) input was decoded
    const char* message;  // after the questions, when not decoded
  } rows[] = {
      {"x\ny\n", 1, 2, true, ""},
      {"n\n", 0, 1, false, ""},
      {"", 1, 1, false, "\nunpix: no answer, photo.GIF not overwritten\n"},
  };
  const std::string question = "photo.GIF already exists, overwrite it? [y/n] ";
  for (const row& r : rows) {
    scratch_dir dir;
    dir.write("photo.jpg", junk_text);
    dir.write("photo.GIF", "old");
    program_result run = run_unpix(dir, {"photo"}, r.answers);
    EXPECT_EQ(run.status, r.status) << r.answers;
    std::string questions;
    for (int i = 0; i < r.questions; i++) questions += question;
    if (r.decoded) {
      EXPECT_TRUE(starts_with(
          run.err, questions + "Decompressing photo.jpg => photo.GIF\n"))
          << run.err;
    } else {
      EXPECT_EQ(run.err, questions + r.message);
    }
    // The input fails, so the old file stays either way.
    EXPECT_EQ(dir.read("photo.GIF"), "old");
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"photo.GIF", "photo.jpg"}));
  }
}

// An output name that is the input itself (by another spelling, or a hard
// link) is never written, with -f too.
TEST(Program, OutputThatIsTheInputIsSkipped) {
  struct row {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{"-G", "photo.gif"}, "unpix: photo.GIF is the input file itself, skipped\n"},
      {{"-f", "-G", "photo.gif"},
       "unpix: photo.GIF is the input file itself, skipped\n"},
      {{"-T", "linked.jpg"},
       "unpix: linked.TGA is the input file itself, skipped\n"},
      {{"-fT", "linked.jpg"},
       "unpix: linked.TGA is the input file itself, skipped\n"},
  };
  for (const row& r : rows) {
    scratch_dir dir;
    dir.write("photo.GIF", fixture_jpeg());  // a JPEG with the output's name
    dir.write("linked.jpg", fixture_jpeg());
    ASSERT_EQ(
        link(dir.file("linked.jpg").c_str(), dir.file("linked.TGA").c_str()),
        0);
    program_result run = run_unpix(dir, r.args, "y\n");
    EXPECT_EQ(run.status, 1) << r.args[0];
    EXPECT_EQ(run.err, r.message) << r.args[0];
    EXPECT_EQ(dir.read("photo.GIF"), fixture_jpeg());
    EXPECT_EQ(dir.read("linked.jpg"), fixture_jpeg());
  }
}

// -f replaces an existing output without a question; the standard input
// (here an answer "n") is not read.
TEST(Program, ForceReplacesWithoutAsking) {
  scratch_dir reference, dir;
  reference.write("photo.jpg", fixture_jpeg());
  ASSERT_EQ(run_unpix(reference, {"-P", "photo"}).status, 0);
  dir.write("photo.jpg", fixture_jpeg());
  dir.write("photo.PPM", "old");
  program_result run = run_unpix(dir, {"-f", "-P", "photo"}, "n\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Decompressing photo.jpg => photo.PPM\n");
  EXPECT_EQ(dir.read("photo.PPM"), reference.read("photo.PPM"));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"photo.PPM", "photo.jpg"}));
}

TEST(Program, LongNames) {
  // 147 characters without extension, and names far beyond 152 bytes, up
  // to the longest a directory entry takes (the temporary name is cut).
  for (std::size_t length : {147u, 151u, 240u, 251u}) {
    scratch_dir dir;
    std::string stem(length, 'n');
    dir.write(stem + ".JPG", junk_text);
    program_result run = run_unpix(dir, {stem});
    EXPECT_EQ(run.status, 1) << length;
    EXPECT_TRUE(starts_with(
        run.err, "Decompressing " + stem + ".JPG => " + stem + ".GIF\n"))
        << length;
    EXPECT_EQ(dir.names(), std::vector<std::string>{stem + ".JPG"}) << length;
    dir.write(stem + ".JPG", fixture_jpeg());
    run = run_unpix(dir, {stem});
    EXPECT_EQ(run.status, 0) << length << run.err;
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{stem + ".GIF", stem + ".JPG"}))
        << length;
  }
}

// ---- Output files, standard streams and names, run as a user would ------

// A grey image of DC-only blocks, 4096x4096 unless said: small to store,
// 16 MB as a PGM, long enough to decode that a signal arrives while it is
// being written.
std::string large_jpeg(int side = 4096) {
  fixture::jpeg_spec layout;
  layout.width = layout.height = side;
  layout.components = {{1, 1, 1, 0, 0, 0}};
  const std::size_t blocks = static_cast<std::size_t>(side / 8);
  std::vector<int> dc(blocks * blocks);
  for (std::size_t i = 0; i < dc.size(); i++)
    dc[i] = static_cast<int>((i % blocks + i / blocks) % 32) - 16;
  layout.dc_values = {dc};
  fixture::bytes jpeg = fixture::write_jpeg(layout);
  return std::string(jpeg.begin(), jpeg.end());
}

// True when the directory holds a file whose name begins with "." (the
// temporary output).
bool temporary_file_present(const std::string& directory) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec))
    if (entry.path().filename().string()[0] == '.') return true;
  return false;
}

TEST(FileNames, TemporaryName) {
  struct row {
    const char* output;
    long process;
    unsigned attempt;
    const char* temporary;
  } rows[] = {
      {"photo.GIF", 12, 0, ".photo.GIF.12-0"},
      {"dir/x.y/photo.PPM", 4711, 3, "dir/x.y/.photo.PPM.4711-3"},
      {"/abs/p.TGA", 1, 10, "/abs/.p.TGA.1-10"},
      // ":" and backslash are not directories here: the name stays whole.
      {"d:x.TGA", 5, 0, ".d:x.TGA.5-0"},
  };
  for (const row& r : rows)
    EXPECT_EQ(temporary_name(r.output, r.process, r.attempt), r.temporary);
  // A long name is cut so that the entry stays within 255 bytes.
  std::string stem(251, 'n');
  std::string t = temporary_name("d/" + stem + ".GIF", 123456, 7);
  EXPECT_EQ(t.size(), 2 + 255u);
  EXPECT_EQ(t.substr(0, 3), "d/.");
  EXPECT_EQ(t.substr(t.size() - 9), ".123456-7");
}

// Closed standard input: the input file must not become descriptor 0, or
// the overwrite question would read its answer from the JPEG (here a
// comment line "y").
TEST(UserRun, ClosedStandardInputGivesNoAnswer) {
  fixture::jpeg_spec layout;
  layout.extra_segments = {{0xFE, {'\n', 'y', '\n', 'y', '\n'}}};
  fixture::bytes jpeg = fixture::write_jpeg(layout);
  scratch_dir dir;
  dir.write("photo.jpg", std::string(jpeg.begin(), jpeg.end()));
  dir.write("photo.GIF", "old");
  run_options o;
  o.closed = {0};
  program_result run = run_unpix_as_user(dir, {"photo"}, o);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "photo.GIF already exists, overwrite it? [y/n] "
            "\nunpix: no answer, photo.GIF not overwritten\n");
  EXPECT_EQ(dir.read("photo.GIF"), "old");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"photo.GIF", "photo.jpg"}));
}

// Closed standard output or error: the output file must not become
// descriptor 1 or 2, or messages would be written into the image.
TEST(UserRun, ClosedStandardStreamsKeepMessagesOutOfTheImage) {
  for (const char* format : {"-P", "-G"}) {
    scratch_dir normal;
    normal.write("photo.jpg", fixture_jpeg());
    program_result reference = run_unpix(normal, {format, "photo"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string output = format[1] == 'P' ? "photo.PPM" : "photo.GIF";
    const std::string expected = normal.read(output);
    ASSERT_FALSE(expected.empty());
    const std::vector<int> closed_sets[] = {
        {1, 2}, {0, 2}, {2}, {1}, {0, 1, 2}};
    for (const std::vector<int>& closed : closed_sets) {
      scratch_dir dir;
      dir.write("photo.jpg", fixture_jpeg());
      run_options o;
      o.closed = closed;
      program_result run = run_unpix_as_user(dir, {format, "photo"}, o);
      std::string label = format + std::string(" closed ") +
                          std::to_string(closed.size()) + " from " +
                          std::to_string(closed[0]);
      EXPECT_EQ(run.status, 0) << label;
      EXPECT_EQ(dir.read(output), expected) << label;
      EXPECT_EQ(dir.names(), (std::vector<std::string>{output, "photo.jpg"}))
          << label;
    }
  }
}

// A rejected input, a write beyond the file-size limit (for each writer)
// and each stop signal during a large decode: status 1, no file under the
// output name, no temporary file, an existing output exactly as it was, and
// a progress line on screen ended.
TEST(UserRun, FailuresLeaveNoOutputAndKeepTheOldOne) {
  const std::string small = fixture_jpeg();
  const std::string large = large_jpeg();
  constexpr long long size_limit = 1024;  // below every writer's output
  for (file_format f : {file_format::gif, file_format::ppm, file_format::targa}) {
    option_settings s;
    s.output_format = f;
    ASSERT_GT(
        fixture::decode_in_memory(fixture::bytes(small.begin(), small.end()), s)
            .output.size(),
        std::size_t{size_limit});
  }
  struct row {
    const char* label;
    const char* format;
    const std::string* input;
    long long file_size_limit;
    int signal_number;
  } rows[] = {
      {"rejected input", "-P", &junk_text, -1, 0},
      {"file size limit", "-G", &small, size_limit, 0},
      {"file size limit", "-P", &small, size_limit, 0},
      {"file size limit", "-T", &small, size_limit, 0},
      {"SIGHUP", "-P", &large, -1, SIGHUP},
      {"SIGQUIT", "-P", &large, -1, SIGQUIT},
      {"SIGPIPE", "-P", &large, -1, SIGPIPE},
      {"SIGINT", "-P", &large, -1, SIGINT},
      {"SIGTERM", "-P", &large, -1, SIGTERM},
  };
  for (const row& r : rows) {
    const std::string output = output_name("photo.jpg", format_for_letter(r.format[1])->format);
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(r.label) + " " + r.format +
                   (existing ? ", existing" : ""));
      scratch_dir dir;
      const std::string old = "old image bytes";
      run_options o;
      o.input = "y\n";
      o.file_size_limit = r.file_size_limit;
      o.terminal = r.signal_number != 0;  // the frame's line is ended
      if (r.signal_number != 0) {
        // While the image is being decoded: a frame is showing.
        o.signal_number = r.signal_number;
        std::string path = dir.path();
        o.signal_when = [path](const std::string& terminal) {
          return terminal.find("% ") != std::string::npos &&
                 temporary_file_present(path);
        };
      }
      program_result run;
      // On a loaded machine the program may finish before the signal is
      // sent; that run shows nothing, so it is repeated.
      for (int attempt = 0; attempt < 5; attempt++) {
        dir.write("photo.jpg", *r.input);
        if (existing) dir.write(output, old);
        if (!existing && dir.exists(output))
          std::filesystem::remove(dir.file(output));
        run = run_unpix_as_user(dir, {r.format, "photo"}, o);
        if (r.signal_number == 0 || run.signal_sent) break;
      }
      EXPECT_EQ(run.status, 1) << run.err;
      if (existing) {
        EXPECT_EQ(dir.read(output), old);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{output, "photo.jpg"}));
      } else {
        EXPECT_EQ(dir.names(), std::vector<std::string>{"photo.jpg"});
      }
      const std::string question =
          existing ? output + " already exists, overwrite it? [y/n] " : "";
      if (r.file_size_limit >= 0) {
        EXPECT_EQ(run.err, question + "Decompressing photo.jpg => " + output +
                               "\nOutput file write error\n");
      }
      if (r.signal_number != 0) {
        EXPECT_TRUE(run.signal_sent);
        EXPECT_NE(run.err.find("% "), std::string::npos) << run.err;
        EXPECT_EQ(run.err.back(), '\n') << run.err;
      }
    }
  }
}

// A stop signal that was ignored when unpix started (trap '' INT before
// exec, a background job of a script) stays ignored: the decode goes on to
// the complete image. (Every stop signal's disposition is checked in
// process by the command-line tests.)
TEST(UserRun, SignalIgnoredAtStartStaysIgnored) {
  const std::string large = large_jpeg(2048);  // decoded to the end
  scratch_dir dir;
  run_options o;
  o.terminal = true;
  o.ignored_signals = {SIGINT};
  o.signal_number = SIGINT;
  std::string path = dir.path();
  o.signal_when = [path](const std::string& terminal) {
    return terminal.find("% ") != std::string::npos &&
           temporary_file_present(path);
  };
  program_result run;
  // Repeated when the program finished before the signal could be sent.
  for (int attempt = 0; attempt < 5 && !run.signal_sent; attempt++) {
    dir.write("photo.jpg", large);
    run = run_unpix_as_user(dir, {"-f", "-P", "photo"}, o);
  }
  EXPECT_TRUE(run.signal_sent);
  EXPECT_EQ(run.status, 0) << run.err;
  // "P5\n2048 2048\n255\n" and 2048 x 2048 grey samples.
  EXPECT_EQ(dir.read("photo.PPM").size(), 17 + 2048u * 2048u);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"photo.PPM", "photo.jpg"}));
}

// A successful run writes the bytes of an in-process decode, with the
// permissions of a new file (0666 less the umask), over an existing file
// too; a symbolic link under the output name is replaced, its target kept.
TEST(UserRun, SuccessGivesTheImageWithNewFilePermissions) {
  const std::string jpeg = fixture_jpeg();
  fixture::decoded expected = ppm_of(jpeg);
  ASSERT_EQ(expected.status, 0);
  struct row {
    int umask;
    const char* existing;  // "": none, "file", "link"
    mode_t mode;
  } rows[] = {
      {022, "", 0644},     {027, "", 0640},     {0, "", 0666},
      {077, "file", 0600}, {022, "file", 0644}, {022, "link", 0644},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.umask) + " " + r.existing);
    scratch_dir dir;
    dir.write("photo.jpg", jpeg);
    std::vector<std::string> names = {"photo.PPM", "photo.jpg"};
    if (std::string(r.existing) == "file") {
      dir.write("photo.PPM", "old");
      chmod(dir.file("photo.PPM").c_str(), 0606);
    }
    if (std::string(r.existing) == "link") {
      dir.write("target", "kept");
      ASSERT_EQ(symlink("target", dir.file("photo.PPM").c_str()), 0);
      names.push_back("target");
    }
    run_options o;
    o.input = "y\n";
    o.umask = r.umask;
    program_result run = run_unpix_as_user(dir, {"-P", "photo"}, o);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dir.read("photo.PPM"), expected.output);
    struct stat info;
    ASSERT_EQ(lstat(dir.file("photo.PPM").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, r.mode);
    EXPECT_EQ(dir.names(), names);
    if (names.size() == 3) {
      EXPECT_EQ(dir.read("target"), "kept");
    }
  }
}

// A FIFO or a device at the output name receives the image in place: it is
// still there afterwards (renaming the image over it would turn /dev/null
// into a regular file), and no temporary file is left.
TEST(UserRun, SpecialOutputFileIsWrittenNotReplaced) {
  const std::string jpeg = fixture_jpeg();
  fixture::decoded expected = ppm_of(jpeg);
  ASSERT_EQ(expected.status, 0);
  {
    scratch_dir dir;
    dir.write("photo.jpg", jpeg);
    const std::string fifo = dir.file("photo.PPM");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is open before the program runs, and the pipe holds
    // the whole image, so the program never waits for this reader.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_LT(expected.output.size(), 65536u);
    program_result run = run_unpix(dir, {"-f", "-P", "photo"});
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(got));
    close(reader);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(received == expected.output)
        << received.size() << " bytes received";
    struct stat info;
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"photo.PPM", "photo.jpg"}));
  }
  // The null device, copied into the directory where the system allows it.
  scratch_dir dir;
  dir.write("photo.jpg", jpeg);
  const std::string null_copy = dir.file("null");
  if (mknod(null_copy.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "no device node can be made here";
  for (const char* format : {"-P", "-G", "-T"}) {
    program_result run = run_unpix(dir, {"-f", format, "-o", "null", "photo"});
    EXPECT_EQ(run.status, 0) << format << run.err;
    struct stat info;
    ASSERT_EQ(lstat(null_copy.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << format;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"null", "photo.jpg"}));
  }
}

// Where the output cannot be replaced, nothing is decoded: "can't create"
// and the next file, as when the output was created under its own name.
TEST(UserRun, AnOutputThatCannotBeWrittenIsNotDecoded) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  struct row {
    const char* label;
    bool locked_directory;  // no temporary file can be created
    bool locked_file;       // the existing output is not writable
  } rows[] = {{"directory", true, false}, {"file", false, true}};
  for (const row& r : rows) {
    scratch_dir dir;
    dir.make_dir("d");
    dir.write("d/photo.jpg", fixture_jpeg());
    dir.write("d/photo.PPM", "old");
    if (r.locked_file) chmod(dir.file("d/photo.PPM").c_str(), 0444);
    if (r.locked_directory) chmod(dir.file("d").c_str(), 0555);
    program_result run = run_unpix(dir, {"-P", "d/photo"}, "y\n");
    chmod(dir.file("d").c_str(), 0755);
    EXPECT_EQ(run.status, 1) << r.label;
    EXPECT_EQ(run.err,
              "d/photo.PPM already exists, overwrite it? [y/n] "
              "unpix: can't create d/photo.PPM\n")
        << r.label;
    EXPECT_EQ(dir.read("d/photo.PPM"), "old") << r.label;
    EXPECT_EQ(dir.names("d"),
              (std::vector<std::string>{"photo.PPM", "photo.jpg"}))
        << r.label;
  }
}

// A name that exists as a regular file is exactly that file, whether or not
// it holds "*" or "?": photo.JPG beside photo.jpg is not decoded, what?.jpg
// is not read as a pattern, a name beginning with "." is found. Only
// otherwise is the name a pattern.
TEST(UserRun, AnExistingNameSelectsExactlyThatFile) {
  struct row {
    std::string argument;
    std::vector<std::string> decoded;  // the "Decompressing" lines' inputs
  } rows[] = {
      {"photo.jpg", {"photo.jpg"}},
      {"photo.JPG", {"photo.JPG"}},
      {"photo", {"photo.JPG"}},  // ".JPG" appended: that exact name
      {".hidden.jpg", {".hidden.jpg"}},
      {"sub/.hidden.jpg", {"sub/.hidden.jpg"}},
      {"what?.jpg", {"what?.jpg"}},
      // No such name: the search, letter case ignored, in byte order.
      {"PHOTO.jpg", {"photo.JPG", "photo.jpg"}},
      {"wha??.jpg", {"what?.jpg", "whatX.jpg"}},
      {"what?", {"what?.jpg", "whatX.jpg"}},  // what?.JPG is no name here
  };
  for (const row& r : rows) {
    scratch_dir dir;
    dir.make_dir("sub");
    for (const char* name :
         {"photo.jpg", "photo.JPG", ".hidden.jpg", "sub/.hidden.jpg",
          "what?.jpg", "whatX.jpg"})
      dir.write(name, fixture_jpeg());
    // Each output a name of its own, or replaced without a question.
    program_result run = run_unpix(dir, {"-f", "-P", r.argument});
    EXPECT_EQ(run.status, 0) << r.argument;
    std::string expected;
    for (const std::string& in : r.decoded)
      expected += "Decompressing " + in + " => " +
                  in.substr(0, in.rfind('.')) + ".PPM\n";
    EXPECT_EQ(run.err, expected) << r.argument;
  }
}

// Two overwrite questions answered from one input stream: the rest of an
// answer line is dropped, so "yn" answers yes and the next line yes again.
TEST(UserRun, EveryAnswerLineGivesOneAnswer) {
  scratch_dir dir;
  for (const char* name : {"a.jpg", "b.jpg"}) dir.write(name, fixture_jpeg());
  for (const char* name : {"a.PPM", "b.PPM"}) dir.write(name, "old");
  program_result run = run_unpix(dir, {"-P", "a.jpg", "b.jpg"}, "yn\ny\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "a.PPM already exists, overwrite it? [y/n] "
            "Decompressing a.jpg => a.PPM\n"
            "b.PPM already exists, overwrite it? [y/n] "
            "Decompressing b.jpg => b.PPM\n");
  EXPECT_NE(dir.read("a.PPM"), "old");
  EXPECT_EQ(dir.read("b.PPM"), dir.read("a.PPM"));
}

// One process per file, four at a time, all in one directory: every output
// is the image, and no temporary file is left.
TEST(UserRun, ParallelBatchGivesIdenticalOutputs) {
  const std::string sh = find_program("sh");
  if (sh.empty() || find_program("xargs").empty())
    GTEST_SKIP() << "sh or xargs is not installed";
  scratch_dir reference;
  reference.write("photo.jpg", fixture_jpeg());
  ASSERT_EQ(run_unpix(reference, {"photo"}).status, 0);
  const std::string expected = reference.read("photo.GIF");
  scratch_dir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 50; i++) {
    std::string stem = "copy" + std::to_string(100 + i);
    dir.write(stem + ".jpg", fixture_jpeg());
    names.push_back(stem + ".GIF");
    names.push_back(stem + ".jpg");
  }
  std::sort(names.begin(), names.end());
  program_result run = run_binary(
      sh, "sh", dir.path(),
      {"-c", "printf '%s\\0' *.jpg | xargs -0 -n 1 -P 4 \"$0\"", UNPIX_BINARY});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dir.names(), names);
  for (int i = 0; i < 50; i++) {
    std::string name = "copy" + std::to_string(100 + i) + ".GIF";
    EXPECT_EQ(dir.read(name), expected) << name;
  }
}

}  // namespace

// ---- Standard streams, output places, planted links ----------------------

namespace {

std::string replace_all(std::string text, const std::string& from,
                        const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;
       at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// A JPEG cut inside the entropy-coded data of its second MCU row.
std::string truncated_jpeg() {
  fixture::bytes jpeg = fixture::write_jpeg(fixture::jpeg_spec{});
  std::size_t sos = fixture::find_marker(jpeg, 0xDA);
  jpeg.resize(sos + (jpeg.size() - sos) / 2);
  return std::string(jpeg.begin(), jpeg.end());
}

}  // namespace

// "-" between two pipes gives the bytes and messages of the file route for
// every writer, a truncated input included (its warning, the completed
// image); a rejected input gives status 1 and its message.
TEST(UserRun, StandardStreamsThroughPipes) {
  const std::string sh = find_program("sh");
  if (sh.empty() || find_program("cat").empty())
    GTEST_SKIP() << "sh or cat is not installed";
  const std::string whole = fixture_jpeg(), cut = truncated_jpeg();
  for (const std::string* input : {&whole, &cut, &junk_text}) {
    for (const char* format : {"-P", "-T", "-G"}) {
      SCOPED_TRACE(std::string(format) + (input == &whole ? " whole"
                                          : input == &cut ? " truncated"
                                                          : " junk"));
      scratch_dir files, pipes;
      files.write("photo.jpg", *input);
      pipes.write("photo.jpg", *input);
      program_result by_file = run_unpix(files, {format, "photo.jpg"});
      const std::string output =
          output_name("photo.jpg", format_for_letter(format[1])->format);
      program_result by_pipe = run_binary(
          sh, "sh", pipes.path(),
          {"-c",
           "cat photo.jpg | { \"$0\" \"$1\" -; echo $? >status; } | cat >piped",
           UNPIX_BINARY, format});
      EXPECT_EQ(pipes.read("status"), std::to_string(by_file.status) + "\n");
      EXPECT_EQ(by_pipe.err,
                replace_all(by_file.err, "photo.jpg => " + output,
                            "standard input => standard output"));
      if (by_file.status == 0) {
        EXPECT_EQ(pipes.read("piped"), files.read(output));
      }
      EXPECT_EQ(pipes.names(),
                (std::vector<std::string>{"photo.jpg", "piped", "status"}));
    }
  }
  EXPECT_NE(run_unpix(scratch_dir{}, {"-"}, cut).err.find(
                "Premature EOF in JPEG file\n"),
            std::string::npos);
}

// A reader that goes away ends the run at once with status 1 (SIGPIPE),
// whether standard output or standard error is the broken pipe.
TEST(UserRun, BrokenPipeEndsTheRun) {
  const std::string sh = find_program("sh");
  if (sh.empty() || find_program("head").empty())
    GTEST_SKIP() << "sh or head is not installed";
  scratch_dir dir;
  dir.write("big.jpg", large_jpeg());
  for (const char* line :
       {"{ \"$0\" -P - <big.jpg; echo $? >status; } | head -c 1 >/dev/null",
        // The first "Decompressing" line is read; the next message breaks.
        "{ \"$0\" -P big.jpg missing 2>&1; echo $? >status; } | head -c 1"}) {
    SCOPED_TRACE(line);
    run_options o;
    program_result run = run_binary_as_user(sh, "sh", dir.path(),
                                            {"-c", line, UNPIX_BINARY}, o);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dir.read("status"), "1\n");
  }
}

// Standard output on a terminal: "-" is refused before anything is
// decoded.
TEST(UserRun, ImageToATerminalIsRefused) {
  scratch_dir dir;
  dir.write("photo.jpg", fixture_jpeg());
  run_options o;
  o.output_on_terminal = true;
  o.input = fixture_jpeg();
  program_result run = run_unpix_as_user(dir, {"-P", "photo.jpg", "-"}, o);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "unpix: - writes the image to standard output, which is a "
            "terminal; redirect it to a file or a pipe\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"photo.jpg"});
}

// While standard input carries an image, the overwrite question finds no
// answer there (and reads none of the image); -f needs no answer.
TEST(UserRun, ImageOnStandardInputAnswersNoQuestion) {
  const std::string jpeg = fixture_jpeg();
  const std::string image = ppm_of(jpeg).output;
  for (bool force : {false, true}) {
    scratch_dir dir;
    dir.write("photo.jpg", jpeg);
    dir.write("photo.PPM", "old");
    // With -f, "-" first: the file after it is decoded as well.
    std::vector<std::string> args =
        force ? std::vector<std::string>{"-f", "-P", "-", "photo.jpg"}
              : std::vector<std::string>{"-P", "photo.jpg", "-"};
    program_result run = run_unpix(dir, args, jpeg);
    const std::string piped =
        "Decompressing standard input => standard output\n";
    EXPECT_EQ(run.status, force ? 0 : 1);
    EXPECT_EQ(run.err,
              force ? piped + "Decompressing photo.jpg => photo.PPM\n"
                    : "photo.PPM already exists, overwrite it? [y/n] \n"
                      "unpix: no answer, photo.PPM not overwritten\n" +
                          piped);
    EXPECT_EQ(run.out, image);
    EXPECT_EQ(dir.read("photo.PPM"), force ? image : "old");
  }
}

// -o: into a directory under the usual names (the temporary file there
// too), or to one file name; the input-is-output check at the new place.
TEST(UserRun, OutputPlace) {
  const std::string jpeg = fixture_jpeg();
  const std::string image = ppm_of(jpeg).output;
  struct row {
    std::vector<std::string> args;
    const char* answers;
    int status;
    std::string messages;
    std::vector<std::string> written;  // each holds the image
  } rows[] = {
      {{"-P", "-o", "out", "in/*.jpg"},
       "",
       0,
       "Decompressing in/a.jpg => out/a.PPM\n"
       "Decompressing in/b.jpg => out/b.PPM\n",
       {"out/a.PPM", "out/b.PPM"}},
      {{"-P", "-o", "out/", "in/a"},
       "",
       0,
       "Decompressing in/a.jpg => out/a.PPM\n",
       {"out/a.PPM"}},
      {{"-P", "-o", "link", "in/b.jpg"},  // a link to a directory
       "",
       0,
       "Decompressing in/b.jpg => link/b.PPM\n",
       {"out/b.PPM"}},
      {{"-P", "-o", "x.pnm", "in/a.jpg", "none"},
       "",
       1,
       "Decompressing in/a.jpg => x.pnm\nNo files matching none.JPG\n",
       {"x.pnm"}},
      {{"-P", "-o", "old.pnm", "in/b.jpg"},
       "y\n",
       0,
       "old.pnm already exists, overwrite it? [y/n] "
       "Decompressing in/b.jpg => old.pnm\n",
       {"old.pnm"}},
      {{"-P", "-o", "in/a.jpg", "in/a.jpg"},
       "",
       1,
       "unpix: in/a.jpg is the input file itself, skipped\n",
       {}},
      {{"-P", "-o", "in", "in/a.jpg"},
       "",
       0,
       "Decompressing in/a.jpg => in/a.PPM\n",
       {"in/a.PPM"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args[2] + " " + r.args[3]);
    scratch_dir dir;
    dir.make_dir("in");
    dir.make_dir("out");
    dir.write("in/a.jpg", jpeg);
    dir.write("in/b.jpg", jpeg);
    dir.write("old.pnm", "old");
    ASSERT_EQ(symlink("out", dir.file("link").c_str()), 0);
    program_result run = run_unpix(dir, r.args, r.answers);
    EXPECT_EQ(run.status, r.status);
    EXPECT_EQ(run.err, r.messages);
    std::vector<std::string> names = {"in", "link", "old.pnm", "out"};
    std::vector<std::string> in = {"a.jpg", "b.jpg"}, out;
    for (const std::string& w : r.written) {
      EXPECT_EQ(dir.read(w), image) << w;
      std::size_t slash = w.find('/');
      if (slash == std::string::npos) {
        if (w != "old.pnm") names.push_back(w);
      } else {
        (w.substr(0, slash) == "in" ? in : out).push_back(w.substr(slash + 1));
      }
    }
    std::sort(names.begin(), names.end());
    std::sort(in.begin(), in.end());
    EXPECT_EQ(dir.names(), names);
    EXPECT_EQ(dir.names("in"), in);
    EXPECT_EQ(dir.names("out"), out);
    EXPECT_EQ(dir.read("in/a.jpg"), jpeg);
  }
}

// The temporary file is created exclusively: a symbolic link planted at
// its first name (the shell knows the process id, which exec keeps) is not
// written through, and is not renamed onto the output; the next name is
// taken.
TEST(UserRun, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const std::string sh = find_program("sh");
  if (sh.empty() || find_program("ln").empty())
    GTEST_SKIP() << "sh or ln is not installed";
  const std::string jpeg = fixture_jpeg();
  const std::string image = ppm_of(jpeg).output;
  scratch_dir dir;
  dir.write("photo.jpg", jpeg);
  dir.write("target", "kept");
  program_result run = run_binary(
      sh, "sh", dir.path(),
      {"-c", "ln -s target .photo.PPM.$$-0 && exec \"$0\" -P photo.jpg",
       UNPIX_BINARY});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dir.read("target"), "kept");
  struct stat info;
  ASSERT_EQ(lstat(dir.file("photo.PPM").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(dir.read("photo.PPM"), image);
  std::vector<std::string> names = dir.names();
  ASSERT_EQ(names.size(), 4u);
  // The planted link is left alone.
  EXPECT_EQ(names[0].substr(0, 11), ".photo.PPM.");
  ASSERT_EQ(lstat(dir.file(names[0]).c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// With -o a directory, the temporary file is made in that directory (the
// signal is sent only once it is there), and a stop leaves nothing in
// either place.
TEST(UserRun, OutputDirectoryHoldsTheTemporaryFile) {
  scratch_dir dir;
  dir.make_dir("in");
  dir.make_dir("out");
  run_options o;
  o.terminal = true;
  o.signal_number = SIGTERM;
  std::string out = dir.file("out");
  o.signal_when = [out](const std::string& terminal) {
    return terminal.find("% ") != std::string::npos &&
           temporary_file_present(out);
  };
  program_result run;
  const std::string large = large_jpeg();
  for (int attempt = 0; attempt < 5 && !run.signal_sent; attempt++) {
    dir.write("in/photo.jpg", large);
    run = run_unpix_as_user(dir, {"-P", "-o", "out", "in/photo.jpg"}, o);
  }
  EXPECT_TRUE(run.signal_sent);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(dir.names("out").empty());
  EXPECT_EQ(dir.names("in"), std::vector<std::string>{"photo.jpg"});
}
