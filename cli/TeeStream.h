#pragma once

#include <ostream>
#include <streambuf>

namespace osdflash::cli {

// An output stream that writes what it is given to two others: what a user
// is shown, and a copy kept for later (the trace's last lines).
class TeeStream : private std::streambuf, public std::ostream {
 public:
  TeeStream(std::ostream& first, std::ostream& second)
      : std::ostream(static_cast<std::streambuf*>(this)), first_(first), second_(second) {}

 private:
  using Traits = std::char_traits<char>;

  Traits::int_type overflow(Traits::int_type c) override {
    if (Traits::eq_int_type(c, Traits::eof())) return Traits::not_eof(c);
    const char ch = Traits::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    first_.write(s, n);
    second_.write(s, n);
    return n;
  }
  int sync() override {
    first_.flush();
    second_.flush();
    return 0;
  }

  std::ostream& first_;
  std::ostream& second_;
};

}  // namespace osdflash::cli
