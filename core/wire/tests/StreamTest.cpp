/*
 * Tests the message stream's wire format against a stream whose transport is memory. Outgoing
 * items are framed between a start mark (0A 00) and an end mark (09 00) and compared byte for byte
 * in hex. Bytes written by one stream are then fed to another and read back. Because CMemoryStream
 * controls exactly which bytes arrive and when, an empty feed surfaces as the read time-out.
 * Further groups check the rules for message state, the refusals for damaged input and for limits
 * (including how many incoming bytes stay unread), the item slots per reply, and how received
 * files appear in and leave the receive folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include "core/wire/Stream.h"
#include "core/wire/tests/support/Loopback.h"
#include "core/tests/support/Thrown.h"
#include "platform/CodePage.h"

using testing::HasSubstr;

using nvx_test::ThrownText;

namespace {

// A stream whose transport is memory: Refill hands out the next prepared
// chunk (a time-out when none is left), Flush collects what is sent.
class CMemoryStream : public CStream {
 public:
  // Everything Flush has taken out of the outgoing buffer, appended in order across calls.
  std::string sent;
  // Each Refill moves exactly one whole chunk into the incoming buffer, so how the feed is split
  // decides where reads must wait for more data.
  std::deque<std::string> feed;

  // One Flush call, so at most kStreamBufferSize bytes move to sent; longer output must already
  // have been flushed while it was written.
  void Send() { Flush(); }
  void Feed(const std::string& bytes) { feed.push_back(bytes); }

 protected:
  int Refill() override {
    // A non-zero result with nothing fed is what the read errors below report as the time-out
    // waiting for data, for example a text item announcing 5 bytes with only 2 fed.
    if (feed.empty()) return 1;
    const std::string chunk = feed.front();
    feed.pop_front();
    push_back(incoming_, chunk.data(), static_cast<int32_t>(chunk.size()));
    return 0;
  }
  int Flush() override {
    // Takes no more than one buffer's worth per call, even when outgoing_ holds more.
    const int32_t n = std::min(outgoing_.used, kStreamBufferSize);
    std::string bytes(static_cast<size_t>(n), '\0');
    pop_front(outgoing_, bytes.data(), n);
    sent += bytes;
    return 0;
  }
};

// Parses space-separated hex pairs such as "0A 00": a pair starts every third character, so for
// that 5-character input the loop reads at 0 and 3 and stops at 6. The input must keep exactly
// that layout.
std::string Hex(const std::string& hex) {
  std::string bytes;
  for (size_t at = 0; at + 1 < hex.size() + 1; at += 3) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

// Produces the layout Hex reads: upper-case pairs separated by single spaces, the first without a
// leading space; part holds a space, two digits and the terminator.
std::string ToHex(const std::string& bytes) {
  std::string hex;
  char part[4];
  for (unsigned char c : bytes) {
    std::snprintf(part, sizeof(part), hex.empty() ? "%02X" : " %02X", c);
    hex += part;
  }
  return hex;
}

// The whole trail of what fn throws (empty when it throws nothing).
// The message written between start and end mark by write.
std::string Framed(const std::function<void(CStream&)>& write) {
  // Wraps whatever write produces in a full message, checks both two-byte marks, and returns only
  // the bytes between them in hex, so the expectations below show the item encoding alone.
  CMemoryStream stream;
  stream.PutSOM();
  write(stream);
  stream.PutEOM();
  stream.Send();
  const std::string som = Hex("0A 00"), eom = Hex("09 00");
  EXPECT_EQ(stream.sent.substr(0, 2), som);
  EXPECT_EQ(stream.sent.substr(stream.sent.size() - 2), eom);
  return ToHex(stream.sent.substr(2, stream.sent.size() - 4));
}

class StreamTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time from sharing one receive
    // folder.
    folder_ = testing::TempDir() + "nvx-stream-" + std::to_string(getpid());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // Counts the entries directly in folder_, which shows which received files were created and
  // which were removed.
  size_t FilesInFolder() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder_),
                                             std::filesystem::directory_iterator()));
  }
  std::string folder_;
};

TEST(StreamGoldenTest, ItemsAreEncodedByteForByte) {
  // A text item is tag 01 00, then its length as an integer item (tag 03 00 and four little-endian
  // bytes), then the bytes with no terminator; 113 is 0x71.
  EXPECT_EQ(Framed([](CStream& s) { s.PutStr("abc"); }), "01 00 03 00 03 00 00 00 61 62 63");
  EXPECT_EQ(Framed([](CStream& s) { s.PutInt(113); }), "03 00 71 00 00 00");
  EXPECT_EQ(Framed([](CStream& s) { s.PutStr(""); }), "01 00 03 00 00 00 00 00");
  // Wide text counts its length in UTF-16 units (2 here) and sends each unit little-endian, so
  // U+20AC becomes AC 20.
  EXPECT_EQ(Framed([](CStream& s) { s.PutWStr(u"A\u20AC"); }),
            "02 00 03 00 02 00 00 00 41 00 AC 20");
  CValue number;
  number.type = kValueInt;
  number.ival = -2;
  // A value item is tag 06 00, then its type as a short item (04 00 01 00), then the payload as
  // its own item; -2 is FE FF FF FF in two's complement.
  EXPECT_EQ(Framed([&](CStream& s) { s.PutValue(number); }), "06 00 04 00 01 00 03 00 FE FF FF FF");
  CValue other;
  other.type = 7;
  // A type with no payload encoding writes only the tag and the type.
  EXPECT_EQ(Framed([&](CStream& s) { s.PutValue(other); }), "06 00 04 00 07 00");
}

// A reply's error text reaches every reader: one that reads the item as a
// C text (every peer before the second form, GetStr) gets the
// Windows-1252 message as before; GetErrorText gets the message whole,
// from the UTF-8 form after the first NUL where one is there and valid.
// Through nvxserver, a refusal showed the character as "?".
TEST(StreamErrorTextTest, EveryReaderGetsTheMessageItCanRead) {
  // The item holds the Windows-1252 form, with '?' for anything that code page lacks. Only when
  // something was replaced do a NUL and the UTF-8 form follow. CutAtANul shows the written text
  // ending at its own NUL, so the b never reaches the wire.
  const struct {
    const char* name;
    std::u16string written;  // by PutErrorText
    const char* item;        // the text item's bytes, in hex after its length
    const char* c_text;      // what a reader of C texts gets
    std::u16string whole;    // what GetErrorText gets
  } cases[] = {
      {"WithinTheCodePage", u"Caf\u00E9 \u20AC", "43 61 66 E9 20 80", "Caf\xE9 \x80",
       u"Caf\u00E9 \u20AC"},
      {"BeyondTheCodePage", u"'\u03A9' at 1",
       "27 3F 27 20 61 74 20 31 00 27 CE A9 27 20 61 74 20 31", "'?' at 1", u"'\u03A9' at 1"},
      {"CutAtANul", std::u16string(u"a\u03A9\0b", 4), "61 3F 00 61 CE A9", "a?", u"a\u03A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoding is checked first: the expected item bytes must be the tail of the framed hex,
    // after the tag and length.
    const std::string framed = Framed([&](CStream& s) { s.PutErrorText(c.written); });
    const std::string item = std::string(c.item);
    EXPECT_EQ(framed.substr(framed.size() - item.size()), item);
    // Each reader gets a fresh message, since a read consumes the message from the incoming
    // buffer.
    for (const bool whole : {false, true}) {
      CMemoryStream stream;
      stream.PutSOM();
      stream.PutErrorText(c.written);
      stream.PutEOM();
      stream.Send();
      CMemoryStream reader;
      reader.Feed(stream.sent);
      reader.CheckSOM();
      if (whole) {
        EXPECT_EQ(reader.GetErrorText(), c.whole);
      } else {
        // GetStr stops at the first NUL, so a reader of C texts sees only the Windows-1252 part.
        EXPECT_STREQ(reader.GetStr(), c.c_text);
      }
    }
  }
  // A peer's text: one with no NUL is Windows-1252 whole; after a NUL,
  // what is no valid UTF-8 leaves the text before it.
  for (const auto& [bytes, expected] :
       {std::pair<std::string, std::u16string>{"Caf\xE9", u"Caf\u00E9"},
        std::pair<std::string, std::u16string>{std::string("a?\0\xFF", 4), u"a?"}}) {
    CMemoryStream writer;
    writer.PutSOM();
    // Builds a text item by hand: PutShort writes the two tag bytes raw, then the length goes in
    // as an integer item, then the raw bytes follow.
    writer.PutShort(1);
    writer.PutInt(static_cast<int32_t>(bytes.size()));
    writer.Put(bytes.data(), static_cast<int>(bytes.size()));
    writer.PutEOM();
    writer.Send();
    CMemoryStream reader;
    reader.Feed(writer.sent);
    reader.CheckSOM();
    EXPECT_EQ(reader.GetErrorText(), expected);
  }
}

TEST_F(StreamTest, FileItemCarriesNameSizeAndBytes) {
  const std::string path = folder_ + "/f.bin";
  // Two bytes on disk, so the item below announces size 2 and carries 78 79.
  WriteWholeFile(path, "xy");
  CSimpleFile record;
  record.LocalPath = CStr(path.c_str());
  record.TransferName = CStr("N");
  // A file item is tag 07 00, then the transfer name as a text item, then the size as an integer
  // item, then the raw content; putting it also sets record.Size.
  EXPECT_EQ(Framed([&](CStream& s) { s.Put(record); }),
            "07 00 01 00 03 00 01 00 00 00 4E 03 00 02 00 00 00 78 79");
  EXPECT_EQ(record.Size, 2);
}

TEST_F(StreamTest, MissingFileFailsAfterTagAndName) {
  CMemoryStream stream;
  stream.PutSOM();
  CSimpleFile record;
  const std::string path = folder_ + "/missing";
  record.LocalPath = CStr(path.c_str());
  record.TransferName = CStr("N");
  // The tag and name are written before the file is opened, so they stay in the outgoing buffer
  // and the message is left open with no end mark.
  EXPECT_THAT(ThrownText([&] { stream.Put(record); }), HasSubstr("File " + path + " not found"));
  stream.Send();
  EXPECT_EQ(ToHex(stream.sent), "0A 00 07 00 01 00 03 00 01 00 00 00 4E");
}

TEST(StreamFramingTest, OutgoingMessageStateIsEnforced) {
  CMemoryStream stream;
  // Every write needs an open message; each refusal text is matched as the stream words it.
  EXPECT_THAT(ThrownText([&] { stream.PutStr("x"); }),
              HasSubstr("Unexpected Data. No start of message has been send yet."));
  EXPECT_THAT(ThrownText([&] { stream.PutEOM(); }),
              HasSubstr("Unexpected end of message. No start of message has been send yet."));
  stream.PutSOM();
  // A second start mark while a message is open is refused the same way.
  EXPECT_THAT(ThrownText([&] { stream.PutSOM(); }),
              HasSubstr("Unexpected start of message. No end of message has been send yet."));
}

// Replies written and not yet sent stay when the message after them is
// dropped half written: the refusal that replaces it follows them.
TEST(StreamFramingTest, DiscardDropsOnlyTheOpenMessage) {
  CMemoryStream stream;
  stream.PutSOM();
  stream.PutInt(0);
  stream.PutEOM();
  stream.PutSOM();
  stream.PutInt(0);
  stream.PutStr("half");
  // Only the bytes after the last start mark are dropped; the finished first message stays queued
  // ahead of the next one.
  stream.DiscardOutgoing();
  EXPECT_FALSE(stream.MessageOpen());
  stream.PutSOM();
  stream.PutInt(1);
  stream.PutEOM();
  stream.Send();
  // Two whole messages, carrying the integers 0 and 1, and nothing of the discarded "half".
  EXPECT_EQ(ToHex(stream.sent), "0A 00 03 00 00 00 00 00 09 00 0A 00 03 00 01 00 00 00 09 00");
}

TEST(StreamFramingTest, LongTextIsFlushedWhileItIsWritten) {
  CMemoryStream stream;
  stream.PutSOM();
  // 12000 bytes exceed one buffer, so the stream must flush while it copies the text.
  stream.PutStr(std::string(12000, 'q').c_str());
  EXPECT_LT(stream.OutgoingUsed(), kStreamBufferSize);
  // Nothing is lost or doubled: 2 bytes of start mark, 2 of text tag, 6 of length item and the
  // 12000 text bytes, split between sent and the buffer.
  EXPECT_EQ(stream.sent.size() + static_cast<size_t>(stream.OutgoingUsed()), 2u + 8u + 12000u);
}

struct ReadErrorCase {
  const char* name;
  const char* bytes;  // incoming hex
  std::function<void(CStream&)> read;
  const char* message;
  int32_t left_over;  // incoming bytes still unread afterwards
};

// left_over shows how far each failed read got. IntegerInsteadOfStart consumes the whole six-byte
// integer item and leaves the trailing 0A 00, while EndMarkInsteadOfStart consumes only the 09 00
// tag.
const ReadErrorCase kReadErrorCases[] = {
    {"IntegerInsteadOfStart", "03 00 05 00 00 00 0A 00", [](CStream& s) { s.CheckSOM(); },
     "Expected start of message. Recieved Data Type:3 (Module:Stream,Method:CheckEOM)", 2},
    {"EndMarkInsteadOfStart", "09 00 0A 00", [](CStream& s) { s.CheckSOM(); },
     "Unknown data type :9 (Module:Stream,Method:ClearData)", 2},
    {"IntegerInsteadOfText", "03 00 05 00 00 00 09 00", [](CStream& s) { s.GetStr(); },
     "Data type mismatch. Expected Type:1 Received Type:3 (Module:Stream,Method:CheckDataType)", 2},
    {"EndInsteadOfText", "09 00", [](CStream& s) { s.GetStr(); },
     "Unexpected end of message. Expected Data Type:1", 0},
    {"IntegerBeforeEnd", "03 00 05 00 00 00", [](CStream& s) { s.CheckEOM(); },
     "Expected end of message. Recieved Data Type:3", 0},
    {"NegativeTextLength", "01 00 03 00 FF FF FF FF", [](CStream& s) { s.GetStr(); },
     "Invalid text length received: -1. Accepted: 0 to 16777216", 0},
    {"HugeTextLength", "01 00 03 00 FF FF FF 7F", [](CStream& s) { s.GetStr(); },
     "Invalid text length received: 2147483647", 0},
    {"HugeWideLength", "02 00 03 00 00 00 00 01", [](CStream& s) { s.GetWStr(); },
     "Invalid text length received: 16777216. Accepted: 0 to 8388608", 0},
    {"NegativeFileSize", "07 00 01 00 03 00 01 00 00 00 4E 03 00 FE FF FF FF",
     [](CStream& s) {
       // The tag and name are read first; the size of -2 is then refused before any content is
       // read.
       CSimpleFile record;
       s.Get(record, true);
     },
     "Invalid file size received: -2", 0},
    {"HugeFileCount", "08 00 03 00 FF FF FF 7F", [](CStream& s) { s.GetFileList(true); },
     "Invalid file count received: 2147483647. Accepted: 0 to 10000", 0},
    {"TruncatedText", "01 00 03 00 05 00 00 00 61 62", [](CStream& s) { s.GetStr(); },
     "Fatal Error. Timeout waiting for data from the client", 0},
};

class StreamReadErrorTest : public testing::TestWithParam<ReadErrorCase> {};

TEST_P(StreamReadErrorTest, RefusesAndNamesTheFault) {
  const ReadErrorCase& c = GetParam();
  CMemoryStream stream;
  stream.Feed(Hex(c.bytes));
  EXPECT_THAT(ThrownText([&] { c.read(stream); }), HasSubstr(c.message));
  // The unread remainder pins down exactly where each refusal stops consuming input.
  EXPECT_EQ(stream.IncomingUsed(), c.left_over);
}

INSTANTIATE_TEST_SUITE_P(Damage, StreamReadErrorTest, testing::ValuesIn(kReadErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a receiving side allows: texts up to its text limit, file items
// only where allowed and up to their limit, refused before a file exists.
struct LimitCase {
  const char* name;
  // Limit in bytes for each text item; a wide text gets half of it in UTF-16 units.
  int32_t text_limit;
  // Largest accepted file content in bytes; kNoFileItems refuses file items outright.
  int64_t file_limit;
  const char* bytes;
  const char* message;  // "" when the item is accepted
};

// In WideTextBeyondLimit, a limit of 3 bytes admits 3 / 2 = 1 UTF-16 unit, so a length of 2 is
// refused.
const LimitCase kLimitCases[] = {
    {"TextWithinLimit", 3, kNoFileItems, "01 00 03 00 03 00 00 00 61 62 63", ""},
    {"TextBeyondLimit", 3, kNoFileItems, "01 00 03 00 04 00 00 00 61 62 63 64",
     "Invalid text length received: 4. Accepted: 0 to 3"},
    {"WideTextBeyondLimit", 3, kNoFileItems, "02 00 03 00 02 00 00 00 61 00 62 00",
     "Invalid text length received: 2. Accepted: 0 to 1"},
    {"FileWhereNoneBelongs", 100, kNoFileItems, "07 00 01 00 03 00 01 00 00 00 4E 03 00 00 00 00 00",
     "File items are not accepted here"},
    {"FileBeyondLimit", 100, 1, "07 00 01 00 03 00 01 00 00 00 4E 03 00 02 00 00 00 78 79",
     "File item of 2 bytes refused: the limit is 1 bytes"},
    {"FileWithinLimit", 100, 2, "07 00 01 00 03 00 01 00 00 00 4E 03 00 02 00 00 00 78 79", ""},
};

class StreamLimitTest : public StreamTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(StreamLimitTest, RefusedBeforeAnythingIsStored) {
  const LimitCase& c = GetParam();
  CMemoryStream stream;
  // The receive folder is set so that an accepted file item has somewhere to land and a refused
  // one can be seen not to.
  stream.SetReceiveFolder(folder_);
  stream.SetTextLimit(c.text_limit);
  stream.SetFileItemLimit(c.file_limit);
  stream.Feed(Hex(c.bytes));
  const std::string thrown = ThrownText([&] {
    char tag[2];
    // Reads the raw two-byte tag and lets ClearData consume the item of that type; the limits are
    // checked during that call.
    stream.Get(tag, 2);
    stream.ClearData(static_cast<int16_t>(tag[0]));
  });
  if (c.message[0] == '\0') {
    EXPECT_EQ(thrown, "");
  } else {
    EXPECT_THAT(thrown, HasSubstr(c.message));
    // The refusal comes before any file is created, so the folder stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(folder_));
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, StreamLimitTest, testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamSlotTest, TwentyFirstIntegerIsRefusedAndLeftUnread) {
  CMemoryStream stream;
  std::string bytes;
  // 21 integer items of value 7, six bytes each.
  for (int item_no = 0; item_no < 21; ++item_no) bytes += Hex("03 00 07 00 00 00");
  stream.Feed(bytes);
  // Starts the count of items for one reply; 20 integers of one type may be read before the next
  // one is refused.
  stream.ResetReplySlots();
  for (int item_no = 0; item_no < 20; ++item_no) EXPECT_EQ(stream.GetInt(), 7);
  EXPECT_THAT(ThrownText([&] { stream.GetInt(); }),
              HasSubstr("Too many reply items of type 3. At most 20 are read per reply"));
  // The 21st item is refused before it is consumed, so its six bytes remain; after another reset
  // it reads normally.
  EXPECT_EQ(stream.IncomingUsed(), 6);
  stream.ResetReplySlots();
  EXPECT_EQ(stream.GetInt(), 7);
}

TEST_F(StreamTest, EveryItemTypeRoundTripsInSmallPieces) {
  const std::string path = folder_ + "/source.bin";
  // 20000 bytes, more than one buffer; byte n holds n*7 cut to a byte, so the content differs from
  // position to position.
  std::string content(20000, '\0');
  for (size_t byte_no = 0; byte_no < content.size(); ++byte_no) {
    content[byte_no] = static_cast<char>(byte_no * 7);
  }
  WriteWholeFile(path, content);

  CMemoryStream writer;
  CValue text_value, wide_value, time_value;
  text_value.SetStr("t\xE9xt");
  wide_value.SetStrW(u"w\u0416");
  time_value.type = kValueTimestamp;
  time_value.tval = CTimestamp{2024, 2, 29, 23, 59, 58, 123};
  CSimpleFile file;
  file.LocalPath = CStr(path.c_str());
  // A transfer name with brackets and a backslash must arrive unchanged.
  file.TransferName = CStr("[NORVEX_DATA]\\A.FST");
  std::vector<CSimpleFile> files{file, file};
  writer.PutSOM();
  writer.PutStr("abc");
  writer.PutWStr(u"\u00C4bc");
  writer.PutInt(-5);
  // A short item built by hand: the tag bytes are written raw, then the value.
  writer.PutShort(kTagShort);
  writer.PutShort(-3);
  writer.PutTimestamp(time_value.tval);
  writer.PutValue(text_value);
  writer.PutValue(wide_value);
  writer.PutValue(time_value);
  writer.Put(file);
  writer.PutFileList(files);
  writer.PutEOM();
  writer.Send();

  CMemoryStream reader;
  reader.SetReceiveFolder(folder_);
  // 777-byte chunks make boundaries fall in the middle of items, so readers have to refill inside
  // tags, lengths and file content.
  for (size_t at = 0; at < writer.sent.size(); at += 777) reader.Feed(writer.sent.substr(at, 777));
  reader.CheckSOM();
  EXPECT_STREQ(reader.GetStr(), "abc");
  EXPECT_EQ(std::u16string(reader.GetWStr()), u"\u00C4bc");
  EXPECT_EQ(reader.GetInt(), -5);
  int16_t small = 0;
  reader.Get(small, true);
  EXPECT_EQ(small, -3);
  CTimestamp stamp;
  reader.Get(stamp, true);
  EXPECT_EQ(stamp.fraction, 123u);
  EXPECT_EQ(stamp.day, 29);
  CValue value;
  reader.Get(value, true);
  EXPECT_STREQ(value.sval, "t\xE9xt");
  reader.Get(value, true);
  EXPECT_EQ(std::u16string(value.wval), u"w\u0416");
  reader.Get(value, true);
  EXPECT_EQ(value.type, kValueTimestamp);
  EXPECT_EQ(value.tval.second, 58);
  CSimpleFile received;
  reader.Get(received, true);
  EXPECT_STREQ(received.TransferName.Text(), "[NORVEX_DATA]\\A.FST");
  EXPECT_EQ(received.Size, 20000);
  EXPECT_EQ(ReadWholeFile(received.LocalPath.Text()), content);
  // The list holds two received copies, each written as its own file.
  const std::vector<CSimpleFile>& list = reader.GetFileList(true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(ReadWholeFile(list[1].LocalPath.Text()), content);
  reader.CheckEOM();
  EXPECT_EQ(reader.IncomingUsed(), 0);
  EXPECT_EQ(FilesInFolder(), 4u);  // the source and three received files
}

TEST_F(StreamTest, ReceivedFilesAreRemovedWithTheStreamUnlessKept) {
  std::string kept_path;
  {
    CMemoryStream reader;
    reader.SetReceiveFolder(folder_);
    // Two identical one-byte file items, each received into its own file in folder_.
    reader.Feed(Hex("07 00 01 00 03 00 01 00 00 00 4E 03 00 01 00 00 00 5A") +
                Hex("07 00 01 00 03 00 01 00 00 00 4E 03 00 01 00 00 00 5A"));
    CSimpleFile first, second;
    reader.Get(first, true);
    reader.Get(second, true);
    kept_path = second.LocalPath.Text();
    // Keeping the second file exempts it from the stream's cleanup; the first is removed when the
    // stream goes out of scope.
    EXPECT_TRUE(reader.KeepReceivedFile(kept_path));
    EXPECT_EQ(FilesInFolder(), 2u);
  }
  EXPECT_EQ(FilesInFolder(), 1u);
  EXPECT_EQ(ReadWholeFile(kept_path), "Z");
}

TEST_F(StreamTest, FileCutShortLeavesNoFileBehind) {
  {
    CMemoryStream reader;
    reader.SetReceiveFolder(folder_);
    // Size 0x10 = 16 is announced but only 2 content bytes arrive, after which the empty feed
    // times out.
    reader.Feed(Hex("07 00 01 00 03 00 01 00 00 00 4E 03 00 10 00 00 00 5A 5A"));
    CSimpleFile record;
    EXPECT_THAT(ThrownText([&] { reader.Get(record, true); }),
                HasSubstr("Fatal Error. Timeout waiting for data from the client"));
    // The partly written file is gone once the read fails, while the stream still exists.
    EXPECT_EQ(FilesInFolder(), 0u);
  }
}

}  // namespace
