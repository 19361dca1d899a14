// The trace files' text mode: every LF becomes CR LF, whatever stands before it, for a text that
// fits the object's own buffer and for one that does not.
#include "platform/crlf_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace velm {
namespace {

std::string Repeat(const std::string& strPart, size_t nTimes) {
  std::string str;
  for (size_t i = 0; i < nTimes; ++i) str += strPart;
  return str;
}

struct CrLfCase {
  const char* pszName;
  std::string strText;
  std::string strStored;
};
void PrintTo(const CrLfCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class CrLfTextTest : public ::testing::TestWithParam<CrLfCase> {};

TEST_P(CrLfTextTest, StoresEveryLineFeedAsCrLf) {
  const CrLfCase& c = GetParam();
  const CrLfText text(c.strText.data(), c.strText.size());
  EXPECT_EQ(std::string(text.Data(), text.Size()), c.strStored);
}

// The object holds 16384 bytes itself: 8192 line feeds fill it exactly, one more does not fit.
INSTANTIATE_TEST_SUITE_P(
    Texts, CrLfTextTest,
    ::testing::Values(
        CrLfCase{"Empty", "", ""}, CrLfCase{"NoLineFeed", "abc", "abc"},
        CrLfCase{"LineFeeds", "[I] a\n\nb\n", "[I] a\r\n\r\nb\r\n"},
        CrLfCase{"AfterACarriageReturn", "b\r\n", "b\r\r\n"},
        CrLfCase{"WithANul", std::string("a\0\nb", 4), std::string("a\0\r\nb", 5)},
        CrLfCase{"FillsTheOwnBuffer", std::string(8192, '\n'), Repeat("\r\n", 8192)},
        CrLfCase{"OutgrowsTheOwnBuffer", std::string(8193, '\n'), Repeat("\r\n", 8193)},
        CrLfCase{"LongWithoutLineFeeds", std::string(20000, 'x'), std::string(20000, 'x')},
        CrLfCase{"LongEndingInALineFeed", std::string(9000, 'x') + "\n",
                 std::string(9000, 'x') + "\r\n"}),
    [](const ::testing::TestParamInfo<CrLfCase>& info) { return info.param.pszName; });

}  // namespace
}  // namespace velm
