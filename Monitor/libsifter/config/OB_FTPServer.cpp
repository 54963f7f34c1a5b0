/*
 * Defines an FTP server for the analysis: either one address (type 0) or a named server of up to
 * kMaxAddresses addresses (type 1), matched through OB_Server's isInRange. The file form always
 * takes the same seven lines whatever the type, with the other type's keys left empty, so the
 * records after it stay in step. Both readers end with publish: read after its last line, and
 * readJ from a guard that runs on every return. The wire order is type, single address, name,
 * address count, addresses, then the name again.
 */
#include "config/OB_FTPServer.h"

#include <algorithm>
#include <string>

#include "OB_Config.h"
#include "OB_Log.h"
#include "OB_SocketIO.h"
#include "OB_Tools.h"
#include "config/OB_ConfigRecordIO.h"
#include "stats/AnalysisHash.h"

namespace {

using IO = OB_ConfigRecordIO;
constexpr const char* kBlanks = " \t\n";

// The address is parsed with all-ones refused (false). When parsing fails, refuse is called and
// address keeps whatever the parse left in it.
uint32_t readServerAddress(const char* token) {
  uint32_t address = 0;
  if (!OB_Config::parseAddress(token, false, &address))
    IO::refuse("the FTP server address \"%s\" is malformed", token != nullptr ? token : "");
  return address;
}

// what names the address in the refusal of one that does not convert.
int receiveAddress(int socket, uint32_t* address, const char* what) {
  char line[IO::kWireLine];
  if (IO::receiveLine(socket, line, sizeof line, "an FTP server's address") < 0) return -1;
  if (!OB_Config::parseAddress(line, false, address)) {
    OB_Log::ret("%s%s \"%s\" is malformed", IO::kRefusedLead, what, line);
    return -1;
  }
  return 0;
}

}  // namespace

OB_FTPServer::OB_FTPServer() { setPort(kDefaultPort); }

int OB_FTPServer::init() {
  uint16_t keep = port;  // OB_Server::init clears the port; a definition keeps its own
  OB_Server::init();
  setPort(keep);
  return 0;
}

int OB_FTPServer::isMatch(const uint32_t* address) {
  // Only types 0 and 1 pass; any other value goes to OB_Log::quit before the address is looked at.
  switch (serverType) {
    case 0:
    case 1:
      break;
    default:
      OB_Log::quit("ftpServer_isMatch: invalid type\n");
  }
  // A null address matches nothing.
  if (address == nullptr) return 0;
  return isInRange(*address) != 0 ? 1 : 0;
}

int OB_FTPServer::write(FILE* f) {
  char quad[16];
  fprintf(f, "# FTP Server\n");
  fprintf(f, "serverType{%d}\n", serverType);
  if (serverType == 0)
    fprintf(f, "sIPAddress{%s}\n", OB_Tools::IPAddressString(ipAddress, quad));
  else
    fprintf(f, "sIPAddress{}\n");
  if (serverType == 1) {
    // The count is capped at kMaxAddresses, so the written list never runs past the array.
    int count = std::min<int>(numAddresses, kMaxAddresses);
    fprintf(f, "mName{%s}\n", name);
    fprintf(f, "mNumOfIPAddresses{%d}\n", count);
    fprintf(f, "mIPAddresses{%s}\n", IO::quadList(addresses, count).c_str());
  } else {
    // For type 0 the three multi-address keys are written empty, keeping the line count that read
    // expects.
    fprintf(f, "mName{}\nmNumOfIPAddresses{}\nmIPAddresses{}\n");
  }
  fprintf(f, "\n");
  return ferror(f) != 0 ? -1 : 0;
}

int OB_FTPServer::read(FILE* f) {
  // Skips the "# FTP Server" comment line.
  IO::skipLines(f, 1);
  int type = IO::toInt(IO::readValue(f));
  // A type other than 0 or 1 is refused and read as 0, so the rest of the record is consumed with
  // the one-address layout.
  if (type != 0 && type != 1) {
    IO::refuse("the FTP server type %d is neither 0 (one address) nor 1 (several addresses)", type);
    type = 0;
  }
  serverType = static_cast<uint8_t>(type);
  if (type == 0) {
    std::string value = IO::readValue(f);
    char* save = nullptr;
    // Only the first blank-separated word of the value is taken as the address.
    ipAddress = readServerAddress(OB_Tools::strtok(value.data(), kBlanks, &save));
    // Named from the domain cache, never by a look-up here: the read runs under cfg.lock on
    // the manager's thread, and a resolver that does not answer would hold both up.
    const char* known = AnalysisHash_cachedDomainName(ipAddress);
    char quad[16];
    // Falls back to the dotted quad when the cache has no name for the address.
    setName(known != nullptr ? known : OB_Tools::IPAddressString(ipAddress, quad));
  } else {
    // Type 1 leaves sIPAddress empty; skipping it puts the next read on mName.
    IO::skipLines(f, 1);
  }
  if (type == 1) {
    setName(IO::readValue(f).c_str());
    int count = IO::toInt(IO::readValue(f));
    // A count outside 0 .. kMaxAddresses is refused and read as 0, so no address words are taken.
    if (count < 0 || count > kMaxAddresses) {
      IO::refuse("the FTP server \"%s\" lists %d addresses, not 0 to %d", name, count,
                 kMaxAddresses);
      count = 0;
    }
    numAddresses = static_cast<uint16_t>(count);
    std::string value = IO::readValue(f);
    char* save = nullptr;
    char* token = OB_Tools::strtok(value.data(), kBlanks, &save);
    // Takes one word for each counted address, in order; words beyond the count are ignored.
    for (int i = 0; i < count; ++i) {
      addresses[i] = readServerAddress(token);
      token = OB_Tools::strtok(nullptr, kBlanks, &save);
    }
  } else {
    // Type 0 skips the three multi-address lines.
    IO::skipLines(f, 3);
  }
  // The empty line that ends the record.
  IO::skipLines(f, 1);
  publish();
  return 0;
}

int OB_FTPServer::writeJ(int socket) {
  char quad[16];
  if (writeJ_UInt8(socket, serverType) != 0) return -1;
  // A type-1 server sends 0 as its single address, so the receiver always gets exactly one address
  // line.
  if (IO::sendLine(socket, OB_Tools::IPAddressString(serverType == 0 ? ipAddress : 0, quad)) != 0)
    return -1;
  if (IO::sendLine(socket, serverType == 1 ? name : "") != 0) return -1;
  // Type 0 sends a count of 0, so no address lines follow for it.
  int count = serverType == 1 ? std::min<int>(numAddresses, kMaxAddresses) : 0;
  if (writeJ_UInt16(socket, static_cast<uint16_t>(count)) != 0) return -1;
  for (int i = 0; i < count; ++i)
    if (IO::sendLine(socket, OB_Tools::IPAddressString(addresses[i], quad)) != 0) return -1;
  // The name goes out a second time at the end; readJ receives this last line into name as well.
  return IO::sendLine(socket, name);
}

const char* OB_FTPServer::storageProblem() {
  return IO::keepsWhole(name, IO::Kept::kInBraces)
             ? nullptr
             : "an FTP server name holds a brace or a line end";
}

int OB_FTPServer::readJ(int socket) {
  // Every path republishes, so the capture filter sees whatever the definition holds.
  struct Republish {
    OB_Server* server;
    ~Republish() { server->publish(); }
  } republish{this};

  uint8_t type = 0;
  if (readJ_UInt8(socket, &type) != 0) return -1;
  // Only types 0 and 1 exist; another one would end the process at its first match.
  if (type > 1) {
    OB_Log::ret("%sthe FTP server type %u is neither 0 (one address) nor 1 (several addresses)",
                IO::kRefusedLead, type);
    return -1;
  }
  serverType = type;
  // ipAddress is overwritten for type 1 too, where writeJ sends 0.
  if (receiveAddress(socket, &ipAddress, "the FTP server's address") != 0)
    return -1;
  // This name is replaced by the last line received below.
  if (IO::receiveLine(socket, name, sizeof name, "an FTP server's name") < 0) return -1;
  uint16_t count = 0;
  if (readJ_UInt16(socket, &count) != 0) return -1;
  // A count above kMaxAddresses is refused before any address is received, leaving numAddresses
  // unchanged.
  if (count > kMaxAddresses) {
    OB_Log::ret("%san FTP server has %u addresses, at most %d", IO::kRefusedLead, count,
                kMaxAddresses);
    return -1;
  }
  // numAddresses grows with each address received, so a failure part way counts only the addresses
  // that arrived.
  numAddresses = 0;
  for (int i = 0; i < count; ++i) {
    if (receiveAddress(socket, &addresses[i], "an address of the FTP server of several addresses") !=
        0)
      return -1;
    numAddresses = static_cast<uint16_t>(i + 1);
  }
  // Overwrites the name received above; 0 only when every field arrived, and the guard then
  // publishes.
  return IO::receiveLine(socket, name, sizeof name, "an FTP server's filter name") < 0 ? -1 : 0;
}
