#include "OB_NamedStringList.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "OB_ConfigFile.h"
#include "OB_Log.h"
#include "OB_SocketIO.h"
#include "OB_Tools.h"

namespace {

// Cuts a line read with its end: one "\n", then one "\r" before it.
void cutLineEnd(char* line) {
  size_t length = strlen(line);
  if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
  if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
}

}  // namespace

int OB_NamedStringList::readFile(const char* file, char separator, const char* squeezeChars) {
  if (file == nullptr) return -1;
  FILE* stream = fopen(file, "r");
  if (stream == nullptr) return -1;
  OB_ConfigFile::skipByteOrderMark(stream);

  // Grows to the longest line, so a long line is one entry and never a second, bogus one.
  char* line = nullptr;
  size_t size = 0;
  for (ssize_t read; (read = ::getline(&line, &size, stream)) >= 0;) {
    if (OB_ConfigFile::holdsNul(line, static_cast<size_t>(read))) continue;
    if (line[0] == '\0' || line[0] == '\n') continue;
    cutLineEnd(line);
    std::string_view text(line);
    text = text.substr(0, OB_ConfigFile::commentStart(text));
    const size_t split = separator != '\0' ? text.find(separator) : std::string_view::npos;
    if (split == std::string_view::npos) continue;
    std::string name(text.substr(0, split));
    const std::string value(OB_ConfigFile::trimmed(text.substr(split + 1)));
    if (squeezeChars != nullptr)
      name.resize(strlen(OB_Tools::squeeze(name.data(), nullptr, 0, squeezeChars)));

    OB_String* entry = new OB_String(value.c_str());
    if (entry == nullptr || append(entry, name.c_str()) != 0) {
      obRelease(entry);
      free(line);
      fclose(stream);
      OB_Log::quit("OB_NamedStringList::readFile: out of memory reading %s\n", file);
    }
  }
  // A folder opens, and fails at the first read.
  const bool failed = ferror(stream) != 0;
  free(line);
  fclose(stream);
  return failed ? -1 : 0;
}

int OB_NamedStringList::writeFile(const char* file, char separator) {
  if (file == nullptr) return -1;
  FILE* stream = fopen(file, "w");
  if (stream == nullptr) {
    OB_Log::log("%s can't be opened for writing: %s\n", file, strerror(errno));
    return -1;
  }
  // The first failure's reason: a later fclose may set errno again, or not at all.
  int error = 0;
  {
    OB_MutexHold hold(this);
    for (Link* link = head_; link != nullptr && error == 0; link = link->getNext()) {
      NamedLink* named = obQuery<NamedLink>(link);
      OB_String* value = link->getItem();
      const char* name = named != nullptr ? named->getName() : "";
      const char* text = value != nullptr ? static_cast<const char*>(*value) : "";
      errno = 0;
      if (fprintf(stream, "%s%c%s\n", name, separator, text) < 0) error = errno != 0 ? errno : EIO;
    }
  }
  // What is still buffered is written only here: a full disk shows first at the close.
  errno = 0;
  if (fclose(stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error != 0) {
    OB_Log::log("writing %s failed: %s; the file is left incomplete\n", file, strerror(error));
    return -1;
  }
  return 0;
}

int OB_NamedStringList::print(FILE* stream) {
  OB_MutexHold hold(this);
  if (head_ != nullptr) head_->printChain(stream);
  return 0;
}

int OB_NamedStringList::write(FILE* stream) {
  if (stream == nullptr) return -1;
  OB_MutexHold hold(this);
  int result = fprintf(stream, "Count{%d}\n", count_) < 0 ? -1 : 0;
  for (Link* link = head_; link != nullptr && result == 0; link = link->getNext()) {
    OB_String* value = link->getItem();
    if (value != nullptr && value->write(stream) != 0) result = -1;
  }
  return result;
}

int OB_NamedStringList::writeJ(int socket) {
  OB_MutexHold hold(this);
  const int count = count_ < 65535 ? count_ : 65535;
  if (writeJ_UInt16(socket, static_cast<uint16_t>(count)) != 0) return -1;
  int sent = 0;
  for (Link* link = head_; link != nullptr && sent < count; link = link->getNext(), ++sent) {
    OB_String* value = link->getItem();
    // An entry without a value still takes its line, so the peer reads as many as announced.
    if (value != nullptr ? value->writeJ(socket) != 0 : OB_String("").writeJ(socket) != 0)
      return -1;
  }
  return 0;
}
