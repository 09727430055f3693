// The command table against the frame layouts it names: every row frames
// in both directions, and a code without a row frames in neither.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "filer/filer.h"

namespace {

// Takes a command code through a full round trip without a port: FrameBuild makes a frame from one
// set of areas and the parser's start, feed and finish calls read it into another. FieldsOf links
// these areas to the codec by pointers, so they must outlive the build or the parse that uses
// them. The remaining tests hold the command table to its lookups, read sizes and name rule.
struct Areas {
  std::uint8_t Command = 0;
  std::uint8_t Sequence = 5;
  std::uint8_t Status = REPLY_STATUS_OK;
  // Four bytes each: a stamp's worth.
  std::uint16_t Len[2] = {4, 4};
  std::uint8_t Area[2][MAX_DATA_BYTES] = {{'A', '.', 'B', 'C'}, {'D', '.', 'E', 'F'}};
  bool Answer = false;
};

// Source and Store point at the same area, so one function serves both building and parsing.
// Source takes its length from Len at the time of the call, so a later change to Len does not
// reach it.
FrameFields FieldsOf(Areas& areas) {
  FrameFields fields;
  fields.Command = &areas.Command;
  fields.Sequence = &areas.Sequence;
  fields.Status = &areas.Status;
  for (int k = 0; k < 2; ++k) {
    fields.Len[k] = &areas.Len[k];
    fields.Source[k] = {areas.Area[k], areas.Len[k]};
    fields.Store[k] = areas.Area[k];
  }
  fields.Answer = &areas.Answer;
  fields.AnswerValue = 1;
  return fields;
}

ParseStatus BuildAndParse(FrameDirection direction, std::uint8_t code) {
  Areas sent;
  sent.Command = code;
  FrameBuffer frame;
  if (!FrameBuild(direction, FieldsOf(sent), false, frame)) return ParseStatus::Failed;
  Areas got;
  FrameParser parser;
  FrameParseStart(parser, direction, FieldsOf(got));
  FrameParseFeed(parser, frame.Bytes, frame.Count);
  const ParseStatus status = FrameParseFinish(parser);
  // got.Command starts at 0, so finding the code there shows that it came out of the frame.
  if (status == ParseStatus::Complete && (got.Command != code || got.Sequence != 5))
    return ParseStatus::Failed;
  return status;
}

TEST(CommandTable, CodesAndNamesAreUniqueAndEveryRowIsFound) {
  std::set<std::uint8_t> codes;
  std::set<std::string> names;
  for (const CommandInfo& info : FILER_COMMANDS) {
    EXPECT_TRUE(codes.insert(info.Code).second) << info.Name;
    EXPECT_TRUE(names.insert(info.Name).second) << info.Name;
    EXPECT_EQ(std::string(info.Name).rfind("CMD_", 0), 0u) << info.Name;
    // Compares addresses: the lookup must return the table's own row. That is why the loop takes
    // info by reference; a copy would never match.
    EXPECT_EQ(FilerCommandInfo(info.Code), &info) << info.Name;
  }
  // A new command has to raise this number too.
  EXPECT_EQ(codes.size(), 18u);
}

TEST(CommandTable, EveryRowFramesBothWays) {
  for (const CommandInfo& info : FILER_COMMANDS) {
    EXPECT_EQ(BuildAndParse(FrameDirection::Request, info.Code), ParseStatus::Complete) << info.Name;
    EXPECT_EQ(BuildAndParse(FrameDirection::Reply, info.Code), ParseStatus::Complete) << info.Name;
  }
}

TEST(CommandTable, CodesWithoutARowHaveNoLayout) {
  const std::uint8_t unused[] = {0x00, 0x02, 0x03, 0x11, 0x16, 0x3F, 0x42, 0xFF};
  for (const std::uint8_t code : unused) {
    // int{code} makes a failure print a number, where a std::uint8_t would come out as a
    // character.
    EXPECT_EQ(FilerCommandInfo(code), nullptr) << int{code};
    // An index equal to the row count means not found, so callers must check it before they use it
    // on an array.
    EXPECT_EQ(FilerCommandIndex(code), FILER_COMMAND_COUNT) << int{code};
    EXPECT_EQ(BuildAndParse(FrameDirection::Request, code), ParseStatus::Failed) << int{code};
    EXPECT_EQ(BuildAndParse(FrameDirection::Reply, code), ParseStatus::Failed) << int{code};
  }
}

// Only a block of data needs a read of a whole frame buffer.
TEST(CommandTable, ReadSizesOfTheReplies) {
  for (const CommandInfo& info : FILER_COMMANDS) {
    EXPECT_EQ(FilerReplyReadSize(info.Code), info.Code == CMD_READ ? 4196u : 100u) << info.Name;
  }
  // A code without a row gets the small size and not an error.
  EXPECT_EQ(FilerReplyReadSize(0x02), 100u);
}

// The names the emulator's log and its fail rules look for in a request.
TEST(CommandTable, RequestsThatCarryANameInTheirFirstArea) {
  std::set<std::uint8_t> carrying;
  for (const CommandInfo& info : FILER_COMMANDS) {
    if (FilerRequestCarriesName(info.Request)) carrying.insert(info.Code);
  }
  // Write and SetTime are left out because their first area holds a block or a stamp. Rename
  // counts by its old name.
  const std::set<std::uint8_t> expected = {CMD_DELETE,   CMD_CREATE, CMD_EXISTS,     CMD_MKDIR,
                                           CMD_OPEN,     CMD_RMDIR,  CMD_FIND_FIRST, CMD_GET_ATTR,
                                           CMD_SET_ATTR, CMD_RENAME};
  EXPECT_EQ(carrying, expected);
}

}  // namespace
