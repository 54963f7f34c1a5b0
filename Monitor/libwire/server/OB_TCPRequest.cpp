#include "server/OB_TCPRequest.h"

#include <cstring>

#include "OB_SocketIO.h"

namespace {

// One "\n"-ended line into text (kMaxText bytes). A line longer than the field, up to
// kMaxLine bytes, is taken whole, so the fields after it are read as sent, and kept cut with
// *whole false: it is no text the field could hold, and so never the user's or password's. A
// longer line is a broken request (-1). *whole: neither cut nor holding a NUL.
int readField(int socket, char* text, bool* whole) {
  const int stored = readJ_line(socket, text, OB_TCPRequest::kMaxText);
  if (stored < 0) return -1;
  *whole = memchr(text, '\0', static_cast<size_t>(stored)) == nullptr;
  if (stored < OB_TCPRequest::kMaxText - 1) return 0;
  // The field is full: its "\n" must come next, or the line is longer than the field.
  for (int length = stored; length <= OB_TCPRequest::kMaxLine; ++length) {
    char next = 0;
    if (readJ_n_chars(socket, &next, 1) != 1) return -1;
    if (next == '\n') return 0;
    *whole = false;
  }
  return -1;
}

}  // namespace

int OB_TCPRequest::read(int socket) {
  if (readJ_SInt32(socket, &command) != 0) return -1;
  if (readField(socket, user, &userWhole_) != 0) return -1;
  if (readField(socket, password, &passwordWhole_) != 0) return -1;
  if (readJ_UInt32(socket, &clientVersion) != 0) return -1;
  if (readJ_UInt32(socket, &configKey) != 0) return -1;
  return 0;
}
