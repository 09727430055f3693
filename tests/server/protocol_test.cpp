// The request path: frames out of the byte stream, replies the client's
// parse accepts, the replay of a repeated request, and the faults.
#include "tests/server/server_test_support.h"

namespace servertest {
namespace {

// ---------------------------------------------------------------- worked request frames

struct WorkedRequest {
  // Becomes the last part of the generated test name, so each row needs its own label made of
  // letters, digits or underscores.
  const char* Label;
  const char* Line;
  std::uint8_t Command;
  std::uint8_t Sequence;
  // Not simply the size of Area0: the Read row expects 2048, the count asked for, with no area
  // bytes, and SetTime expects 0 beside its four stamp bytes.
  std::uint16_t Len0;
  const char* Area0;  // hexadecimal
  // Compared for a rename only. SetAttr has 0 here although its Area1 holds one byte.
  std::uint16_t Len1;
  const char* Area1;
};

// On the line a data byte 10 is sent twice, which keeps it apart from the 10 02 and 10 03 that
// open and close a frame. So Read's "10 10" is the single sequence number 0x10, and Write's "41 10
// 10 42" is the three bytes 41 10 42. Two-byte numbers have the low byte first: "03 00" is 3 and
// "00 08" is 2048. Connect also has four zero bytes ahead of its preamble.
const WorkedRequest WORKED_REQUESTS[] = {
    {"Connect", "00 00 00 00 16 16 16 10 02 01 40 00 01 02 10 03 10 BF", CMD_CONNECT, 0, 0, "", 0, ""},
    {"Read", "16 16 16 10 02 01 0C 10 10 01 02 00 00 00 08 10 03 53 2A", CMD_READ, 0x10, 2048, "", 0, ""},
    {"Exists", "16 16 16 10 02 01 08 03 01 02 05 00 58 2E 54 58 54 00 00 10 03 9D D0", CMD_EXISTS, 3, 5,
     "58 2E 54 58 54", 0, ""},
    {"SetAttr", "16 16 16 10 02 01 1A 09 01 02 05 00 58 2E 54 58 54 20 00 10 03 96 02", CMD_SET_ATTR, 9, 5,
     "58 2E 54 58 54", 0, "20"},
    {"Rename",
     "16 16 16 10 02 01 0D 01 01 02 05 00 41 2E 54 58 54 00 00 05 00 42 2E 54 58 54 00 00 10 03 A9 37",
     CMD_RENAME, 1, 5, "41 2E 54 58 54", 5, "42 2E 54 58 54"},
    {"Write", "16 16 16 10 02 01 15 02 01 02 00 00 03 00 41 10 10 42 10 03 E9 04", CMD_WRITE, 2, 3,
     "41 10 42", 0, ""},
    {"SetTime", "16 16 16 10 02 01 18 04 01 02 00 00 11 22 33 44 10 03 3B 8A", CMD_SET_TIME, 4, 0,
     "11 22 33 44", 0, ""},
    {"FindNext", "16 16 16 10 02 01 09 04 01 02 10 03 CC 41", CMD_FIND_NEXT, 4, 0, "", 0, ""},
};

// Runs on a fresh served root for each table row. The checks live in a helper so that one row can
// be delivered in many different cuttings.
class WorkedRequests : public Served, public testing::WithParamInterface<WorkedRequest> {
 protected:
  // Feeds the frame in the given pieces; it must decode to the table's
  // fields and bring exactly one reply echoing its command and sequence.
  void ExpectDecoded(const std::vector<Bytes>& pieces) {
    const WorkedRequest& c = GetParam();
    // The same frame is sent again for every cutting. Without a new start, the second and later
    // ones would count as repeats and be answered by replay.
    Restart();
    std::vector<Reply> replies;
    for (const Bytes& piece : pieces) {
      // Feed returns only what this piece brought, so the replies are gathered over all pieces. A
      // reply that came twice would show in the total.
      for (Reply& reply : Feed(piece)) replies.push_back(reply);
    }
    // Guards the indexing below. Inside a helper it leaves only the helper, so the remaining
    // cuttings of the row are still tried.
    ASSERT_EQ(replies.size(), 1u);
    // This is the outcome of parsing the reply frame. The status the server put into the reply is
    // not compared, so a row need not be a request that succeeds.
    EXPECT_EQ(replies[0].Status, ParseStatus::Complete);
    EXPECT_EQ(replies[0].Command, c.Command);
    EXPECT_EQ(replies[0].Sequence, c.Sequence);
    const ServerRequest& request = ServerLastRequest();
    EXPECT_EQ(request.Command, c.Command);
    EXPECT_EQ(request.Sequence, c.Sequence);
    EXPECT_EQ(request.Len[0], c.Len0);
    const Bytes area0 = FromHex(c.Area0);
    const Bytes area1 = FromHex(c.Area1);
    // Compares as many bytes as the table gives. An empty Area0 therefore compares two empty texts
    // and says nothing about what the server's area holds.
    EXPECT_EQ(Hex(request.Area[0], area0.size()), Hex(area0.data(), area0.size()));
    if (c.Command == CMD_RENAME) {
      EXPECT_EQ(request.Len[1], c.Len1);
    }
    EXPECT_EQ(Hex(request.Area[1], area1.size()), Hex(area1.data(), area1.size()));
  }
};

TEST_P(WorkedRequests, DecodeWholeByteByByteAndSplitAnywhere) {
  const Bytes line = FromHex(GetParam().Line);
  {
    SCOPED_TRACE("whole");
    ExpectDecoded({line});
  }
  {
    SCOPED_TRACE("byte by byte");
    std::vector<Bytes> bytes;
    // The inner braces make a vector holding the one byte b, not a vector of b zeros.
    for (std::uint8_t b : line) bytes.push_back({b});
    ExpectDecoded(bytes);
  }
  // Runs from 1 to size - 1 so that neither piece is empty. The 14 bytes of FindNext are cut in 13
  // places.
  for (std::size_t cut = 1; cut < line.size(); ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    ExpectDecoded({Bytes(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(cut)),
                   Bytes(line.begin() + static_cast<std::ptrdiff_t>(cut), line.end())});
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, WorkedRequests, testing::ValuesIn(WORKED_REQUESTS),
                         [](const testing::TestParamInfo<WorkedRequest>& row) {
                           return std::string(row.param.Label);
                         });

// ---------------------------------------------------------------- replies

using Replies = Served;

TEST_F(Replies, WorkedReplyFramesComeOutByteForByte) {
  // The middle byte is 0x10 on purpose, so that the READ reply below has to show it doubled.
  WriteFile(Root / "D" / "R.BIN", {0x41, 0x10, 0x42});
  fs::create_directories(Root / "D" / "SUB");
  const Reply connect = Exchange({CMD_CONNECT, 0});
  EXPECT_EQ(Hex(connect.Line.data(), connect.Line.size()), "16 16 16 10 02 01 40 00 81 02 00 00 10 03 FD AF");
  const Reply exists = Exchange({CMD_EXISTS, 3, "D:\\SUB"});
  EXPECT_EQ(Hex(exists.Line.data(), exists.Line.size()),
            "16 16 16 10 02 01 08 03 81 02 00 00 00 00 02 00 10 03 2B E2");
  // READ carries no name and works on the file opened here, so the order of these two requests
  // matters. It asks for 2048 bytes, but the file has three, and the reply's count is therefore 03
  // 00.
  ASSERT_EQ(Exchange({CMD_OPEN, 6, "D:\\R.BIN"}).ReplyStatus, SERVER_STATUS_OK);
  const Reply read = Exchange({CMD_READ, 7, "", "", {}, 2048});
  EXPECT_EQ(Hex(read.Line.data(), read.Line.size()),
            "16 16 16 10 02 01 0C 07 81 02 00 00 00 00 03 00 41 10 10 42 10 03 57 25");
}

TEST_F(Replies, EveryCommandsReplyParsesWithTheClientLayout) {
  // With every byte 0x10, each of the 2048 data bytes is doubled, so the block takes 4096 bytes on
  // the line.
  WriteFile(Root / "D" / "A.TXT", Bytes(2048, 0x10));
  // The order is a script in which later commands need the earlier ones. READ and GET_TIME fall
  // between OPEN and CLOSE, WRITE and SET_TIME between CREATE and the second CLOSE. RENAME turns
  // A.TXT into C.TXT before the listing, DELETE removes the B.TXT that CREATE made, and RMDIR
  // removes the folder MKDIR made.
  const std::uint8_t commands[] = {CMD_CONNECT,  CMD_EXISTS,   CMD_GET_ATTR, CMD_OPEN,       CMD_READ,
                                   CMD_GET_TIME, CMD_CLOSE,    CMD_CREATE,   CMD_WRITE,      CMD_SET_TIME,
                                   CMD_CLOSE,    CMD_SET_ATTR, CMD_RENAME,   CMD_FIND_FIRST, CMD_FIND_NEXT,
                                   CMD_DELETE,   CMD_MKDIR,    CMD_RMDIR,    CMD_DISCONNECT};
  std::uint8_t sequence = 1;
  for (std::uint8_t command : commands) {
    SCOPED_TRACE(FilerCommandInfo(command)->Name);
    Request request{command, sequence++, "D:\\A.TXT"};
    if (command == CMD_READ) request.Count = 2048;
    if (command == CMD_CREATE) request.Name = "D:\\B.TXT";
    if (command == CMD_WRITE) request.Data = Bytes(2048, 0x10);
    if (command == CMD_SET_TIME) request.Data = {0x21, 0x60, 0x52, 0x33};
    if (command == CMD_RENAME) request.Name2 = "D:\\C.TXT";
    if (command == CMD_FIND_FIRST) request.Name = "D:\\*.*";
    if (command == CMD_DELETE) request.Name = "D:\\B.TXT";
    if (command == CMD_MKDIR || command == CMD_RMDIR) request.Name = "D:\\NEW";
    const Reply reply = Exchange(request);
    EXPECT_EQ(reply.Status, ParseStatus::Complete);
    EXPECT_EQ(reply.Command, command);
    EXPECT_EQ(reply.ReplyStatus, SERVER_STATUS_OK);
    if (command == CMD_READ || command == CMD_WRITE) {
      EXPECT_EQ(reply.Count, 2048);
    }
    if (command == CMD_READ) {
      // Compares the whole buffer, which ParseReply sizes at MAX_DATA_BYTES, so this also needs
      // that constant to be 2048.
      EXPECT_TRUE(Bytes(reply.Data.begin(), reply.Data.end()) == Bytes(2048, 0x10));
    }
    if (command == CMD_EXISTS || command == CMD_FIND_NEXT) {
      EXPECT_TRUE(reply.Answer);
    }
    if (command == CMD_GET_ATTR) {
      EXPECT_EQ(reply.Attr, 0x20);
    }
    if (command == CMD_FIND_NEXT) {
      // A.TXT is already C.TXT by now, which leaves B.TXT as the first name the listing gives.
      EXPECT_EQ(EntryName(reply), "B.TXT");
    }
  }
  EXPECT_TRUE(fs::exists(Root / "D" / "C.TXT"));
}

// ---------------------------------------------------------------- the byte stream

using Stream = Served;

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

TEST_F(Stream, NoiseAheadOfAFrameIsSkippedAndBrokenFramesGetNoReply) {
  const Bytes exists = RequestFrame({CMD_EXISTS, 3, "X.TXT"});
  // Flipping one bit of the last byte spoils the check value and leaves the rest of the frame as
  // it was.
  Bytes badCrc = exists;
  badCrc.back() ^= 0x01;
  Bytes badHeader = exists;
  badHeader[8] = 0x05;  // the fourth header byte of a request is 01
  // The noise contains 16 10 02, the tail of a preamble with one 16 instead of three. It must not
  // be taken for the start of a frame.
  EXPECT_EQ(Feed(Join({{0x00, 0x07, 0x16, 0x10, 0x02, 0xFF}, exists})).size(), 1u);
  EXPECT_EQ(Feed(badCrc).size(), 0u);
  EXPECT_EQ(Feed(badHeader).size(), 0u);
  EXPECT_EQ(Feed(FromHex("16 16 16 10 02 01 77 01 01 02 10 03 00 00")).size(), 0u) << "unknown command";
  // Unlike the client's search, one more 16 ahead of the preamble still finds it.
  EXPECT_EQ(Feed(Join({{0x16}, RequestFrame({CMD_EXISTS, 4, "X.TXT"})})).size(), 1u);
  // Two requests were answered, the first and the last. The three broken frames must not count,
  // since the faults pick their replies by request number.
  EXPECT_EQ(ServerRequestCount(), 2u);
}

TEST_F(Stream, AFailedParseIsSearchedAgainFromTheByteAfterItsStart) {
  // The first 14 bytes of this frame end after the length, 0A 00 for ten letters, and the two
  // letters "LO". The parser still wants eight name bytes and takes them from the frame behind.
  const Bytes cut = RequestFrame({CMD_EXISTS, 3, "LONGER.TXT"});
  const Bytes whole = RequestFrame({CMD_EXISTS, 4, "X.TXT"});
  // The cut frame's length field swallows the next frame; its parse fails,
  // and the request inside it is found on the search that follows.
  const std::vector<Reply> replies = Feed(Join({Bytes(cut.begin(), cut.begin() + 14), whole}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Sequence, 4);
}

TEST_F(Stream, AGapInsideAFrameGivesItUpSoTheNextRequestIsAnswered) {
  const Bytes write = RequestFrame({CMD_WRITE, 2, "", "", Bytes(2048, 0x55)});
  // 14 bytes come before the block, so this holds 36 of the 2048 data bytes and the parser is left
  // waiting for the rest.
  const Bytes head(write.begin(), write.begin() + 50);
  const Bytes exists = RequestFrame({CMD_EXISTS, 3, "X.TXT"});
  EXPECT_EQ(Feed(head).size(), 0u);
  EXPECT_TRUE(ServerInsideFrame());
  EXPECT_EQ(Feed(exists).size(), 0u) << "without the gap, taken as block data";

  // Drops the half-read frame of the first part, so that the second part differs from it only by
  // the gap.
  Restart();
  EXPECT_EQ(Feed(head).size(), 0u);
  // The test reports the gap itself instead of letting time pass, so nothing here depends on the
  // clock.
  ServerGap();
  EXPECT_FALSE(ServerInsideFrame());
  const std::vector<Reply> replies = Feed(exists);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Command, CMD_EXISTS);
}

// ---------------------------------------------------------------- replay

using Replay = Served;

TEST_F(Replay, LostReplyMidFileIsReplayedWithoutWritingTheBlockTwice) {
  ServerFaults faults;
  // Counts requests from 1, not sequence numbers: CONNECT, CREATE and the first WRITE are 1 to 3,
  // so the fourth is the WRITE with sequence 3.
  faults.DropReplies = {4};
  Restart(faults);
  const Bytes block1(2048, 0x11);
  const Bytes block2(2048, 0x22);
  ASSERT_EQ(Feed(RequestFrame({CMD_CONNECT, 0})).size(), 1u);
  ASSERT_EQ(Feed(RequestFrame({CMD_CREATE, 1, "D:\\F.BIN"})).size(), 1u);
  ASSERT_EQ(Feed(RequestFrame({CMD_WRITE, 2, "", "", block1})).size(), 1u);
  const Bytes second = RequestFrame({CMD_WRITE, 3, "", "", block2});
  EXPECT_EQ(Feed(second).size(), 0u) << "request 4 is dropped";
  // Sends the very same bytes again, as a client does when no reply came. The block was already
  // written the first time, and only the reply was lost.
  const std::vector<Reply> retry = Feed(second);
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].ReplyStatus, SERVER_STATUS_OK);
  EXPECT_EQ(retry[0].Sequence, 3);
  EXPECT_EQ(retry[0].Count, 2048);
  ASSERT_EQ(Feed(RequestFrame({CMD_CLOSE, 4})).size(), 1u);
  Bytes expected = block1;
  expected.insert(expected.end(), block2.begin(), block2.end());
  // The file must be 4096 bytes long. Running the repeated WRITE as a new one would append the
  // second block again and make it 6144.
  EXPECT_TRUE(ReadFile(Root / "D" / "F.BIN") == expected);
}

TEST_F(Replay, OnlyTheSameBytesAreReplayed) {
  WriteFile(Root / "D" / "A.TXT", Text("0123456789"));
  ASSERT_EQ(Exchange({CMD_OPEN, 1, "D:\\A.TXT"}).ReplyStatus, SERVER_STATUS_OK);
  const Reply first = Exchange({CMD_READ, 2, "", "", {}, 4});
  // Same bytes as the request before, so the earlier reply is sent again and the file position
  // stays at 4.
  const Reply again = Exchange({CMD_READ, 2, "", "", {}, 4});
  // Same sequence number but another count, so the bytes differ and the read is run: it gives
  // "456" from position 4. Had the repeat moved the position to 8, this would start at "8".
  const Reply otherCount = Exchange({CMD_READ, 2, "", "", {}, 3});
  const Reply otherSequence = Exchange({CMD_READ, 3, "", "", {}, 3});
  EXPECT_EQ(std::string(first.Data.begin(), first.Data.begin() + 4), "0123");
  EXPECT_TRUE(again.Line == first.Line);
  EXPECT_EQ(std::string(otherCount.Data.begin(), otherCount.Data.begin() + 3), "456");
  EXPECT_EQ(std::string(otherSequence.Data.begin(), otherSequence.Data.begin() + 3), "789");
}

TEST_F(Replay, ARepeatedConnectStartsAfreshAgain) {
  WriteFile(Root / "D" / "A.TXT", Text("a"));
  ASSERT_EQ(Exchange({CMD_CONNECT, 0}).ReplyStatus, SERVER_STATUS_OK);
  ASSERT_EQ(Exchange({CMD_OPEN, 1, "D:\\A.TXT"}).ReplyStatus, SERVER_STATUS_OK);
  ASSERT_EQ(Exchange({CMD_CONNECT, 0}).ReplyStatus, SERVER_STATUS_OK);
  ASSERT_EQ(Exchange({CMD_OPEN, 1, "D:\\A.TXT"}).ReplyStatus, SERVER_STATUS_OK);
  ASSERT_EQ(Exchange({CMD_CONNECT, 0}).ReplyStatus, SERVER_STATUS_OK);
  // The last CONNECT has the same bytes as the earlier ones, yet it must be run and close the
  // file. Had it merely been answered, A.TXT would still be open and this READ would succeed.
  EXPECT_EQ(Exchange({CMD_READ, 1, "", "", {}, 1}).ReplyStatus, SERVER_STATUS_BAD_REQUEST)
      << "file left open";
}

// ---------------------------------------------------------------- faults

class Faults : public Served {
 protected:
  // Sends requests 1..n, each a different EXISTS; how many replies had gone
  // out after each, and the replies parsed.
  std::vector<std::size_t> RepliesPerRequest(int n, std::vector<Reply>* replies = nullptr) {
    // Holds running totals since the last Restart, which clears the list of replies. The caller
    // restarts first; this helper does not.
    std::vector<std::size_t> counts;
    for (int i = 1; i <= n; ++i) {
      // The changing sequence number makes each frame different from the one before, so none is
      // answered by replay.
      const Bytes frame = RequestFrame({CMD_EXISTS, static_cast<std::uint8_t>(i), "A.TXT"});
      ServerFeed(frame.data(), frame.size());
      counts.push_back(Sent().size());
    }
    for (const ServerTransmission& t : Sent()) {
      // One entry for each transmission, not for each request. Once a reply is dropped or held
      // back, entry i no longer belongs to request i + 1.
      if (replies != nullptr) replies->push_back(ParseReply(t.Frame.Bytes, t.Frame.Count));
    }
    return counts;
  }
};

TEST_F(Faults, LineFaultsSpoilTheChosenReplyOnly) {
  ServerFaults faults;
  // Reply numbers count from 1 while the lists below count from 0, so reply 2 is checked at index
  // 1.
  faults.CorruptReplies = {2};
  faults.CutReplies = {3};
  faults.PauseReplies = {4};
  faults.PauseMs = 120;
  Restart(faults);
  std::vector<Reply> replies;
  RepliesPerRequest(5, &replies);
  ASSERT_EQ(Sent().size(), 5u);
  EXPECT_EQ(replies[0].Status, ParseStatus::Complete);
  EXPECT_EQ(replies[1].Status, ParseStatus::Failed) << "corrupted";
  EXPECT_EQ(replies[2].Status, ParseStatus::Failed) << "cut";
  EXPECT_LT(Sent()[2].Frame.Count, Sent()[0].Frame.Count);
  EXPECT_EQ(replies[3].Status, ParseStatus::Complete) << "paused, whole";
  EXPECT_EQ(Sent()[3].PauseMs, 120u);
  // With the next line, this puts the pause inside the frame: at least one byte goes out before it
  // and at least one after.
  EXPECT_GT(Sent()[3].PauseAt, 0u);
  EXPECT_LT(Sent()[3].PauseAt, Sent()[3].Frame.Count);
  // The pause length is set for the whole server, but a reply that was not chosen must carry none.
  EXPECT_EQ(Sent()[0].PauseMs, 0u);
  EXPECT_EQ(replies[4].Status, ParseStatus::Complete);
}

// The reply to request 2 is held until request 3 is answered, then goes
// right ahead of that reply, whole, in the same write.
TEST_F(Faults, ABurstReplyGoesOutAheadOfTheNextOne) {
  ServerFaults faults;
  faults.BurstReplies = {2};
  Restart(faults);
  // Request 2 adds nothing to the total. Request 3 adds one transmission that carries two replies,
  // so four requests end at 3.
  EXPECT_EQ(RepliesPerRequest(4), (std::vector<std::size_t>{1, 1, 2, 3}));
  ASSERT_EQ(SentAhead().size(), 3u);
  EXPECT_TRUE(SentAhead()[0].empty());
  // Read from SentAhead because the sink copies the held frame there and clears the pointer in the
  // transmission it keeps.
  const Reply held = ParseReply(SentAhead()[1].data(), SentAhead()[1].size());
  EXPECT_EQ(held.Status, ParseStatus::Complete);
  EXPECT_EQ(held.Sequence, 2);
  EXPECT_EQ(ParseReply(Sent()[1].Frame.Bytes, Sent()[1].Frame.Count).Sequence, 3);
  EXPECT_TRUE(SentAhead()[2].empty());
}

TEST_F(Faults, SilenceAfterNRequests) {
  ServerFaults faults;
  faults.SilentAfter = 3;
  Restart(faults);
  EXPECT_EQ(RepliesPerRequest(5), (std::vector<std::size_t>{1, 2, 3, 3, 3}));
}

TEST_F(Faults, DropRateIsReproducibleFromTheSeed) {
  ServerFaults faults;
  faults.DropRate = 0.5;
  faults.Seed = 42;
  Restart(faults);
  const std::vector<std::size_t> first = RepliesPerRequest(64);
  Restart(faults);
  // Comparing the running totals checks which requests lost their reply, not just how many: 1, 1,
  // 2 and 1, 2, 2 end alike but differ in the middle.
  EXPECT_EQ(RepliesPerRequest(64), first);
  EXPECT_GT(first.back(), 0u);
  EXPECT_LT(first.back(), 64u);
  faults.Seed = 43;
  Restart(faults);
  EXPECT_NE(RepliesPerRequest(64), first);
}

// Byte noise in one direction, and what 64 requests then bring: how many
// replies go out, and how many of those parse whole.
struct NoiseCase {
  const char* Name;
  // The first number is the share of bytes changed, the second the share of bytes lost.
  ByteNoise In;
  ByteNoise Out;
  // Can be above Whole: a reply with every byte changed still goes out, but one that lost every
  // byte is not sent at all.
  std::size_t Sent;
  std::size_t Whole;
};

const NoiseCase NOISE_CASES[] = {
    {"Quiet", {}, {}, 64, 64},
    {"EveryRequestByteChanged", {1, 0}, {}, 0, 0},
    {"EveryRequestByteLost", {0, 1}, {}, 0, 0},
    {"EveryReplyByteChanged", {}, {1, 0}, 64, 0},
    {"EveryReplyByteLost", {}, {0, 1}, 0, 0},
};

TEST_F(Faults, ByteNoiseSpoilsEachDirectionOnItsOwn) {
  for (const NoiseCase& c : NOISE_CASES) {
    SCOPED_TRACE(c.Name);
    ServerFaults faults;
    faults.NoiseIn = c.In;
    faults.NoiseOut = c.Out;
    Restart(faults);
    std::vector<Reply> replies;
    RepliesPerRequest(64, &replies);
    EXPECT_EQ(replies.size(), c.Sent);
    // The count comes back as a signed number, hence the cast of the expected one.
    EXPECT_EQ(std::count_if(replies.begin(), replies.end(),
                            [](const Reply& r) { return r.Status == ParseStatus::Complete; }),
              static_cast<std::ptrdiff_t>(c.Whole));
  }
}

TEST_F(Faults, ByteNoiseChangesEveryByteItTouchesAndFollowsTheSeed) {
  // An undisturbed reply to the same request, as the measure for the noisy one. The bytes are
  // copied out because the next Restart clears the list they came from.
  const Bytes clean = [&] {
    Restart();
    RepliesPerRequest(1);
    return Bytes(Sent()[0].Frame.Bytes, Sent()[0].Frame.Bytes + Sent()[0].Frame.Count);
  }();
  ServerFaults faults;
  faults.NoiseOut = {1, 0};
  Restart(faults);
  RepliesPerRequest(1);
  ASSERT_EQ(Sent()[0].Frame.Count, clean.size());
  // At rate 1 every byte must differ, so the noise may not replace a byte by the same value. No
  // byte is lost either, which the equal length above shows.
  for (std::size_t i = 0; i < clean.size(); ++i) EXPECT_NE(Sent()[0].Frame.Bytes[i], clean[i]) << i;

  const auto linePattern = [&](std::uint64_t seed) {
    ServerFaults some;
    // If each byte is hit on its own, a 20-byte reply escapes both kinds of noise in about 0.9^20,
    // or 12%, of cases. Out of 64, some should thus be spoiled and some whole.
    some.NoiseOut = {0.05, 0.05};
    some.Seed = seed;
    Restart(some);
    RepliesPerRequest(64);
    std::vector<Bytes> lines;
    for (const ServerTransmission& t : Sent())
      lines.emplace_back(t.Frame.Bytes, t.Frame.Bytes + t.Frame.Count);
    return lines;
  };
  const std::vector<Bytes> first = linePattern(42);
  EXPECT_EQ(linePattern(42), first);
  EXPECT_NE(linePattern(43), first);
  const auto spoiled = std::count_if(first.begin(), first.end(), [](const Bytes& b) {
    return ParseReply(b.data(), b.size()).Status != ParseStatus::Complete;
  });
  EXPECT_GT(spoiled, 0);
  EXPECT_LT(spoiled, 64);
}

// What a rate fault does to one reply, read from what was sent.
struct RateCase {
  const char* Name;
  // A pointer to the member of ServerFaults to set, so that one test body serves each kind of
  // rate.
  double ServerFaults::*Rate;
  bool (*Spoiled)(const ServerTransmission& sent, const Reply& parsed);
};

const RateCase RATE_CASES[] = {
    {"Cut", &ServerFaults::CutRate,
     [](const ServerTransmission&, const Reply& parsed) { return parsed.Status == ParseStatus::Failed; }},
    {"Pause", &ServerFaults::PauseRate,
     [](const ServerTransmission& sent, const Reply& parsed) {
       // The test sets no pause length, so 200 is what the server uses when none is given. A
       // paused reply must also still parse, as only its timing is disturbed.
       return sent.PauseMs == 200 && sent.PauseAt > 0 && sent.PauseAt < sent.Frame.Count &&
              parsed.Status == ParseStatus::Complete;
     }},
};

TEST_F(Faults, RateFaultsSpoilAShareOfTheRepliesAsTheSeedDraws) {
  for (const RateCase& c : RATE_CASES) {
    SCOPED_TRACE(c.Name);
    const auto spoiledPattern = [&](double rate, std::uint64_t seed) {
      ServerFaults faults;
      // Reads as faults.*(c.Rate), which sets the rate this row names and leaves the other
      // settings alone.
      faults.*c.Rate = rate;
      faults.Seed = seed;
      Restart(faults);
      std::vector<Reply> replies;
      RepliesPerRequest(64, &replies);
      std::vector<bool> spoiled;
      for (std::size_t i = 0; i < replies.size(); ++i) spoiled.push_back(c.Spoiled(Sent()[i], replies[i]));
      // An EXPECT because the lambda returns a value, where ASSERT would not compile. The count
      // also justifies pairing Sent()[i] with replies[i] above.
      EXPECT_EQ(replies.size(), 64u) << "every request is answered";
      return spoiled;
    };
    EXPECT_EQ(spoiledPattern(1, 7), std::vector<bool>(64, true));
    // Rate 0 shows that the row's own check does not fire on an undisturbed reply; without this,
    // the result for rate 1 would prove little.
    EXPECT_EQ(spoiledPattern(0, 7), std::vector<bool>(64, false));
    const std::vector<bool> half = spoiledPattern(0.5, 42);
    const auto count = std::count(half.begin(), half.end(), true);
    EXPECT_GT(count, 0);
    EXPECT_LT(count, 64);
    EXPECT_EQ(spoiledPattern(0.5, 42), half);
    EXPECT_NE(spoiledPattern(0.5, 43), half);
  }
}

TEST_F(Faults, ImposedFailuresAnswerTheStatusWithoutRunningTheRequest) {
  WriteFile(Root / "C" / "X.TXT", Text("x"));
  WriteFile(Root / "C" / "Y.TXT", Text("y"));
  ServerFaults faults;
  // Each entry is a command and a name. An empty name matches any name, and a missing command
  // matches any command. "X.TXT" is found in the full path C:\X.TXT, and c:\secret below shows
  // that case does not matter.
  faults.Failures = {{CMD_DELETE, "X.TXT"}, {CMD_MKDIR, ""}, {std::nullopt, "C:\\SECRET"}};
  faults.FailStatus = 0x83;
  Restart(faults);
  // StatusOf puts its own running number in place of the 0, so no two requests in a row are the
  // same and none is replayed.
  EXPECT_EQ(StatusOf({CMD_DELETE, 0, "C:\\X.TXT"}), 0x83);
  EXPECT_EQ(StatusOf({CMD_DELETE, 0, "C:\\Y.TXT"}), SERVER_STATUS_OK);
  EXPECT_EQ(StatusOf({CMD_MKDIR, 0, "C:\\NEW"}), 0x83);
  EXPECT_EQ(StatusOf({CMD_CREATE, 0, "C:\\SECRET"}), 0x83);
  EXPECT_EQ(StatusOf({CMD_EXISTS, 0, "c:\\secret"}), 0x83);
  // The entry for X.TXT names DELETE, so another command on the same file runs as usual.
  EXPECT_EQ(StatusOf({CMD_EXISTS, 0, "C:\\X.TXT"}), SERVER_STATUS_OK);
  // The disk shows what was really run: X.TXT survived its refused DELETE, while Y.TXT, which no
  // entry matches, is gone. NEW and SECRET were never made.
  EXPECT_TRUE(fs::exists(Root / "C" / "X.TXT"));
  EXPECT_FALSE(fs::exists(Root / "C" / "Y.TXT"));
  EXPECT_FALSE(fs::exists(Root / "C" / "NEW"));
  EXPECT_FALSE(fs::exists(Root / "C" / "SECRET"));
}

}  // namespace
}  // namespace servertest
