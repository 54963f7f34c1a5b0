/*
 * Implements the shared helpers for reading key{value} configuration files and sending console
 * lines. A thread-local pointer to the innermost FileRead links readLine and refuse. readLine
 * counts every line it reads into that holder and marks the first line the file did not have.
 * refuse either hands its message to OB_Log::quit or notes it in that holder against the current
 * line. The other helpers wrap OB_Tools and the socket writers, so every record cuts, copies and
 * sends text the same way.
 */
#include "config/OB_ConfigRecordIO.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "OB_Log.h"
#include "OB_SocketIO.h"
#include "OB_Tools.h"

namespace {
// The innermost FileRead of this thread. Each holder saves the one it replaces in outer_ and
// restores it when destroyed, so nested reads unwind in scope order.
thread_local OB_ConfigRecordIO::FileRead* activeRead = nullptr;
}  // namespace

OB_ConfigRecordIO::FileRead::FileRead(std::string* problem)
    : problem_(problem), outer_(activeRead) {
  activeRead = this;
}

OB_ConfigRecordIO::FileRead::~FileRead() { activeRead = outer_; }

void OB_ConfigRecordIO::FileRead::note(const std::string& text) {
  // Only the first problem is kept; a later refusal during the same read leaves it unchanged.
  if (problem_ == nullptr || !problem_->empty()) return;
  // Past the file's end every value is missing: the end is what went wrong.
  if (endedAt_ != 0)
    *problem_ = "the file ends before line " + std::to_string(endedAt_);
  else
    *problem_ = "line " + std::to_string(lines_) + ": " + text;
}

void OB_ConfigRecordIO::refuse(const char* format, ...) {
  // vsnprintf cuts a message longer than 2047 characters.
  char text[2048];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // With no holder, or a holder that has no problem text, the message goes to OB_Log::quit.
  // Otherwise it is noted against the last line read, and refuse returns so the reader can go on.
  if (activeRead == nullptr || activeRead->problem_ == nullptr) OB_Log::quit("%s\n", text);
  activeRead->note(text);
}

int OB_ConfigRecordIO::readLine(FILE* stream, std::string* line) {
  line->clear();
  int c = EOF;
  bool any = false;
  while ((c = getc(stream)) != EOF) {
    any = true;
    if (c == '\n') break;
    // Characters beyond kMaxFileLine are still consumed, so the next read starts on the next line;
    // they are only not kept.
    if (line->size() < kMaxFileLine) line->push_back(static_cast<char>(c));
  }
  // The line is counted even when nothing was read, so endedAt_ holds the number of the first
  // missing line. For example, a three-line file gives lines_ 4 and endedAt_ 4 on the fourth read.
  if (activeRead != nullptr) {
    ++activeRead->lines_;
    if (!any && activeRead->endedAt_ == 0) activeRead->endedAt_ = activeRead->lines_;
  }
  // Returns -1 only when not a single character, not even "\n", was read; an empty line returns 0.
  if (!any) return -1;
  // A file edited on Windows ends its lines with CR LF; the CR is no part of the value.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  // Its value would end at the NUL and be read as another (an address, a password, a count cut
  // short): the file is not read whole.
  if (line->find('\0') != std::string::npos)
    refuse("holds a NUL byte, which no line of the file may hold");
  return static_cast<int>(line->size());
}

int OB_ConfigRecordIO::skipLines(FILE* stream, int n) {
  std::string line;
  for (int i = 0; i < n; ++i)
    if (readLine(stream, &line) < 0) return -1;
  return 0;
}

std::string OB_ConfigRecordIO::readValue(FILE* stream, bool* ended) {
  std::string line;
  // The line is passed on even at the end. A null result from OB_Tools::getConfigValue becomes an
  // empty string.
  bool atEnd = readLine(stream, &line) < 0;
  if (ended != nullptr) *ended = atEnd;
  const char* value = OB_Tools::getConfigValue(stream, line.data());
  return value != nullptr ? std::string(value) : std::string();
}

// Has no range or error check; text that is not a number gives 0.
int OB_ConfigRecordIO::toInt(const std::string& text) { return atoi(text.c_str()); }

void OB_ConfigRecordIO::copyCut(char* dest, size_t size, const char* source) {
  if (dest == nullptr || size == 0) return;
  // strnlen stops at size - 1, so dest[length] stays inside the buffer. For example, size 4 and
  // "abcdef" give "abc".
  size_t length = source != nullptr ? strnlen(source, size - 1) : 0;
  if (length > 0) memcpy(dest, source, length);
  dest[length] = '\0';
}

void OB_ConfigRecordIO::setOwned(char** slot, const char* text) {
  // The copy is made before the old text is freed, so text may point into *slot's own string.
  char* copy = OB_Tools::strdup(text != nullptr ? text : "");
  if (copy == nullptr) OB_Log::quit("OB_ConfigRecordIO::setOwned: not enough memory\n");
  free(*slot);
  *slot = copy;
}

void OB_ConfigRecordIO::freeOwned(char** slot) {
  free(*slot);
  *slot = nullptr;
}

std::string OB_ConfigRecordIO::quadList(const uint32_t* addresses, int count) {
  return OB_Tools::IPAddressList(addresses, count);
}

int OB_ConfigRecordIO::sendLine(int socket, const char* text) { return writeJ_line(socket, text); }

int OB_ConfigRecordIO::sendFlag(int socket, int32_t flag) {
  return writeJ_UInt8(socket, flag != 0 ? 1 : 0);
}
