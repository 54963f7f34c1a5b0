/*
 * Holds a named list of report definitions and moves it between a configuration file, a console
 * socket and another list. The constructor sets reports to own its entries. Each reader clears the
 * list, creates one report per counted entry and appends it; when the report's read or the append
 * fails, it releases that new report itself. The file and wire forms both carry the name, a count,
 * then each report in its own form, and the writers hold the list's lock while they walk it with
 * first/next.
 */
#include "config/OB_ConfigReportList.h"

#include "OB_Log.h"
#include "OB_SocketIO.h"
#include "config/OB_ConfigRecordIO.h"

OB_ConfigReportList::OB_ConfigReportList() { reports.setOwner(1); }

int OB_ConfigReportList::copy(OB_Object* target) {
  OB_ConfigReportList* other = obQuery<OB_ConfigReportList>(target);
  if (other == nullptr) return -1;
  // Copying onto itself would clear the source before it is read; returning early keeps it whole.
  if (other == this) return 0;
  other->name = name;
  other->reports.clear();
  // The source list's lock is held while it is walked, from here to return.
  OB_MutexHold hold(&reports);
  for (OB_ConfigReport* report = reports.first(); report != nullptr; report = reports.next()) {
    OB_ConfigReport* fresh = OB_ConfigReport::create();
    if (fresh == nullptr) OB_Log::quit("OB_ConfigReportList::copy: not enough memory\n");
    report->copy(fresh);
    // On a failed append the list did not take the fresh report, so it is released here. The
    // reports appended before it stay in the target, and -1 is returned.
    if (other->reports.append(fresh) != 0) {
      fresh->release();
      return -1;
    }
  }
  return 0;
}

int OB_ConfigReportList::write(FILE* stream) {
  OB_MutexHold hold(&reports);
  fprintf(stream, "reportName{%s}\n", static_cast<const char*>(name));
  fprintf(stream, "numOfReports{%d}\n", reports.getCount());
  for (OB_ConfigReport* report = reports.first(); report != nullptr; report = reports.next())
    if (report->write(stream) != 0) return -1;
  // The fprintf results are not checked one by one; ferror reports a write error on the stream,
  // including one from an earlier write.
  return ferror(stream) != 0 ? -1 : 0;
}

int OB_ConfigReportList::read(FILE* stream) {
  reports.clear();
  bool ended = false;
  // Read whole, so an overlong name can never be taken for the count line.
  name = OB_ConfigRecordIO::readValue(stream, &ended).c_str();
  if (ended) return -1;
  // A negative or non-numeric count reads as no reports, because the loop below then does not run.
  int count = OB_ConfigRecordIO::toInt(OB_ConfigRecordIO::readValue(stream, &ended));
  if (ended) return -1;
  // A count above kMaxReports is logged and refused before any report line is consumed.
  if (count > kMaxReports) {
    OB_Log::ret("the report list \"%s\" lists %d reports, at most %d",
                static_cast<const char*>(name), count, kMaxReports);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    OB_ConfigReport* report = OB_ConfigReport::create();
    if (report == nullptr) OB_Log::quit("OB_ConfigReportList::read: not enough memory\n");
    if (report->read(stream) != 0 || reports.append(report) != 0) {
      report->release();
      return -1;
    }
  }
  return 0;
}

int OB_ConfigReportList::writeJ(int socket) {
  OB_MutexHold hold(&reports);
  int count = reports.getCount();
  // A list with more than kMaxReports entries is not sent; -1 is returned before anything goes
  // out.
  if (count > kMaxReports) return -1;
  if (name.writeJ(socket) != 0) return -1;
  if (writeJ_UInt16(socket, static_cast<uint16_t>(count)) != 0) return -1;
  for (OB_ConfigReport* report = reports.first(); report != nullptr; report = reports.next())
    if (report->writeJ(socket) != 0) return -1;
  return 0;
}

const char* OB_ConfigReportList::storageProblem() {
  using IO = OB_ConfigRecordIO;
  if (!IO::keepsWhole(static_cast<const char*>(name), IO::Kept::kInBraces))
    return "a report list name holds a brace or a line end";
  OB_MutexHold hold(&reports);
  // The file keeps kMaxFileLine characters of a line, its key and braces among them.
  const unsigned int longest = IO::kMaxFileLine - 16;
  for (OB_ConfigReport* report = reports.first(); report != nullptr; report = reports.next()) {
    if (!IO::keepsWhole(static_cast<const char*>(report->Title), IO::Kept::kInBraces) ||
        !IO::keepsWhole(static_cast<const char*>(report->Contains), IO::Kept::kInBraces))
      return "a report's title or text holds a brace or a line end";
    if (report->Title.getLength() > longest || report->Contains.getLength() > longest ||
        name.getLength() > longest)
      return "a report's title or text is longer than the file keeps";
  }
  return nullptr;
}

int OB_ConfigReportList::readJ(int socket) {
  // Cleared first, so a failed read leaves only the reports received before the failure.
  reports.clear();
  if (name.readJ(socket) != 0) return -1;
  uint16_t count = 0;
  if (readJ_UInt16(socket, &count) != 0) return -1;
  // The received count is taken as it is, from 0 to 65535.
  for (int i = 0; i < count; ++i) {
    OB_ConfigReport* report = OB_ConfigReport::create();
    if (report == nullptr) OB_Log::quit("OB_ConfigReportList::readJ: not enough memory\n");
    if (report->readJ(socket) != 0 || reports.append(report) != 0) {
      report->release();
      return -1;
    }
  }
  return 0;
}
