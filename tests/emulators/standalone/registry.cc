#include "services.h"

namespace tarnwell::emulators::standalone {

const std::vector<ServiceEntry>& Registry() {
  static const std::vector<ServiceEntry> services = {
      {"control", "port", MakeControlService},
      {"ruk", "ruk-port", MakeObjectStoreService},
  };
  return services;
}

}  // namespace tarnwell::emulators::standalone
