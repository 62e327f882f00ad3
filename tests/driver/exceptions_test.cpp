/*
 * Checks the exception classes and the text they carry. Messages are held as code page 1251 bytes,
 * and Cp1251ToUtf8 turns them into UTF-8 for comparison with the literals here.
 */
#include <gtest/gtest.h>

#include <string>

#include "dartline/exceptions.hpp"

namespace dartline {
namespace {

TEST(Exceptions, SerialIOMessagesAreCodePage1251AndConvertToUtf8) {
  struct Case {
    ESerialIO::Reason reason;
    const char* utf8;
  };
  const Case cases[] = {
      {ESerialIO::Reason::CantGetSost, "Can't GetSost"},
      {ESerialIO::Reason::CantReset, "Can't Reset"},
      {ESerialIO::Reason::ReceiptNotConfirmed, "Невыполнено подтверждение приема"},
      {ESerialIO::Reason::CannotSetParameters, "Невозможно установить параметры"},
      {ESerialIO::Reason::CannotStopDispenser, "Невозможно произвести останов ТРК (Dresser)"},
  };
  for (const Case& c : cases) {
    const ESerialIO e(c.reason);
    EXPECT_EQ(Cp1251ToUtf8(e.what()), c.utf8);
    EXPECT_EQ(std::string(e.what()), std::string(ESerialIO::MessageOf(c.reason)));
    EXPECT_EQ(e.reason(), c.reason);
  }
  // The 30 Cyrillic letters and two spaces take 32 bytes in code page 1251 but would take 62 in
  // UTF-8, so the size tells which encoding is stored.
  EXPECT_EQ(std::string(ESerialIO(ESerialIO::Reason::ReceiptNotConfirmed).what()).size(), 32u)
      << "one byte per character";
}

TEST(Exceptions, AllDeriveFromExceptionAndStdException) {
  // Taking a std::exception reference checks both bases: the call compiles only if the type
  // converts to it, and the cast then looks for Exception.
  const auto isBase = [](const std::exception& e) {
    return dynamic_cast<const Exception*>(&e) != nullptr;
  };
  EXPECT_TRUE(isBase(ESerialIO(ESerialIO::Reason::CantReset)));
  EXPECT_TRUE(isBase(ERangeError()));
  EXPECT_TRUE(isBase(EAbstractError()));
  EXPECT_TRUE(isBase(EZeroDivide()));
  EXPECT_TRUE(isBase(EInvalidOp()));
}

TEST(Exceptions, Cp1251CoversTheUpperHalf) {
  EXPECT_EQ(Cp1251ToUtf8("\xA8\xB8\xB9\x88"), "Ёё№€");
  EXPECT_EQ(Cp1251ToUtf8("\xC0\xFF"), "Ая");
  EXPECT_EQ(Cp1251ToUtf8("\x98"), "\xEF\xBF\xBD") << "the one unassigned byte";
  EXPECT_EQ(Cp1251ToUtf8(""), "");
}

// A message of 500 characters is kept as 127 and still ends in a terminator, since what() is read
// as a C string.
TEST(Exceptions, LongMessagesAreCutNotOverrun) {
  const std::string longText(500, 'x');
  const Exception e(longText);
  EXPECT_EQ(std::string(e.what()), std::string(127, 'x'));
}

}  // namespace
}  // namespace dartline
