// screen-recorder: what a user would see, taken from the X server by a
// process of its own, while the program under test runs.
//
//   screen-recorder [--click X,Y | --hover X,Y | --key NAME] [--period MS] [--frames N] X,Y,W,H FILE
//
// Grabs the screen rectangle X,Y,W,H every MS milliseconds (30 by default)
// until its standard input ends, or N grabs are taken, appending each grab
// to FILE as a record:
// the monotonic clock in nanoseconds just before and just after the grab (two
// little-endian int64), the width and height (two uint32), then the pixels,
// four bytes each (blue, green, red, unused), row after row. With --click it
// first grabs once, then clicks the left button at X,Y through the XTEST
// extension and prints "click <ns>" (the monotonic clock just before the
// click was sent) on standard output. With --key it presses and releases the
// key NAME (Return, KP_Enter, Escape, Tab or space) through XTEST in its
// place and prints "key <ns>"; with --hover it only moves the pointer to
// X,Y (a tooltip shows) and prints "hover <ns>". Exits 0 when every grab succeeded.

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

// The keys a test presses, by their X keysyms.
struct NamedKey {
  const char* name;
  uint32_t keysym;
};
constexpr NamedKey kKeys[] = {
    {"Return", 0xff0d}, {"KP_Enter", 0xff8d}, {"Escape", 0xff1b}, {"Tab", 0xff09}, {"space", 0x0020},
};

struct Options {
  uint32_t keysym = 0;  // 0: no key
  bool click = false;
  bool hover = false;  // with click's X,Y: only the pointer moves
  int click_x = 0;
  int click_y = 0;
  int period_ms = 30;
  int frames = 0;  // 0: until standard input ends
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  const char* file = nullptr;
};

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--click") == 0 && i + 1 < argc) {
      options.click = std::sscanf(argv[++i], "%d,%d", &options.click_x, &options.click_y) == 2;
      if (!options.click) return false;
    } else if (std::strcmp(argv[i], "--hover") == 0 && i + 1 < argc) {
      options.hover = std::sscanf(argv[++i], "%d,%d", &options.click_x, &options.click_y) == 2;
      if (!options.hover) return false;
    } else if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      for (const NamedKey& key : kKeys) {
        if (std::strcmp(key.name, name) == 0) options.keysym = key.keysym;
      }
      if (options.keysym == 0) return false;
    } else if (std::strcmp(argv[i], "--period") == 0 && i + 1 < argc) {
      options.period_ms = std::atoi(argv[++i]);
      if (options.period_ms <= 0) return false;
    } else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      options.frames = std::atoi(argv[++i]);
      if (options.frames <= 0) return false;
    } else {
      return false;
    }
  }
  if (argc - i != 2 || int{options.click} + int{options.hover} + int{options.keysym != 0} > 1) return false;
  if (std::sscanf(argv[i], "%d,%d,%d,%d", &options.x, &options.y, &options.width, &options.height) != 4) return false;
  options.file = argv[i + 1];
  return options.width > 0 && options.height > 0;
}

struct ConnectionCloser {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

class Recorder {
 public:
  Recorder(xcb_connection_t* connection, const Options& options, std::FILE* out)
      : connection_(connection), options_(options), out_(out) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  }

  bool Grab() {
    const int64_t before = MonotonicNs();
    const xcb_get_image_cookie_t cookie =
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(options_.x),
                      static_cast<int16_t>(options_.y), static_cast<uint16_t>(options_.width),
                      static_cast<uint16_t>(options_.height), ~0u);
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(connection_, cookie, nullptr), &std::free);
    const int64_t after = MonotonicNs();
    if (!reply) return Fail("the X server refused the grab");
    const size_t bytes = size_t{4} * options_.width * options_.height;
    if (static_cast<size_t>(xcb_get_image_data_length(reply.get())) != bytes) {
      return Fail("the screen is not 32 bits per pixel (start Xvfb with depth 24)");
    }
    const int64_t stamps[2] = {before, after};
    const uint32_t size[2] = {static_cast<uint32_t>(options_.width), static_cast<uint32_t>(options_.height)};
    if (std::fwrite(stamps, sizeof stamps, 1, out_) != 1 || std::fwrite(size, sizeof size, 1, out_) != 1 ||
        std::fwrite(xcb_get_image_data(reply.get()), bytes, 1, out_) != 1) {
      return Fail("cannot write the grab");
    }
    return true;
  }

  // Pointer to the spot, then (unless only hovering) a press and a release
  // of the left button.
  bool Click() {
    const int64_t at = MonotonicNs();
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                        static_cast<int16_t>(options_.click_x), static_cast<int16_t>(options_.click_y), 0);
    if (!options_.hover) {
      xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    // A round trip: the server has taken the click when this returns.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    if (xcb_connection_has_error(connection_)) return Fail("the X server refused the click");
    std::printf("%s %lld\n", options_.hover ? "hover" : "click", static_cast<long long>(at));
    std::fflush(stdout);
    return true;
  }

  // A press and a release of the key that types keysym.
  bool Key(uint32_t keysym) {
    const xcb_keycode_t keycode = KeycodeOf(keysym);
    if (keycode == 0) return Fail("no key types that keysym");
    const int64_t at = MonotonicNs();
    xcb_test_fake_input(connection_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    if (xcb_connection_has_error(connection_)) return Fail("the X server refused the key");
    std::printf("key %lld\n", static_cast<long long>(at));
    std::fflush(stdout);
    return true;
  }

 private:
  // The first keycode whose keysyms hold keysym, from the server's keyboard mapping.
  xcb_keycode_t KeycodeOf(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> mapping(
        xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<uint8_t>(count)),
            nullptr),
        &std::free);
    if (!mapping) return 0;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int per_keycode = mapping->keysyms_per_keycode;
    for (int code = 0; code < count; ++code) {
      for (int column = 0; column < per_keycode; ++column) {
        if (keysyms[code * per_keycode + column] == keysym) return static_cast<xcb_keycode_t>(first + code);
      }
    }
    return 0;
  }

  static bool Fail(const char* what) {
    std::fprintf(stderr, "screen-recorder: %s\n", what);
    return false;
  }

  xcb_connection_t* connection_;
  const Options& options_;
  std::FILE* out_;
  xcb_window_t root_;
};

// Waits until the next grab is due; false once standard input has ended.
bool WaitUntil(int64_t due_ns) {
  const int64_t left_ms = (due_ns - MonotonicNs()) / 1000000;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, left_ms > 0 ? static_cast<int>(left_ms) : 0) <= 0) return true;
  char buffer[64];
  return read(STDIN_FILENO, buffer, sizeof buffer) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: screen-recorder [--click X,Y | --hover X,Y | --key NAME] [--period MS] [--frames N] X,Y,W,H FILE\n");
    return 2;
  }
  std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get())) {
    std::fprintf(stderr, "screen-recorder: cannot connect to the X server (DISPLAY)\n");
    return 1;
  }
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(options.file, "wb"));
  if (!out) {
    std::fprintf(stderr, "screen-recorder: cannot write %s\n", options.file);
    return 1;
  }

  Recorder recorder(connection.get(), options, out.get());
  if (!recorder.Grab()) return 1;
  if ((options.click || options.hover) && !recorder.Click()) return 1;
  if (options.keysym != 0 && !recorder.Key(options.keysym)) return 1;
  const int64_t period_ns = int64_t{options.period_ms} * 1000000;
  int64_t due = MonotonicNs();
  for (int taken = 1; options.frames == 0 || taken < options.frames; ++taken) {
    // On a busy machine a late grab is taken at once; missed ones are skipped.
    due += period_ns;
    const int64_t now = MonotonicNs();
    if (due < now) due = now;
    if (!WaitUntil(due)) break;
    if (!recorder.Grab()) return 1;
  }
  return std::fflush(out.get()) == 0 ? 0 : 1;
}
