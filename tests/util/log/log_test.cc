#include "util/log/log.h"

#include <gtest/gtest.h>

TEST(UtilLogSmoke, Builds) { EXPECT_FALSE(tarnwell::util::log::gDefaultLogger.Enabled(tarnwell::util::log::Level::PANIC)); }
