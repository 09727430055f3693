/*
 * Checks, from one table of names, that the split into folder part and file name and the
 * completion with a final "\" handle drives, roots, empty names and both separators.
 */
#include <gtest/gtest.h>

#include "app/dovrelfile.h"

namespace {

struct NameCase {
  const char* Name;
  const char* Directory;
  const char* File;
  // A "\" is added unless the name already ends in a separator, so "D:" gives "D:\" and
  // "/HOME/IN/" stays.
  const char* Completed;
};

const NameCase NAME_CASES[] = {
    {"D:\\DATA\\A.TXT", "D:\\DATA\\", "A.TXT", "D:\\DATA\\A.TXT\\"},
    {"D:A.TXT", "D:", "A.TXT", "D:A.TXT\\"},
    {"D:", "D:", "", "D:\\"},
    {"A.TXT", "", "A.TXT", "A.TXT\\"},
    {"D:\\DATA\\", "D:\\DATA\\", "", "D:\\DATA\\"},
    {"\\", "\\", "", "\\"},
    {"", "", "", "\\"},
    {"E:\\IN\\SUB:X", "E:\\IN\\SUB:", "X", "E:\\IN\\SUB:X\\"},
    // "/" separates as "\" does, on either side and mixed with it.
    {"D:\\DATA/A.TXT", "D:\\DATA/", "A.TXT", "D:\\DATA/A.TXT\\"},
    {"C:/DATA/*.TXT", "C:/DATA/", "*.TXT", "C:/DATA/*.TXT\\"},
    {"SUB/*.TXT", "SUB/", "*.TXT", "SUB/*.TXT\\"},
    {"/HOME/IN/", "/HOME/IN/", "", "/HOME/IN/"},
    {"/HOME/IN", "/HOME/", "IN", "/HOME/IN\\"},
};

TEST(Names, SplitAndComplete) {
  for (const NameCase& c : NAME_CASES) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DosFolderPart(c.Name), c.Directory);
    EXPECT_EQ(FileNamePart(c.Name), c.File);
    EXPECT_EQ(CompleteDirectory(c.Name), c.Completed);
  }
}

}  // namespace
