// The generator's private state for its tests: they look into the dispatch map and set the stop
// flags between passes, while no loop runs.
#pragma once

#include <map>
#include <string>

#include "agent/generator.h"

namespace tarnwell::agent {

class AgentGeneratorTestPeer {
 public:
  // No loop runs while a test holds this, so it reads the map without the generator's mutex.
  static std::map<std::string, MigrationTaskPtr>& Map(AgentGenerator& g) NO_THREAD_SAFETY_ANALYSIS {
    return g.dispatchMap;
  }
  static void SetStop(AgentGenerator& g, bool v) { g.stop = v; }
  static bool GeneratorStopped(const AgentGenerator& g) { return g.stopGenerator.load(); }
};

}  // namespace tarnwell::agent
