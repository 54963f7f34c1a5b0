// The analysis engine whole on a scratch install tree made with the tests' helpers, for the
// programs that ask it over its console as an operator's console would: the tree (its port
// chosen free), the engine over a configuration of the given servers with network statistics
// off, and name look-ups answered by the given resolver.
#pragma once

#include <cstdio>

#include "AEngineTestSupport.h"
#include "ConsoleClient.h"
#include "InstallTree.h"
#include "OB_Log.h"
#include "OB_NamedStringList.h"
#include "OB_Options.h"
#include "OB_Tools.h"
#include "console/OB_AEngineMgr.h"

namespace bench {

class BenchEngine {
 public:
  BenchEngine() : port(corrana_test::freePort()) { tree.analysisPort(port); }
  BenchEngine(const BenchEngine&) = delete;
  BenchEngine& operator=(const BenchEngine&) = delete;
  ~BenchEngine() {
    if (engine != nullptr) {
      engine->stop();
      engine->join(nullptr, 0);
      engine->release();
    }
    setOptions(nullptr);
    OB_Log::reset();
  }

  // Writes the configuration of spec and starts the engine: false (said on stderr, named by
  // program) when it does not start.
  bool start(const aengine_test::Spec& spec, OB_Tools::ReverseLookup resolver,
             const char* program) {
    aengine_test::writeConfig(spec);
    OB_Tools::setReverseLookup(resolver);
    OB_EngineMgr::setSignalHandlers(0);
    options.setOwner(1);
    options.append(new OB_String("0"), "NetworkStatistics");
    setOptions(&options);
    static const char* args[] = {"bench", nullptr};
    args[0] = program;
    engine = new OB_AEngineMgr(1, const_cast<char**>(args), &options, nullptr, nullptr);
    if (engine->init() == 0 && engine->start() == 0) return true;
    fprintf(stderr, "%s: the analysis engine did not start on port %d\n", program, port);
    return false;
  }

  corrana_test::InstallTree tree;
  const int port;
  OB_NamedStringList options;
  OB_AEngineMgr* engine = nullptr;
};

}  // namespace bench
