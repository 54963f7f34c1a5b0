/*
 * Checks text a console sent against what each kind of file entry keeps intact, and takes one
 * console line into a fixed field whole, refusing it rather than cutting one that is too long or
 * that holds a NUL.
 */
#include "OB_ConfigText.h"

#include <cstring>
#include <string>

#include "OB_Log.h"
#include "OB_SocketIO.h"

bool OB_ConfigText::keepsWhole(const char* text, Kept as) {
  if (text == nullptr) return true;
  switch (as) {
    case Kept::kInBraces:
      return strpbrk(text, "{}\r\n") == nullptr;
    case Kept::kListEntry:
      return text[0] != '\0' && strpbrk(text, "{}\r\n \t") == nullptr;
    case Kept::kLine:
      return strpbrk(text, "\r\n") == nullptr;
  }
  // Reached only for a value outside the three kinds.
  return false;
}

const char* OB_ConfigText::rootPasswordProblem(const char* password) {
  if (password == nullptr || password[0] == '\0') return "root has an empty password";
  if (!keepsWhole(password, Kept::kInBraces)) return "the root password holds '{', '}', CR or LF";
  return nullptr;
}

int OB_ConfigText::receiveLine(int socket, char* buffer, int size, const char* field) {
  if (buffer == nullptr || size < 1) return -1;
  buffer[0] = '\0';
  // One byte more than the field keeps: a line that reaches it does not fit.
  std::string line(static_cast<size_t>(size) + 1, '\0');
  // Example: size 16 gives a field of 15 bytes and a 17-byte line, so a stored length of 16 shows
  // the line ran past the field.
  const int stored = readJ_line(socket, line.data(), size + 1, kWholeLine);
  if (stored < 0) return -1;
  if (stored > size - 1) {
    OB_Log::ret("%s%s is longer than its %d bytes", kRefusedLead, field, size - 1);
    return -1;
  }
  // Any NUL among the stored bytes would end the text early in buffer.
  if (memchr(line.data(), '\0', static_cast<size_t>(stored)) != nullptr) {
    OB_Log::ret("%s%s holds a NUL byte", kRefusedLead, field);
    return -1;
  }
  // Here stored is at most size - 1, so the bytes and the terminator after them fit in buffer.
  memcpy(buffer, line.data(), static_cast<size_t>(stored) + 1);
  return stored;
}
