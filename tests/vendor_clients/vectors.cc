/*
 * Loads recorded JSON vectors from the directory a build macro names.
 */
#include "vendor_clients/vectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace tarnwell::vendor_clients {

nlohmann::json LoadVectors(const std::string& name) {
  std::ifstream in(std::string(TARNWELL_VENDOR_CLIENT_VECTORS) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  // With exceptions off, unreadable input comes back discarded, which callers assert against.
  return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace tarnwell::vendor_clients
