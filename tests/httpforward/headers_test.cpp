#include "httpforward/headers.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
