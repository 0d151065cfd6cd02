// The target that owns the tests' precompiled header; it runs no test of its own.
#include <gtest/gtest.h>
