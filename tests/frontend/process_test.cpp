#include "frontend/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend/options.h"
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
      {"photo.JPG", gif, "photo.GIF"},    {"photo.jpg", ppm, "photo.PPM"},
      {"photo.jpg", rle, "photo.RLE"},    {"photo.jpg", tga, "photo.TGA"},
      {"a.b.jpg", gif, "a.b.GIF"},  // only the last extension is replaced
      {"noext", ppm, "noext.PPM"},        {"dir.x/photo", gif, "dir.x/photo.GIF"},
      {"dir.x/a.b", gif, "dir.x/a.GIF"},  {"d:x.y", tga, "d:x.TGA"},
      {"x.y:z", tga, "x.y:z.TGA"},        {"x.y\\z", tga, "x.y\\z.TGA"},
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
  }
}

TEST(Overwrite, Question) {
  struct row {
    const char* answers;
    int result;
    int questions;
    const char* tail;  // printed after the last question
  } rows[] = {
      {"x\ny\n", 1, 2, ""},  // an answer that is neither: asked again
      {"y\n", 1, 1, ""},
      {"Yes please\n", 1, 1, ""},
      {"n\n", 0, 1, ""},
      {"N", 0, 1, ""},
      {"\nxyz\nn\n", 0, 3, ""},  // an empty line and a whole line per answer
      {"xn\n", 0, 2, "\nunpix: no answer, OUT not overwritten\n"},
      {"", 0, 1, "\nunpix: no answer, OUT not overwritten\n"},
  };
  scratch_dir dir;
  std::string name = dir.file("out.GIF");
  dir.write("out.GIF", "old");
  std::string question = name + " already exists, overwrite it? [y/n] ";
  for (const row& r : rows) {
    std::FILE* in = std::tmpfile();
    std::fputs(r.answers, in);
    std::rewind(in);
    std::FILE* messages = std::tmpfile();
    EXPECT_EQ(confirm_overwrite(name, in, messages), r.result) << r.answers;
    std::string said(4096, '\0');
    std::rewind(messages);
    said.resize(std::fread(said.data(), 1, said.size(), messages));
    std::fclose(in);
    std::fclose(messages);
    std::string expected;
    for (int i = 0; i < r.questions; i++) expected += question;
    std::string tail = r.tail;
    if (std::size_t at = tail.find("OUT"); at != std::string::npos)
      tail.replace(at, 3, name);
    EXPECT_EQ(said, expected + tail) << r.answers;
  }
  // Nothing to overwrite: no question at all.
  std::FILE* messages = std::tmpfile();
  EXPECT_EQ(confirm_overwrite(dir.file("new.GIF"), stdin, messages), 1);
  EXPECT_EQ(std::ftell(messages), 0);
  std::fclose(messages);
}

TEST(ProcessFile, MissingInput) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(process_file("no-such-input.jpg"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "unpix: can't open no-such-input.jpg\n");
}

// Whole-program runs. The inputs are not JPEG files, so each decode ends
// in a fatal error: the per-file sequence up to that point is what is
// checked, whatever the error text.
const std::string kJunk = "not a JPEG file";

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
    dir.write("photo.JpG", kJunk);
    program_result run = run_unpix(dir, r.args);
    std::string label = r.args.back();
    EXPECT_EQ(run.status, 1) << label;
    EXPECT_TRUE(starts_with(
        run.err, "Decompressing photo.JpG => " + std::string(r.output) + "\n"))
        << run.err;
    EXPECT_TRUE(dir.exists(r.output)) << label;
    EXPECT_EQ(dir.read("photo.JpG"), kJunk);
  }
}

// -R: the headers are read, then the missing writer ends the run, leaving
// the empty output file.
TEST(Program, RunLengthFormatIsUnsupported) {
  scratch_dir dir;
  fixture::bytes jpeg = fixture::write_jpeg(fixture::jpeg_spec{});
  dir.write("photo.jpg", std::string(jpeg.begin(), jpeg.end()));
  program_result run = run_unpix(dir, {"-R", "photo"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Decompressing photo.jpg => photo.RLE\n"
            "Unsupported output file format\n");
  EXPECT_TRUE(dir.exists("photo.RLE"));
  EXPECT_EQ(dir.read("photo.RLE"), "");
}

// A 64x48 4:2:0 colour image: three MCU rows of 16 rows each.
std::string fixture_jpeg() {
  fixture::bytes jpeg = fixture::write_jpeg(fixture::jpeg_spec{});
  return std::string(jpeg.begin(), jpeg.end());
}

// The progress display at trace level 0 (one report per row group, then
// erased), and none at all with -d.
TEST(Program, ProgressDisplay) {
  const std::string erase = "\r                \r";
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"-P", "photo"},
       "Decompressing photo.jpg => photo.PPM\n"
       "\r   0% \r  33% \r  66% " +
           erase},
      // Two-pass quantization for GIF: a prescan and a final pass.
      {{"photo"},
       "Decompressing photo.jpg => photo.GIF\n"
       "\rPass 1/2:   0% \rPass 1/2:  33% \rPass 1/2:  66% "
       "\rPass 2/2:   0% \rPass 2/2:  33% \rPass 2/2:  66% " +
           erase},
  };
  for (const row& r : rows) {
    scratch_dir dir;
    dir.write("photo.jpg", fixture_jpeg());
    program_result run = run_unpix(dir, r.args);
    EXPECT_EQ(run.status, 0) << r.args[0];
    EXPECT_EQ(run.err, r.err) << r.args[0];
  }
  scratch_dir dir;
  dir.write("photo.jpg", fixture_jpeg());
  program_result run = run_unpix(dir, {"-d", "photo"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
  EXPECT_NE(run.err.find("Decompressing photo.jpg => photo.GIF\n"),
            std::string::npos);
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

// A failed write is never reported as success.
TEST(Program, WriteFailureEndsWithStatusOne) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  scratch_dir dir;
  dir.write("photo.jpg", fixture_jpeg());
  ASSERT_EQ(symlink("/dev/full", dir.file("photo.PPM").c_str()), 0);
  program_result run = run_unpix(dir, {"-P", "photo"}, "y\n");
  EXPECT_EQ(run.status, 1) << run.err;
}

TEST(Program, FatalErrorStopsLaterFiles) {
  scratch_dir dir;
  for (const char* name : {"c.jpg", "a.jpg", "B.JPG"}) dir.write(name, kJunk);
  program_result run = run_unpix(dir, {"*", "c"});
  EXPECT_EQ(run.status, 1);
  // Byte order: "B.JPG" comes first and is the only one started.
  EXPECT_TRUE(starts_with(run.err, "Decompressing B.JPG => B.GIF\n"))
      << run.err;
  EXPECT_EQ(run.err.find("a.jpg"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("c.jpg"), std::string::npos) << run.err;
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"B.GIF", "B.JPG", "a.jpg", "c.jpg"}));
}

TEST(Program, NothingToDoIsNotAnError) {
  scratch_dir dir;
  dir.make_dir("sub.jpg");
  dir.write(".hidden.jpg", kJunk);
  dir.make_dir("photo.GIF");
  dir.write("photo.jpg", kJunk);
  // A directory and a hidden file never match; an output name that is a
  // directory cannot be created.
  program_result run =
      run_unpix(dir, {"sub", "*.hidden", "none", "photo"}, "y\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "No files matching sub.JPG\n"
            "No files matching *.hidden\n"
            "No files matching none.JPG\n"
            "photo.GIF already exists, overwrite it? [y/n] "
            "unpix: can't create photo.GIF\n");
}

TEST(Program, OverwriteQuestion) {
  struct row {
    const char* answers;
    int status;
    int questions;
    bool overwritten;
    const char* message;  // after the questions, when not overwritten
  } rows[] = {
      {"x\ny\n", 1, 2, true, ""},
      {"n\n", 0, 1, false, ""},
      {"", 0, 1, false, "\nunpix: no answer, photo.GIF not overwritten\n"},
  };
  const std::string question = "photo.GIF already exists, overwrite it? [y/n] ";
  for (const row& r : rows) {
    scratch_dir dir;
    dir.write("photo.jpg", kJunk);
    dir.write("photo.GIF", "old");
    program_result run = run_unpix(dir, {"photo"}, r.answers);
    EXPECT_EQ(run.status, r.status) << r.answers;
    std::string questions;
    for (int i = 0; i < r.questions; i++) questions += question;
    if (r.overwritten) {
      EXPECT_TRUE(starts_with(
          run.err, questions + "Decompressing photo.jpg => photo.GIF\n"))
          << run.err;
      EXPECT_NE(dir.read("photo.GIF"), "old");
    } else {
      EXPECT_EQ(run.err, questions + r.message);
      EXPECT_EQ(dir.read("photo.GIF"), "old");
    }
  }
}

TEST(Program, OutputThatIsTheInputIsSkipped) {
  scratch_dir dir;
  dir.write("photo.GIF", kJunk);  // a JPEG with the output's name
  dir.write("linked.jpg", kJunk);
  ASSERT_EQ(
      link(dir.file("linked.jpg").c_str(), dir.file("linked.TGA").c_str()), 0);
  program_result run = run_unpix(dir, {"-G", "photo.gif"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "unpix: photo.GIF is the input file itself, skipped\n");
  run = run_unpix(dir, {"-T", "linked.jpg"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "unpix: linked.TGA is the input file itself, skipped\n");
  EXPECT_EQ(dir.read("photo.GIF"), kJunk);
  EXPECT_EQ(dir.read("linked.jpg"), kJunk);
}

TEST(Program, LongNames) {
  // 147 characters without extension, and names far beyond 152 bytes.
  for (std::size_t length : {147u, 151u, 240u}) {
    scratch_dir dir;
    std::string stem(length, 'n');
    dir.write(stem + ".JPG", kJunk);
    program_result run = run_unpix(dir, {stem});
    EXPECT_EQ(run.status, 1) << length;
    EXPECT_TRUE(starts_with(
        run.err, "Decompressing " + stem + ".JPG => " + stem + ".GIF\n"))
        << length;
    EXPECT_TRUE(dir.exists(stem + ".GIF")) << length;
  }
}

}  // namespace
