/*
 * Builds the service table on the first call and returns that same list afterwards. The program
 * starts and loads services in this order, matching them by index.
 */
#include "services.h"

namespace tarnwell::emulators::standalone {

const std::vector<ServiceEntry>& Registry() {
  static const std::vector<ServiceEntry> services = {
      {"control", "port", MakeControlService},
      {"ruk", "ruk-port", MakeObjectStoreService},
      {"origin", "origin-port", MakeOriginService},
      {"vorda", "vorda-port", MakeVordaService},
      {"tavorix", "tavorix-port", MakeTavorixService},
      {"webhdfs", "webhdfs-port", MakeWebHDFSService},
  };
  return services;
}

}  // namespace tarnwell::emulators::standalone
