// Test helpers: one set of decoder records set up as for every decode (the
// error routines and the memory manager installed, the defaults written;
// fatal errors throw fatal_exit after printing), released whole at the
// end, and a capture of everything the message routines print.
#pragma once

#include <cstdio>
#include <string>

#include "decoder/errors.h"
#include "decoder/master.h"
#include "decoder/selectors.h"
#include "decoder/setup.h"
#include "decoder/state.h"

struct test_records : decoder_records {
  // With input, the defaults are applied and the input buffer obtained.
  explicit test_records(std::FILE* input = nullptr,
                        std::FILE* output = nullptr) {
    setup_decoder_records(*this, input, output, input != nullptr);
  }
  ~test_records() {
    if (sys.release_all) sys.release_all();
  }
};

// Collects what emit_trace and fatal_error print while it lives.
class message_capture {
 public:
  message_capture() : file_(std::tmpfile()) { set_message_stream(file_); }
  ~message_capture() {
    set_message_stream(nullptr);
    if (file_) std::fclose(file_);
  }
  message_capture(const message_capture&) = delete;
  message_capture& operator=(const message_capture&) = delete;

  std::string text() const {
    std::fflush(file_);
    long end = std::ftell(file_);
    std::string s(static_cast<std::size_t>(end), '\0');
    std::rewind(file_);
    std::size_t got = std::fread(s.data(), 1, s.size(), file_);
    s.resize(got);
    std::fseek(file_, 0, SEEK_END);
    return s;
  }

 private:
  std::FILE* file_;
};
