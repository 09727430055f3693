// Names the rows of a case table (any record with a Name) in failure
// messages and in the names of parameterised tests. The templates stand in
// the unnamed namespace that each test file's tables stand in, which is
// where GoogleTest looks for PrintTo.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace e2e {
namespace {

template <typename Case>
requires requires(const Case& c) { c.Name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& row) {
  return row.param.Name;
}

}  // namespace
}  // namespace e2e
