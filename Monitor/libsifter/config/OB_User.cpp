/*
 * Holds one user's login, password, source-network limits, report settings and per-item showing
 * flags, and answers login, source-address and item-access checks from them. The same fields
 * travel two ways: as a text record of key{value} lines through write and read, and as a socket
 * stream through writeJ and readJ. Each pair must keep the same field order. Both read paths
 * recompute network from the address and mask lists, and isValidSourceIP matches against network.
 * Every count is clamped or checked against its fixed array size before any list is walked.
 */
#include "config/OB_User.h"

#include <cstring>
#include <string>

#include "OB_Config.h"
#include "OB_Log.h"
#include "OB_SocketIO.h"
#include "OB_Tools.h"
#include "config/OB_ConfigRecordIO.h"

namespace {

using IO = OB_ConfigRecordIO;

// Keeps a stored count inside 0 .. limit so loops never index past the fixed arrays, e.g.
// clampCount(-3, 8) is 0 and clampCount(12, 8) is 8.
int clampCount(int count, int limit) { return count < 0 ? 0 : (count > limit ? limit : count); }

// Joins the first count flags with single spaces and no trailing space: flags {1, 0, 1} with count
// 3 give "1 0 1", and count 0 gives an empty value.
std::string flagList(const int32_t* flags, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    if (i > 0) list += ' ';
    list += std::to_string(flags[i]);
  }
  return list;
}

// A count line of the user login's record; a count outside 0 .. limit is refused, naming what
// is counted.
uint16_t readCount(FILE* stream, int limit, const char* login, const char* what) {
  // If refuse comes back, the count reads as 0, so the list that follows it is treated as empty.
  int count = IO::toInt(IO::readValue(stream));
  if (count >= 0 && count <= limit) return static_cast<uint16_t>(count);
  IO::refuse("the user \"%s\" lists %d %s, not 0 to %d", login, count, what, limit);
  return 0;
}

// The first count flags of a flag list value; missing entries are 0, and so is every place
// past count.
void parseFlags(std::string value, int32_t* flags, int places, int count) {
  // Clears every place first, so places past count and places with no token stay 0. For value "1
  // 1" with count 3 and 8 places, the result is 1, 1, 0, 0, 0, 0, 0, 0. The string is taken by
  // value because strtok writes into its buffer.
  memset(flags, 0, sizeof(int32_t) * static_cast<size_t>(places));
  char* save = nullptr;
  // With count 0 no token is fetched, so an empty or junk list is never scanned.
  char* token = count > 0 ? OB_Tools::strtok(value.data(), " \t\n", &save) : nullptr;
  for (int i = 0; i < count && token != nullptr; ++i) {
    // A non-numeric token becomes 0 through atoi.
    flags[i] = atoi(token);
    token = OB_Tools::strtok(nullptr, " \t\n", &save);
  }
}

// Sends the count as a 16-bit value, then one flag each. It stops with -1 at the first failed
// write, so the peer may already hold part of the list. receiveFlags reads the same layout.
int sendFlags(int socket, const int32_t* flags, int count) {
  if (writeJ_UInt16(socket, static_cast<uint16_t>(count)) != 0) return -1;
  for (int i = 0; i < count; ++i)
    if (IO::sendFlag(socket, flags[i]) != 0) return -1;
  return 0;
}

// A received flag-list count and its flags; a count above limit is refused, naming the user by
// login.
int receiveFlags(int socket, uint16_t* count, int32_t* flags, int limit, const char* what,
                 const char* login) {
  uint16_t received = 0;
  if (readJ_UInt16(socket, &received) != 0) return -1;
  // The count is checked before anything is stored, so the clear and the loop below never go past
  // limit places.
  if (received > limit) {
    OB_Log::ret("%sthe user \"%s\" lists %u %s, at most %d", IO::kRefusedLead, login, received,
                what, limit);
    return -1;
  }
  // Every limit place is cleared so a shorter list leaves zeros. *count grows one flag at a time,
  // so after a failed read it counts only the flags stored.
  memset(flags, 0, sizeof(int32_t) * static_cast<size_t>(limit));
  *count = 0;
  for (int i = 0; i < received; ++i) {
    int flag = 0;
    if (readJ_Boolean(socket, &flag) != 0) return -1;
    flags[i] = flag;
    *count = static_cast<uint16_t>(i + 1);
  }
  return 0;
}

}  // namespace

OB_User::OB_User() { reports.setOwner(1); }

int OB_User::isValidPassword(const char* user, const char* pass) {
  // A null login or password is refused before any comparison.
  if (user == nullptr || pass == nullptr) return 0;
  // Both compared whatever the first gives, neither in time that tells where it differs; an
  // empty password lets nobody in, whatever is stored.
  const int loginEqual = OB_Tools::secretEquals(user, login);
  const int passwordEqual = OB_Tools::secretEquals(pass, password);
  return loginEqual != 0 && passwordEqual != 0 && pass[0] != '\0' ? 1 : 0;
}

int OB_User::isValidSourceIP(uint32_t address) {
  // With applyNetAddress 0 every source address is accepted.
  if (applyNetAddress == 0) return 1;
  int nets = clampCount(numOfNets, kMaxNets);
  for (int i = 0; i < nets; ++i)
    if ((address & maskAddress[i]) == network[i]) return 1;
  return 0;
}

int OB_User::isAllowed(uint16_t kind, uint16_t index) {
  switch (kind) {
    case kRoot:
      return isRoot() ? 1 : 0;
    // Root sees every item, whatever its own flags say.
    case kNetGroup:
      // The index is first kept below the array size, even for root. A non-root user also needs
      // the index below its own count and a nonzero flag, so with numOfnetGroups 2, index 3 is
      // refused whatever flag sits there.
      return index < kMaxNetGroups &&
             (isRoot() || (index < clampCount(numOfnetGroups, kMaxNetGroups) &&
                           netGroupsShowing[index] != 0));
    case kHTTPServer:
      return index < kMaxServers &&
             (isRoot() || (index < clampCount(numOfHTTPServers, kMaxServers) &&
                           httpServersShowing[index] != 0));
    case kFTPServer:
      return index < kMaxServers &&
             (isRoot() || (index < clampCount(numOfFTPServers, kMaxServers) &&
                           ftpServersShowing[index] != 0));
    default:
      return 0;
  }
}

void OB_User::deriveNetworks() {
  // Places past the listed count are zeroed so no stale network stays behind. This runs at the end
  // of read and midway through readJ.
  int nets = clampCount(numOfNets, kMaxNets);
  for (int i = 0; i < kMaxNets; ++i)
    network[i] = i < nets ? (exampleAddress[i] & maskAddress[i]) : 0;
}

int OB_User::copy(OB_Object* target) {
  OB_User* other = obQuery<OB_User>(target);
  // A target that is not an OB_User gives -1. Copying onto itself returns early, since clearing
  // the target's reports would empty the list about to be walked.
  if (other == nullptr) return -1;
  if (other == this) return 0;
  // Fixed arrays are copied whole by size, places past the counts included.
  memcpy(other->login, login, sizeof login);
  memcpy(other->password, password, sizeof password);
  other->allowConsoleAccess = allowConsoleAccess;
  other->applyNetAddress = applyNetAddress;
  other->numOfNets = numOfNets;
  memcpy(other->exampleAddress, exampleAddress, sizeof exampleAddress);
  memcpy(other->maskAddress, maskAddress, sizeof maskAddress);
  memcpy(other->network, network, sizeof network);
  other->generateHTMLReports = generateHTMLReports;
  memcpy(other->userDirectory, userDirectory, sizeof userDirectory);
  other->generateToday = generateToday;
  other->generateThisWeek = generateThisWeek;
  other->generateThisMonth = generateThisMonth;
  memcpy(other->reportName, reportName, sizeof reportName);
  other->numOfnetGroups = numOfnetGroups;
  memcpy(other->netGroupsShowing, netGroupsShowing, sizeof netGroupsShowing);
  other->numOfHTTPServers = numOfHTTPServers;
  memcpy(other->httpServersShowing, httpServersShowing, sizeof httpServersShowing);
  other->numOfFTPServers = numOfFTPServers;
  memcpy(other->ftpServersShowing, ftpServersShowing, sizeof ftpServersShowing);

  // A copy replaces the target's definitions, so copying twice never doubles them.
  other->reports.clear();
  // The source list is held for the whole first/next walk.
  OB_MutexHold hold(&reports);
  for (OB_ConfigReport* report = reports.first(); report != nullptr; report = reports.next()) {
    OB_ConfigReport* fresh = OB_ConfigReport::create();
    // An allocation failure goes to OB_Log::quit rather than returning -1.
    if (fresh == nullptr) OB_Log::quit("OB_User::copy: not enough memory\n");
    report->copy(fresh);
    // A fresh copy that cannot be appended is released. Reports appended before it stay in the
    // target.
    if (other->reports.append(fresh) != 0) {
      fresh->release();
      return -1;
    }
  }
  return 0;
}

int OB_User::write(FILE* f) {
  // Root's record differs only in its header comment line, which read skips.
  if (strcmp(login, "root") == 0)
    fprintf(f, "# Root user\nlogin{root}\n");
  else
    fprintf(f, "# User\nlogin{%s}\n", login);
  fprintf(f, "password{%s}\n", password);
  fprintf(f, "allowConsoleAccess{%d}\n", allowConsoleAccess);
  fprintf(f, "applyNetAddress{%d}\n", applyNetAddress);
  // Counts are written clamped, and each list uses the same count, so read finds as many tokens as
  // the count line says.
  int nets = clampCount(numOfNets, kMaxNets);
  fprintf(f, "numOfNets{%d}\n", nets);
  fprintf(f, "exampleAddress{%s}\n", IO::quadList(exampleAddress, nets).c_str());
  fprintf(f, "maskAddress{%s}\n", IO::quadList(maskAddress, nets).c_str());
  fprintf(f, "generateHTMLReports{%d}\n", generateHTMLReports);
  fprintf(f, "userDirectory{%s}\n", userDirectory);
  fprintf(f, "generateToday{%d}\n", generateToday);
  fprintf(f, "generateThisWeek{%d}\n", generateThisWeek);
  fprintf(f, "generateThisMonth{%d}\n", generateThisMonth);
  fprintf(f, "reportName{%s}\n", reportName);
  int groups = clampCount(numOfnetGroups, kMaxNetGroups);
  fprintf(f, "numOfnetGroups{%d}\n", groups);
  fprintf(f, "netGroupsShowing{%s}\n", flagList(netGroupsShowing, groups).c_str());
  int http = clampCount(numOfHTTPServers, kMaxServers);
  fprintf(f, "numOfHTTPServers{%d}\n", http);
  fprintf(f, "httpServersShowing{%s}\n", flagList(httpServersShowing, http).c_str());
  int ftp = clampCount(numOfFTPServers, kMaxServers);
  fprintf(f, "numOfFTPServers{%d}\n", ftp);
  fprintf(f, "ftpServersShowing{%s}\n", flagList(ftpServersShowing, ftp).c_str());
  fprintf(f, "\n");
  // Stream errors are checked once at the end, not after each fprintf.
  return ferror(f) != 0 ? -1 : 0;
}

int OB_User::read(FILE* f) {
  // Skips the header comment line that write puts first.
  IO::skipLines(f, 1);
  IO::copyCut(login, sizeof login, IO::readValue(f).c_str());
  IO::copyCut(password, sizeof password, IO::readValue(f).c_str());
  allowConsoleAccess = IO::toInt(IO::readValue(f));
  applyNetAddress = IO::toInt(IO::readValue(f));
  // Each count is read before its list because the list is parsed only up to that count.
  numOfNets = readCount(f, kMaxNets, login, "networks");
  std::string examples = IO::readValue(f);
  std::string masks = IO::readValue(f);
  // With no networks the address arrays are left as they were; deriveNetworks then zeroes every
  // network.
  if (numOfNets > 0) {
    char* save = nullptr;
    // A missing token reaches parseAddress as null and is reported as an empty string. Masks pass
    // true as the second argument, addresses false.
    char* token = OB_Tools::strtok(examples.data(), " \t\n", &save);
    for (int i = 0; i < numOfNets; ++i) {
      if (!OB_Config::parseAddress(token, false, &exampleAddress[i]))
        IO::refuse("the user \"%s\": network %d's address \"%s\" is malformed", login, i,
                   token != nullptr ? token : "");
      token = OB_Tools::strtok(nullptr, " \t\n", &save);
    }
    save = nullptr;
    token = OB_Tools::strtok(masks.data(), " \t\n", &save);
    for (int i = 0; i < numOfNets; ++i) {
      if (!OB_Config::parseAddress(token, true, &maskAddress[i]))
        IO::refuse("the user \"%s\": network %d's mask \"%s\" is malformed", login, i,
                   token != nullptr ? token : "");
      token = OB_Tools::strtok(nullptr, " \t\n", &save);
    }
  }
  generateHTMLReports = IO::toInt(IO::readValue(f));
  IO::copyCut(userDirectory, sizeof userDirectory, IO::readValue(f).c_str());
  generateToday = IO::toInt(IO::readValue(f));
  generateThisWeek = IO::toInt(IO::readValue(f));
  generateThisMonth = IO::toInt(IO::readValue(f));
  IO::copyCut(reportName, sizeof reportName, IO::readValue(f).c_str());
  numOfnetGroups = readCount(f, kMaxNetGroups, login, "network groups");
  parseFlags(IO::readValue(f), netGroupsShowing, kMaxNetGroups, numOfnetGroups);
  numOfHTTPServers = readCount(f, kMaxServers, login, "HTTP servers");
  parseFlags(IO::readValue(f), httpServersShowing, kMaxServers, numOfHTTPServers);
  numOfFTPServers = readCount(f, kMaxServers, login, "FTP servers");
  parseFlags(IO::readValue(f), ftpServersShowing, kMaxServers, numOfFTPServers);
  // Skips the blank line that ends each record.
  IO::skipLines(f, 1);
  deriveNetworks();
  return 0;
}

int OB_User::writeJ(int socket) {
  // Order here must match readJ. userDirectory is not sent, and quad holds a dotted address of up
  // to 15 characters plus its terminator.
  if (IO::sendLine(socket, login) != 0) return -1;
  if (IO::sendLine(socket, password) != 0) return -1;
  if (IO::sendFlag(socket, allowConsoleAccess) != 0) return -1;
  if (IO::sendFlag(socket, applyNetAddress) != 0) return -1;
  int nets = clampCount(numOfNets, kMaxNets);
  if (writeJ_UInt16(socket, static_cast<uint16_t>(nets)) != 0) return -1;
  char quad[16];
  for (int i = 0; i < nets; ++i) {
    if (IO::sendLine(socket, OB_Tools::IPAddressString(exampleAddress[i], quad)) != 0) return -1;
    if (IO::sendLine(socket, OB_Tools::IPAddressString(maskAddress[i], quad)) != 0) return -1;
  }
  if (IO::sendFlag(socket, generateHTMLReports) != 0) return -1;
  if (IO::sendFlag(socket, generateToday) != 0) return -1;
  if (IO::sendFlag(socket, generateThisWeek) != 0) return -1;
  if (IO::sendFlag(socket, generateThisMonth) != 0) return -1;
  if (IO::sendLine(socket, reportName) != 0) return -1;
  if (sendFlags(socket, netGroupsShowing, clampCount(numOfnetGroups, kMaxNetGroups)) != 0)
    return -1;
  if (sendFlags(socket, httpServersShowing, clampCount(numOfHTTPServers, kMaxServers)) != 0)
    return -1;
  return sendFlags(socket, ftpServersShowing, clampCount(numOfFTPServers, kMaxServers));
}

const char* OB_User::storageProblem() const {
  // Checks the fields that write puts inside braces and returns the first problem found, or null
  // when there is none.
  if (!IO::keepsWhole(login, IO::Kept::kInBraces)) return "a login holds a brace or a line end";
  if (!IO::keepsWhole(password, IO::Kept::kInBraces))
    return "a password holds a brace or a line end";
  if (!IO::keepsWhole(reportName, IO::Kept::kInBraces))
    return "a report name holds a brace or a line end";
  return nullptr;
}

int OB_User::readJ(int socket) {
  // userDirectory is cleared because it is not part of the stream.
  userDirectory[0] = '\0';
  if (IO::receiveLine(socket, login, sizeof login, "a user's login") < 0) return -1;
  if (IO::receiveLine(socket, password, sizeof password, "a user's password") < 0) return -1;
  int flag = 0;
  if (readJ_Boolean(socket, &flag) != 0) return -1;
  allowConsoleAccess = flag;
  if (readJ_Boolean(socket, &flag) != 0) return -1;
  applyNetAddress = flag;
  uint16_t nets = 0;
  if (readJ_UInt16(socket, &nets) != 0) return -1;
  // The count is checked before any address is stored, so exampleAddress and maskAddress are never
  // written past kMaxNets.
  if (nets > kMaxNets) {
    OB_Log::ret("%sthe user \"%s\" has %u networks, at most %d", IO::kRefusedLead, login, nets,
                kMaxNets);
    return -1;
  }
  // numOfNets grows only after a full address-and-mask pair parses, so after a failure it counts
  // only complete networks.
  numOfNets = 0;
  char line[IO::kWireLine];
  for (int i = 0; i < nets; ++i) {
    if (IO::receiveLine(socket, line, sizeof line, "a user's network address") < 0) return -1;
    if (!OB_Config::parseAddress(line, false, &exampleAddress[i])) {
      OB_Log::ret("%sthe user \"%s\": network %d's address \"%s\" is malformed", IO::kRefusedLead,
                  login, i, line);
      return -1;
    }
    if (IO::receiveLine(socket, line, sizeof line, "a user's network mask") < 0) return -1;
    if (!OB_Config::parseAddress(line, true, &maskAddress[i])) {
      OB_Log::ret("%sthe user \"%s\": network %d's mask \"%s\" is malformed", IO::kRefusedLead,
                  login, i, line);
      return -1;
    }
    numOfNets = static_cast<uint16_t>(i + 1);
  }
  // Derived here too, so a received user answers isValidSourceIP correctly before it has been
  // through the configuration file.
  deriveNetworks();
  if (readJ_Boolean(socket, &flag) != 0) return -1;
  generateHTMLReports = flag;
  if (readJ_Boolean(socket, &flag) != 0) return -1;
  generateToday = flag;
  if (readJ_Boolean(socket, &flag) != 0) return -1;
  generateThisWeek = flag;
  if (readJ_Boolean(socket, &flag) != 0) return -1;
  generateThisMonth = flag;
  if (IO::receiveLine(socket, reportName, sizeof reportName, "a user's report name") < 0)
    return -1;
  // A failure in any list stops the read; fields not yet reached keep their earlier values.
  if (receiveFlags(socket, &numOfnetGroups, netGroupsShowing, kMaxNetGroups, "network groups",
                   login) != 0)
    return -1;
  if (receiveFlags(socket, &numOfHTTPServers, httpServersShowing, kMaxServers, "HTTP servers",
                   login) != 0)
    return -1;
  return receiveFlags(socket, &numOfFTPServers, ftpServersShowing, kMaxServers, "FTP servers",
                      login);
}
