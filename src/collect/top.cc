/*
 * Draws the family table on the terminal once a second, and at once when a key changes the sort
 * order. RunTop reads the store, sorts the rows and has TopScreen lay them out, then turns that
 * text into a frame written over the previous one. Between frames it sleeps in poll on standard
 * input, so a key or a signal cuts the wait short. The signal handler and the q key end the loop
 * through the same shared flag.
 */
#include "collect/top.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace zurid::collect {
namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

// The terminal in character mode for the life of the view.
struct RawTerminal {
  termios saved{};
  bool active = false;
  RawTerminal() {
    if (!::isatty(0) || ::tcgetattr(0, &saved) != 0) return;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With both at 0 a read returns at once, with 0 bytes when no key is waiting; RunTop therefore
    // takes 0 bytes as the end of input only when this mode is not active.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active = ::tcsetattr(0, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active) ::tcsetattr(0, TCSANOW, &saved);
  }
};

void writeOut(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

uint32_t nowSecond() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

int RunTop(Store& store, TopOptions opts) {
  auto screen = [&](int width, int height) -> std::string {
    const uint32_t now = nowSecond();
    // The end is exclusive, so now + 1 takes in the running second: at 1000 with a 60 s window
    // this is [941, 1001). The start stops at 0 instead of wrapping.
    const Window w{now + 1 > opts.window ? now + 1 - opts.window : 0, now + 1};
    auto rows = store.Families(w);
    if (!rows) return "store: " + rows.error().msg + "\n";
    SortFamilies(*rows, opts.sort);
    return TopScreen(*rows, w, opts.sort, width, height);
  };
  if (opts.once) {
    writeOut(screen(200, 1000));
    return 0;
  }
  // Installed before the terminal changes mode: from then on a signal ends the loop, and the
  // destructor of RawTerminal gets to restore the settings.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  RawTerminal term;
  writeOut("\x1b[?25l");  // hide the cursor while drawing
  auto next = std::chrono::steady_clock::now();
  bool redraw = true;
  int in = 0;  // -1 once input has ended (poll then only waits)
  while (!interrupted) {
    if (redraw || std::chrono::steady_clock::now() >= next) {
      winsize ws{};
      int width = 120, height = 40;
      if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        width = ws.ws_col;
        height = ws.ws_row;
      }
      std::string s = screen(width, height);
      // Each line is cut to the width; clear to the end of every line and below the last.
      std::string frame = "\x1b[H";
      std::size_t start = 0;
      for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
        frame.append(s, start, nl - start);
        frame += "\x1b[K\r\n";
      }
      frame += "\x1b[J";
      writeOut(frame);
      next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      redraw = false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now())
            .count();
    pollfd p{in, POLLIN, 0};
    // Clamped because a negative timeout would make poll wait without limit once the deadline has
    // passed.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left)));
    if (r <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(in, &c, 1);
    if (n == 0 && !term.active) {
      // Standard input is not a terminal and has ended: keep showing, without keys.
      in = -1;
      continue;
    }
    if (n != 1) continue;
    SortKey key = opts.sort;
    switch (c) {
      case 'q':
      case 'Q':
        interrupted = true;
        continue;
      case 't':
        key = SortKey::time;
        break;
      case 'c':
        key = SortKey::calls;
        break;
      case 'm':
        key = SortKey::mean;
        break;
      case 'w':
        key = SortKey::worst;
        break;
      case 'r':
        key = SortKey::rows;
        break;
      case 'e':
        key = SortKey::errors;
        break;
      case 'p':
        key = SortKey::p99;
        break;
      default:
        // An unknown key neither sorts nor redraws.
        continue;
    }
    opts.sort = key;
    redraw = true;
  }
  writeOut("\x1b[?25h\n");
  return 0;
}

}  // namespace zurid::collect
