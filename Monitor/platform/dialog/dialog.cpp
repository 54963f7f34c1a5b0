/*
 * A modal dialog drawn in a terminal: the add calls lay out a fixed list of controls on an
 * 80-column grid, and doModal puts the terminal in raw mode on the alternate screen and loops,
 * rendering the whole screen with ANSI sequences, reading one decoded key and dispatching it to
 * focus moves, the menu, buttons, edit fields or trackbars. Other threads change texts and
 * trackbar values, end the dialog or ask for message boxes under State's lock, and write a byte to
 * a non-blocking pipe so the loop's key wait returns kKeyWake and redraws. Their boxes are queued
 * and shown by the loop thread while the asking thread waits on a condition variable. When the
 * loop ends it releases queued boxes, closes the pipe and restores the terminal.
 */
#include "dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every grid row is this many cells; put drops cells outside it, and message box lines are cut to
// this less 8.
constexpr int kScreenWidth = 80;
// How long the rest of an escape sequence may take to arrive before a lone Esc is taken as
// the Esc key, ms.
constexpr int kEscapeWaitMs = 50;

// Bytes that name no key come back as their own value (0 to 255), so the named keys start at 1000;
// Tab and Ctrl-C equal their bytes and arrive that way, since raw mode turns off the terminal's
// signals.
enum Key : int {
  kKeyEnd = -1,  // standard input ended or failed
  kKeyTab = 9,
  kKeyCtrlC = 3,
  kKeyEsc = 27,
  kKeyEnter = 1000,
  kKeyBackspace,
  kKeyUp,
  kKeyDown,
  kKeyLeft,
  kKeyRight,
  kKeyHome,
  kKeyEndOfLine,
  kKeyPageUp,
  kKeyPageDown,
  kKeyShiftTab,
  kKeyAltSpace,
  kKeyUnknown,
  kKeyWake,  // another thread changed a control or wants a message box
};

// One control of the template; width is the number of cells put fills, text padded with spaces.
struct Control {
  enum Kind { kGroup, kStatic, kEdit, kButton, kTrackbar } kind = kStatic;
  int id = 0;
  std::string text;
  int row = 0;
  int col = 0;
  int width = 0;
  uint32_t style = 0;
  // Upper bound on an edit field's text, both typed and set by setDlgItemText.
  int maxChars = 0;
  int minimum = 0;
  int maximum = 100;
  // Kept between minimum and maximum by every setter and by the key handling.
  int position = 0;
  // An edit field's whole text, selected when the field is entered (loop thread only): the first
  // key typed replaces it, as a preset is meant to be replaced; a move of the caret keeps it.
  bool selected = false;

  // Groups, statics and read-only edits never take the focus.
  bool focusable() const {
    return kind == kButton || kind == kTrackbar ||
           (kind == kEdit && (style & DLG_EDIT_READONLY) == 0);
  }
};

struct MenuItem {
  int id;
  // Shown as a row of 20 dashes and skipped when moving the menu selection.
  std::string text;  // empty: separator
};

// A message box another thread is waiting on.
struct Pending {
  std::string text;
  std::string caption;
  DLG_Icon icon;
  // Lives on the asking thread's stack; it stays valid because that thread waits until the loop
  // sets this under the lock.
  bool done = false;
};

// One cell of the screen being composed.
struct Cell {
  char ch = ' ';
  uint8_t attr = 0;  // bits of kAttr*
};
constexpr uint8_t kAttrBold = 1;
constexpr uint8_t kAttrUnderline = 2;
constexpr uint8_t kAttrInverse = 4;

// Drops every '&', so "&Save" shows as "Save".
std::string stripAccessMark(const std::string& text) {
  std::string shown;
  for (char c : text)
    if (c != '&') shown += c;
  return shown;
}

// Retries after a signal; any other failure or a zero write stops silently, leaving the frame
// partly written.
void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

struct DLG_Dialog::State {
  std::string caption;
  // Guards controls' texts and positions, the pending boxes, looping and the wake pipe; the
  // template itself (the list of controls) is fixed before the loop starts.
  std::mutex lock;
  std::condition_variable dismissed;
  std::vector<Control> controls;
  std::vector<MenuItem> menu;
  std::deque<Pending*> pending;
  bool looping = false;
  std::thread::id loopThread;
  bool ended = false;
  int result = DLG_IDCANCEL;
  int wakeRead = -1;
  int wakeWrite = -1;
  // Loop thread only.
  int focus = -1;
  std::string input;  // bytes read from the terminal, not yet decoded

  // Ids of 0 or less never match, so groups, whose id stays 0, are never found; with duplicate ids
  // the first wins.
  Control* find(int id) {
    if (id <= 0) return nullptr;
    for (Control& c : controls)
      if (c.id == id) return &c;
    return nullptr;
  }
  // Under lock.
  void wake() {
    // Only while looping is the pipe open; a failed write is ignored because a full pipe already
    // holds unread bytes.
    if (looping && wakeWrite >= 0) {
      char byte = 1;
      ssize_t ignored = write(wakeWrite, &byte, 1);  // a full pipe already wakes the loop
      (void)ignored;
    }
  }

  void compose(std::vector<std::vector<Cell>>& grid);
  std::string render(const std::string& overlayTitle, const std::vector<std::string>& overlay,
                     int overlaySelected);
  int readKey();
  int decodeKey();
  bool waitInput(int ms);
};

void DLG_Dialog::State::compose(std::vector<std::vector<Cell>>& grid) {
  // Writes width cells from col, padding text with spaces; rows outside the grid and columns
  // outside the screen are skipped.
  auto put = [&grid](int row, int col, const std::string& text, uint8_t attr, int width) {
    if (row < 0 || row >= static_cast<int>(grid.size())) return;
    for (int i = 0; i < width; ++i) {
      int x = col + i;
      if (x < 0 || x >= kScreenWidth) continue;
      grid[static_cast<size_t>(row)][static_cast<size_t>(x)] =
          Cell{i < static_cast<int>(text.size()) ? text[static_cast<size_t>(i)] : ' ', attr};
    }
  };
  for (size_t i = 0; i < controls.size(); ++i) {
    const Control& c = controls[i];
    uint8_t focused = static_cast<int>(i) == focus ? kAttrInverse : 0;
    switch (c.kind) {
      case Control::kGroup: {
        // Title "Net", width 12: "- Net " is 6 cells, so 6 dashes follow.
        std::string line = "- " + c.text + " ";
        line += std::string(
            static_cast<size_t>(std::max(0, c.width - static_cast<int>(line.size()))), '-');
        put(c.row, c.col, line, kAttrBold, c.width);
        break;
      }
      case Control::kStatic:
        put(c.row, c.col, c.text, 0, c.width);
        break;
      case Control::kEdit: {
        std::string shown =
            (c.style & DLG_EDIT_PASSWORD) != 0 ? std::string(c.text.size(), '*') : c.text;
        // A text as wide as the field scrolls to its end: width 10 and 15 characters show the last
        // 9, leaving the last cell blank.
        if (static_cast<int>(shown.size()) >= c.width && c.width > 1)
          shown = shown.substr(shown.size() - static_cast<size_t>(c.width - 1));
        // The preset text shows bold only while the field has the focus.
        const uint8_t selection = focused != 0 && c.selected ? kAttrBold : 0;
        put(c.row, c.col, shown, static_cast<uint8_t>(kAttrUnderline | focused | selection),
            c.width);
        break;
      }
      case Control::kButton: {
        std::string shown = "[ " + stripAccessMark(c.text) + " ]";
        uint8_t attr =
            static_cast<uint8_t>(((c.style & DLG_BUTTON_DEFAULT) != 0 ? kAttrBold : 0) | focused);
        // A button's cells are its brackets and text, not the width given at add time.
        put(c.row, c.col, shown, attr, static_cast<int>(shown.size()));
        break;
      }
      case Control::kTrackbar: {
        // Width 12, range 0 to 100, position 50: 10 inner cells, at = 50 * 9 / 100 = 4. The 64-bit
        // product avoids overflow, span of at least 1 avoids dividing by zero when minimum equals
        // maximum.
        int cells = std::max(1, c.width - 2);
        std::string bar(static_cast<size_t>(cells), '-');
        int span = std::max(1, c.maximum - c.minimum);
        int at =
            static_cast<int>(static_cast<int64_t>(c.position - c.minimum) * (cells - 1) / span);
        bar[static_cast<size_t>(std::clamp(at, 0, cells - 1))] = '#';
        put(c.row, c.col, "[" + bar + "]", focused, c.width);
        break;
      }
    }
  }
}

std::string DLG_Dialog::State::render(const std::string& overlayTitle,
                                      const std::vector<std::string>& overlay,
                                      int overlaySelected) {
  // The row count comes from the fixed template, so taking the lock twice can't see it change;
  // texts are composed under the lock because other threads set them.
  int rows = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (const Control& c : controls) rows = std::max(rows, c.row + 1);
  }
  // Two more rows than the controls use: a blank one and the help line, which is always the last.
  std::vector<std::vector<Cell>> grid(static_cast<size_t>(rows + 2),
                                      std::vector<Cell>(kScreenWidth));
  {
    std::lock_guard<std::mutex> hold(lock);
    compose(grid);
  }
  const std::string help = "Tab: next  Enter: press  Left/Right: move  Alt-Space: menu  Esc: close";
  for (size_t i = 0; i < help.size() && i < kScreenWidth; ++i) grid.back()[i] = Cell{help[i], 0};

  if (!overlay.empty() || !overlayTitle.empty()) {
    // Width is the title plus 6 or the longest line plus 4, at most 80: title "Error" gives 11, a
    // line "disk full" gives 13, placed from column (80 - 13) / 2 = 33 and centred vertically,
    // adding rows when the grid is shorter.
    int width = static_cast<int>(overlayTitle.size()) + 6;
    for (const std::string& line : overlay)
      width = std::max(width, static_cast<int>(line.size()) + 4);
    width = std::min(width, kScreenWidth);
    int height = static_cast<int>(overlay.size()) + 2;
    int top = std::max(0, (static_cast<int>(grid.size()) - height) / 2);
    int left = (kScreenWidth - width) / 2;
    for (int r = 0; r < height; ++r) {
      if (top + r >= static_cast<int>(grid.size())) grid.emplace_back(kScreenWidth);
      std::string line;
      if (r == 0 || r == height - 1) {
        line.assign(static_cast<size_t>(width), '-');  // width is at least 6
        line.front() = line.back() = '+';
        if (r == 0 && !overlayTitle.empty())
          line.replace(2, std::min(overlayTitle.size() + 2, static_cast<size_t>(width - 4)),
                       (" " + overlayTitle + " ").substr(0, static_cast<size_t>(width - 4)));
      } else {
        line = "| " + overlay[static_cast<size_t>(r - 1)];
        // Pads the line to the right border, or cuts a line longer than the box.
        line.resize(static_cast<size_t>(width - 1), ' ');
        line += "|";
      }
      // The selected row is inverse except for its two border cells.
      uint8_t attr = r - 1 == overlaySelected ? kAttrInverse : 0;
      for (int i = 0; i < width; ++i)
        grid[static_cast<size_t>(top + r)][static_cast<size_t>(left + i)] =
            Cell{line[static_cast<size_t>(i)], (i > 0 && i < width - 1) ? attr : uint8_t{0}};
    }
  }

  // Homes the cursor and rewrites every cell instead of clearing; each line ends with reset and
  // erase to end of line, and the final erase below clears rows an overlay left.
  std::string out = "\x1b[H\x1b[7m" + caption.substr(0, kScreenWidth);
  out +=
      std::string(static_cast<size_t>(
                      kScreenWidth - std::min<int>(kScreenWidth, static_cast<int>(caption.size()))),
                  ' ');
  out += "\x1b[0m\x1b[K\r\n";
  for (const std::vector<Cell>& line : grid) {
    uint8_t attr = 0;
    for (const Cell& cell : line) {
      // Attributes are sent only where they change, starting from a reset because they add up.
      if (cell.attr != attr) {
        out += "\x1b[0m";
        if (cell.attr & kAttrBold) out += "\x1b[1m";
        if (cell.attr & kAttrUnderline) out += "\x1b[4m";
        if (cell.attr & kAttrInverse) out += "\x1b[7m";
        attr = cell.attr;
      }
      out += cell.ch;
    }
    out += "\x1b[0m\x1b[K\r\n";
  }
  out += "\x1b[J";
  return out;
}

// One read of up to 64 bytes if standard input gets ready within ms; false on timeout, end or
// error.
bool DLG_Dialog::State::waitInput(int ms) {
  struct pollfd in = {STDIN_FILENO, POLLIN, 0};
  if (poll(&in, 1, ms) <= 0) return false;
  char chunk[64];
  ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
  if (n <= 0) return false;
  input.append(chunk, static_cast<size_t>(n));
  return true;
}

// Decodes one key from the front of input, which is not empty.
int DLG_Dialog::State::decodeKey() {
  // Each branch consumes exactly the bytes of the key it returns, so the rest stays for the next
  // call.
  auto take = [this](size_t n, int key) {
    input.erase(0, n);
    return key;
  };
  unsigned char first = static_cast<unsigned char>(input[0]);
  if (first != 27) {
    if (first == '\r' || first == '\n') return take(1, kKeyEnter);
    if (first == 127 || first == 8) return take(1, kKeyBackspace);
    return take(1, first);
  }
  // A lone Esc waits 50 ms for the rest of a sequence; without it, it is the Esc key.
  if (input.size() == 1 && !waitInput(kEscapeWaitMs)) return take(1, kKeyEsc);
  if (input.size() < 2) return take(1, kKeyEsc);
  char second = input[1];
  // Esc then space is Alt-Space; Esc then any other byte that starts no sequence is consumed as an
  // unknown key.
  if (second == ' ') return take(2, kKeyAltSpace);
  if (second != '[' && second != 'O') return take(2, kKeyUnknown);
  // A CSI or SS3 sequence: parameters, then a final byte from '@' to '~'.
  size_t end = 2;
  for (;;) {
    while (end < input.size() && (input[end] < '@' || input[end] > '~')) ++end;
    if (end < input.size()) break;
    // More than 16 bytes without a final byte, or no more input, discards the whole buffer as one
    // unknown key.
    if (end > 16 || !waitInput(kEscapeWaitMs)) return take(input.size(), kKeyUnknown);
  }
  // "\x1b[5~" gives parameter "5" and final '~', 4 bytes, PageUp; "\x1b[1;2A" gives final 'A', Up,
  // whatever its parameter.
  std::string parameter = input.substr(2, end - 2);
  char final = input[end];
  size_t length = end + 1;
  switch (final) {
    case 'A':
      return take(length, kKeyUp);
    case 'B':
      return take(length, kKeyDown);
    case 'C':
      return take(length, kKeyRight);
    case 'D':
      return take(length, kKeyLeft);
    case 'H':
      return take(length, kKeyHome);
    case 'F':
      return take(length, kKeyEndOfLine);
    case 'Z':
      return take(length, kKeyShiftTab);
    case '~':
      if (parameter == "1" || parameter == "7") return take(length, kKeyHome);
      if (parameter == "4" || parameter == "8") return take(length, kKeyEndOfLine);
      if (parameter == "5") return take(length, kKeyPageUp);
      if (parameter == "6") return take(length, kKeyPageDown);
      return take(length, kKeyUnknown);
    default:
      return take(length, kKeyUnknown);
  }
}

int DLG_Dialog::State::readKey() {
  // Bytes already buffered are decoded before waiting again, so a burst of typed keys needs no
  // further poll.
  while (input.empty()) {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return kKeyEnd;
    }
    // The wake pipe is checked first and drained whole, so several wakes give one kKeyWake and one
    // redraw.
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (read(wakeRead, drain, sizeof drain) > 0) {
      }
      return kKeyWake;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[64];
      ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of input, a hang-up or a read error all give kKeyEnd.
      if (n <= 0) return kKeyEnd;
      input.append(chunk, static_cast<size_t>(n));
    }
  }
  return decodeKey();
}

DLG_Dialog::DLG_Dialog(const char* caption) : state_(std::make_unique<State>()) {
  state_->caption = caption != nullptr ? caption : "";
}

DLG_Dialog::~DLG_Dialog() = default;

// Add calls take no lock: the list of controls must be complete before doModal starts.
void DLG_Dialog::addGroup(const char* title, int row, int col, int width) {
  Control c;
  c.kind = Control::kGroup;
  c.text = title != nullptr ? title : "";
  c.row = row;
  c.col = col;
  c.width = width;
  state_->controls.push_back(c);
}

void DLG_Dialog::addStatic(int id, const char* text, int row, int col, int width) {
  Control c;
  c.kind = Control::kStatic;
  c.id = id;
  c.text = text != nullptr ? text : "";
  c.row = row;
  c.col = col;
  c.width = width;
  state_->controls.push_back(c);
}

void DLG_Dialog::addEdit(int id, int row, int col, int width, uint32_t style, int maxChars) {
  Control c;
  c.kind = Control::kEdit;
  c.id = id;
  c.row = row;
  c.col = col;
  c.width = width;
  c.style = style;
  // A negative limit becomes 0, a field that takes no typed characters.
  c.maxChars = std::max(0, maxChars);
  state_->controls.push_back(c);
}

void DLG_Dialog::addButton(int id, const char* text, int row, int col, uint32_t style) {
  Control c;
  c.kind = Control::kButton;
  c.id = id;
  c.text = text != nullptr ? text : "";
  c.row = row;
  c.col = col;
  // "&Save" is "[ Save ]", 8 cells.
  c.width = static_cast<int>(stripAccessMark(c.text).size()) + 4;
  c.style = style;
  state_->controls.push_back(c);
}

void DLG_Dialog::addTrackbar(int id, int row, int col, int width) {
  Control c;
  c.kind = Control::kTrackbar;
  c.id = id;
  c.row = row;
  c.col = col;
  c.width = width;
  state_->controls.push_back(c);
}

void DLG_Dialog::appendSystemMenu(int id, const char* text) {
  // A null text adds a separator.
  state_->menu.push_back(MenuItem{id, text != nullptr ? stripAccessMark(text) : ""});
}

// Any thread; -1 for an unknown id, a group or a trackbar. An edit's text is cut to its maxChars;
// focus and selection are left as they are.
int DLG_Dialog::setDlgItemText(int id, const char* text) {
  std::lock_guard<std::mutex> hold(state_->lock);
  Control* c = state_->find(id);
  if (c == nullptr || c->kind == Control::kGroup || c->kind == Control::kTrackbar) return -1;
  c->text = text != nullptr ? text : "";
  if (c->kind == Control::kEdit && static_cast<int>(c->text.size()) > c->maxChars)
    c->text.resize(static_cast<size_t>(c->maxChars));
  state_->wake();
  return 0;
}

int DLG_Dialog::setDlgItemInt(int id, uint32_t value) {
  char text[16];
  // 16 bytes hold any 32-bit value's 10 digits and the terminator.
  snprintf(text, sizeof text, "%u", value);
  return setDlgItemText(id, text);
}

// Returns the length copied, cut to size - 1; an unknown id yields an empty string and -1, and a
// null buffer or size under 1 returns -1 without writing.
int DLG_Dialog::getDlgItemText(int id, char* text, int size) {
  if (text == nullptr || size < 1) return -1;
  std::lock_guard<std::mutex> hold(state_->lock);
  Control* c = state_->find(id);
  if (c == nullptr) {
    text[0] = '\0';
    return -1;
  }
  size_t n = std::min(c->text.size(), static_cast<size_t>(size - 1));
  memcpy(text, c->text.data(), n);
  text[n] = '\0';
  return static_cast<int>(n);
}

int DLG_Dialog::setTrackbarRange(int id, int minimum, int maximum) {
  std::lock_guard<std::mutex> hold(state_->lock);
  Control* c = state_->find(id);
  // A range with maximum equal to minimum is accepted; the position is pulled into the new range.
  if (c == nullptr || c->kind != Control::kTrackbar || maximum < minimum) return -1;
  c->minimum = minimum;
  c->maximum = maximum;
  c->position = std::clamp(c->position, minimum, maximum);
  state_->wake();
  return 0;
}

int DLG_Dialog::setTrackbarPos(int id, int position) {
  std::lock_guard<std::mutex> hold(state_->lock);
  Control* c = state_->find(id);
  if (c == nullptr || c->kind != Control::kTrackbar) return -1;
  c->position = std::clamp(position, c->minimum, c->maximum);
  state_->wake();
  return 0;
}

int DLG_Dialog::getTrackbarPos(int id) {
  std::lock_guard<std::mutex> hold(state_->lock);
  Control* c = state_->find(id);
  if (c == nullptr || c->kind != Control::kTrackbar) return -1;
  return c->position;
}

// The loop sees this at the top of its next turn; the wake ends a key wait in progress.
void DLG_Dialog::endDialog(int result) {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->ended = true;
  state_->result = result;
  state_->wake();
}

namespace {

// Splits on newlines: a trailing newline adds no empty line, an empty text gives one. Lines are
// cut to 72 before the "(!) " prefix, so the widest is 76 and the box still fits 80. The last
// line, "[ OK ]", is the one render shows selected.
std::vector<std::string> boxLines(const std::string& text, DLG_Icon icon) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  for (std::string& l : lines)
    if (l.size() > kScreenWidth - 8) l.resize(kScreenWidth - 8);
  if (icon == DLG_ICON_WARNING || icon == DLG_ICON_ERROR) lines.front().insert(0, "(!) ");
  lines.push_back("");
  lines.push_back("[ OK ]");
  return lines;
}

}  // namespace

int DLG_Dialog::messageBox(const char* text, const char* caption, DLG_Icon icon) {
  State& s = *state_;
  std::string body = text != nullptr ? text : "";
  std::string title = caption != nullptr ? caption : "";
  // Checked under the lock so doModal can't start or end between the test and queueing.
  std::unique_lock<std::mutex> hold(s.lock);
  // With no dialog running the box becomes one line on standard error.
  if (!s.looping) {
    hold.unlock();
    fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
    return 0;
  }
  // On the loop thread the box is shown at once with its own key wait; boxes queued meanwhile wait
  // for the main loop.
  if (std::this_thread::get_id() == s.loopThread) {
    hold.unlock();
    std::vector<std::string> lines = boxLines(body, icon);
    for (;;) {
      writeAll(STDOUT_FILENO, s.render(title, lines, static_cast<int>(lines.size()) - 1));
      int key = s.readKey();
      if (key == kKeyWake) continue;
      // Enter, Esc, space, Ctrl-C or end of input dismiss the box; other keys only redraw it.
      if (key == kKeyEnter || key == kKeyEsc || key == ' ' || key == kKeyCtrlC || key == kKeyEnd)
        break;
    }
    return 0;
  }
  // Blocks until the loop dismisses the box or ends; either way returns 0.
  Pending mine{body, title, icon};
  s.pending.push_back(&mine);
  s.wake();
  s.dismissed.wait(hold, [&] { return mine.done; });
  return 0;
}

int DLG_Dialog::doModal() {
  State& s = *state_;
  // Fails without touching the terminal unless both standard input and output are terminals and
  // the settings and pipe can be had.
  if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) return -1;
  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return -1;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  // Non-blocking ends keep wake from stalling while it holds the lock and let the drain loops stop
  // when empty.
  for (int end : pipeEnds) fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
  struct termios raw = saved;
  // Raw mode: no echo or line editing, Ctrl-C arrives as byte 3, Enter as '\r', and VMIN 1 makes
  // each read return at the first byte.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | BRKINT | INPCK | ISTRIP);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  // Alternate screen, hidden cursor, cleared screen.
  writeAll(STDOUT_FILENO, "\x1b[?1049h\x1b[?25l\x1b[2J");
  {
    // Published under the lock so other threads see looping only once the pipe exists.
    std::lock_guard<std::mutex> hold(s.lock);
    s.wakeRead = pipeEnds[0];
    s.wakeWrite = pipeEnds[1];
    s.looping = true;
    s.ended = false;
    s.result = DLG_IDCANCEL;
    s.loopThread = std::this_thread::get_id();
  }

  // Runs with looping already set, so its message boxes are shown in the dialog.
  onInitDialog();
  // Tries each control once, wrapping: 4 controls, focus 1, step -1 tries 0, 3, 2, 1. With no
  // focus, forward starts at index 0 and backward at the last. With nothing focusable the focus
  // stays as it was.
  auto moveFocus = [&s](int step) {
    int n = static_cast<int>(s.controls.size());
    for (int i = 1; i <= n; ++i) {
      int at = ((s.focus < 0 ? (step > 0 ? -1 : 0) : s.focus) + step * i % n + n) % n;
      if (s.controls[static_cast<size_t>(at)].focusable()) {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.focus >= 0) s.controls[static_cast<size_t>(s.focus)].selected = false;
        s.focus = at;
        Control& entered = s.controls[static_cast<size_t>(at)];
        // Entering a non-empty edit field selects its text; leaving any control drops its
        // selection.
        entered.selected = entered.kind == Control::kEdit && !entered.text.empty();
        return;
      }
    }
  };
  moveFocus(1);

  for (;;) {
    Pending* shown = nullptr;
    {
      // ended is tested before anything else, and one queued box is shown per turn, ahead of the
      // dialog itself.
      std::lock_guard<std::mutex> hold(s.lock);
      if (s.ended) break;
      if (!s.pending.empty()) {
        shown = s.pending.front();
        s.pending.pop_front();
      }
    }
    if (shown != nullptr) {
      // Shown as if the loop's own thread had asked: its key wait keeps redrawing.
      std::vector<std::string> lines = boxLines(shown->text, shown->icon);
      for (;;) {
        writeAll(STDOUT_FILENO,
                 s.render(shown->caption, lines, static_cast<int>(lines.size()) - 1));
        int key = s.readKey();
        if (key == kKeyWake) continue;
        if (key == kKeyEnter || key == kKeyEsc || key == ' ' || key == kKeyCtrlC || key == kKeyEnd)
          break;
      }
      std::lock_guard<std::mutex> hold(s.lock);
      // notify_all because each waiting thread waits for its own box.
      shown->done = true;
      s.dismissed.notify_all();
      continue;
    }

    writeAll(STDOUT_FILENO, s.render("", {}, -1));
    int key = s.readKey();
    if (key == kKeyWake || key == kKeyUnknown) continue;
    // End of input cancels too, so a closed terminal ends the dialog instead of spinning.
    if (key == kKeyEnd || key == kKeyEsc || key == kKeyCtrlC) {
      endDialog(DLG_IDCANCEL);
      continue;
    }
    if (key == kKeyTab || key == kKeyDown) {
      moveFocus(1);
      continue;
    }
    if (key == kKeyShiftTab || key == kKeyUp) {
      moveFocus(-1);
      continue;
    }
    if (key == kKeyAltSpace) {
      if (s.menu.empty()) continue;
      std::vector<std::string> items;
      for (const MenuItem& item : s.menu)
        items.push_back(item.text.empty() ? std::string(20, '-') : item.text);
      // Starts on the first item that isn't a separator; with only separators it stops past the
      // end and the check below rejects Enter.
      int selected = 0;
      while (selected < static_cast<int>(items.size()) &&
             s.menu[static_cast<size_t>(selected)].text.empty())
        ++selected;
      int chosen = -1;
      for (;;) {
        writeAll(STDOUT_FILENO, s.render("", items, selected));
        int k = s.readKey();
        if (k == kKeyEnter) {
          chosen = selected;
          break;
        }
        if (k == kKeyEsc || k == kKeyCtrlC || k == kKeyEnd) break;
        // Up and Down wrap and skip separators; other keys, wakes included, only redraw.
        int step = k == kKeyDown ? 1 : k == kKeyUp ? -1 : 0;
        for (int i = 0, n = static_cast<int>(items.size()); step != 0 && i < n; ++i) {
          selected = (selected + step + n) % n;
          if (!s.menu[static_cast<size_t>(selected)].text.empty()) break;
        }
      }
      if (chosen >= 0 && chosen < static_cast<int>(s.menu.size()) &&
          !s.menu[static_cast<size_t>(chosen)].text.empty())
        onSysCommand(s.menu[static_cast<size_t>(chosen)].id);
      continue;
    }
    // With no focusable control only navigation, the menu and closing act.
    if (s.focus < 0) continue;
    Control& focused = s.controls[static_cast<size_t>(s.focus)];
    if (focused.kind == Control::kButton && (key == kKeyEnter || key == ' ')) {
      // Handlers are called without the lock held, so they may call the setters, which take it.
      onCommand(focused.id);
      continue;
    }
    // Enter on a non-button presses the first default button, if any.
    if (key == kKeyEnter) {
      for (const Control& c : s.controls)
        if (c.kind == Control::kButton && (c.style & DLG_BUTTON_DEFAULT) != 0) {
          onCommand(c.id);
          break;
        }
      continue;
    }
    if (focused.kind == Control::kEdit) {
      // Locked because other threads read and set texts. With "8080" selected, typing '9' leaves
      // "9"; an arrow key only drops the selection.
      std::lock_guard<std::mutex> hold(s.lock);
      const bool typed = key >= 0x20 && key < 0x7f;
      // A selected text goes with the first key that types or erases.
      if (focused.selected && (typed || key == kKeyBackspace))
        focused.text.clear();
      else if (key == kKeyBackspace && !focused.text.empty())
        focused.text.pop_back();
      // Only printable ASCII is typed; keys past maxChars are dropped.
      if (typed && static_cast<int>(focused.text.size()) < focused.maxChars)
        focused.text += static_cast<char>(key);
      focused.selected = false;
      continue;
    }
    if (focused.kind == Control::kTrackbar) {
      bool moved = false;
      {
        std::lock_guard<std::mutex> hold(s.lock);
        // Range 0 to 100 makes a page 10: position 95 and PageDown give 105, clamped to 100.
        int page = std::max(1, (focused.maximum - focused.minimum) / 10);
        int to = focused.position;
        if (key == kKeyLeft) to -= 1;
        if (key == kKeyRight) to += 1;
        if (key == kKeyPageUp) to -= page;
        if (key == kKeyPageDown) to += page;
        if (key == kKeyHome) to = focused.minimum;
        if (key == kKeyEndOfLine) to = focused.maximum;
        to = std::clamp(to, focused.minimum, focused.maximum);
        moved = to != focused.position;
        focused.position = to;
      }
      // Called only for a real change, outside the lock so the handler may use the setters.
      if (moved) onTrackbarReleased(focused.id);
    }
  }

  int result;
  {
    // Other threads' boxes are let go: nobody will dismiss them now.
    std::lock_guard<std::mutex> hold(s.lock);
    // Once looping is false, later message boxes go to standard error and wake writes nothing, so
    // the pipe can be closed; boxes still queued are released unshown.
    s.looping = false;
    for (Pending* p : s.pending) p->done = true;
    s.pending.clear();
    s.dismissed.notify_all();
    close(s.wakeRead);
    close(s.wakeWrite);
    s.wakeRead = s.wakeWrite = -1;
    result = s.result;
  }
  // Resets attributes, shows the cursor and leaves the alternate screen before the saved terminal
  // settings come back.
  writeAll(STDOUT_FILENO, "\x1b[0m\x1b[?25h\x1b[?1049l");
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  onDestroy();
  return result;
}
