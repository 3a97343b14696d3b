// The token and the start URL that start-up publishes, what the program's
// arguments ask for, and what it tells the user about the page's address.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "startup.hpp"

namespace pv {
namespace {

TEST(Startup, TokenIs48LowerHexAndFresh) {
  std::string a = randomToken(), b = randomToken();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(startURL(5123, a), "http://127.0.0.1:5123/?token=" + a);
}

// Only an empty argument list starts the program: --help and --version
// answer (help first when both are given), and anything else, also a word
// that looks like them, is refused rather than ignored.
TEST(StartArguments, OnlyNoArgumentsStartsTheProgram) {
  struct {
    std::vector<std::string_view> args;
    startAsk ask;
    const char* unknown;
  } const cases[] = {
      {{}, startAsk::run, ""},
      {{"--help"}, startAsk::help, ""},
      {{"--version"}, startAsk::version, ""},
      {{"--version", "--help"}, startAsk::help, ""},
      {{"--help", "--help"}, startAsk::help, ""},
      {{"-h"}, startAsk::unknown, "-h"},
      {{"--HELP"}, startAsk::unknown, "--HELP"},
      {{"--help=1"}, startAsk::unknown, "--help=1"},
      {{""}, startAsk::unknown, ""},
      {{"--version", "COM7"}, startAsk::unknown, "COM7"},
      {{"apply", "--help"}, startAsk::unknown, "apply"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) {
      shown += '[';
      shown += a;
      shown += ']';
    }
    const startArguments got = readStartArguments(c.args);
    EXPECT_EQ(got.ask, c.ask) << shown;
    EXPECT_EQ(got.unknown, c.unknown) << shown;
  }
}

TEST(StartArguments, TheHelpNamesTheOptionsAndFitsATerminal) {
  const std::string help = helpText();
  for (const char* word : {"--help", "--version", "ZORIVANTEL_PV_RECORD_DIR",
                           "ZORIVANTEL_PV_TEST_URL_FILE", "pv-tag --help"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  // Every line fits a terminal of 80 columns.
  for (std::size_t at = 0, end; at < help.size(); at = end + 1) {
    end = help.find('\n', at);
    if (end == std::string::npos) end = help.size();
    EXPECT_LE(end - at, 79u) << help.substr(at, end - at);
  }
}

durations quick(std::chrono::milliseconds arrival) {
  durations d;
  d.browserDelay = std::chrono::milliseconds(1);
  d.pageArrival = arrival;
  return d;
}

const std::string url = "http://127.0.0.1:5123/?token=abc";

// The address reaches the user when the browser could not be started, or
// when it started and no page of the program's came; never when a page did.
TEST(OfferPage, TellsTheAddressWhenNoPageCame) {
  const struct {
    const char* what;
    bool opens;
    bool pageDuringOpen;
    addressOffer expected;
    std::string told;
  } cases[] = {
      {"the browser cannot be started", false, false, addressOffer::browserFailed,
       pageAddressNotice(url, error{"cannot start rundll32: winapi error #2"})},
      {"started, and no page came", true, false, addressOffer::noPage, pageNotShownNotice(url, 0)},
      {"started, and the page came", true, true, addressOffer::pageCame, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app a("t", quick(std::chrono::milliseconds(c.pageDuringOpen ? 60000 : 50)));
    std::vector<std::string> opened, told;
    const addressOffer got = offerPage(
        a, url,
        [&](const std::string& u) -> status {
          opened.push_back(u);
          if (c.pageDuringOpen) a.sessionEpoch.fetch_add(1);
          if (!c.opens) return fail("cannot start rundll32: winapi error #2");
          return {};
        },
        [&](const std::string& text) { told.push_back(text); });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(opened, std::vector<std::string>{url});
    EXPECT_EQ(told, c.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.told});
  }
}

// A page that opens its session a while after the browser started (a slow
// first start of the browser) ends the wait: nothing is told.
TEST(OfferPage, APageThatComesLateEndsTheWait) {
  app a("t", quick(std::chrono::milliseconds(60000)));
  std::thread browser;
  std::vector<std::string> told;
  const addressOffer got = offerPage(
      a, url,
      [&](const std::string&) -> status {
        browser = std::thread([&a] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          a.sessionEpoch.fetch_add(1);
        });
        return {};
      },
      [&](const std::string& text) { told.push_back(text); });
  browser.join();
  EXPECT_EQ(got, addressOffer::pageCame);
  EXPECT_TRUE(told.empty());
}

// The program ending meanwhile tells nothing.
TEST(OfferPage, NothingIsToldOnceTheProgramEnds) {
  app a("t", quick(std::chrono::milliseconds(60000)));
  std::vector<std::string> told;
  const addressOffer got = offerPage(
      a, url,
      [&](const std::string&) -> status {
        a.terminate();
        return {};
      },
      [&](const std::string& text) { told.push_back(text); });
  EXPECT_EQ(got, addressOffer::ended);
  EXPECT_TRUE(told.empty());
}

TEST(OfferPage, TheNoticeGivesTheAddressAndTheWait) {
  EXPECT_EQ(pageNotShownNotice(url, 15),
            "No browser showed the program's page within 15 seconds of being asked to open it.\n"
            "Open this address in a browser on this computer:\n\n" +
                url +
                "\n\nUntil the page is open, the program ends by itself 60 to 90 seconds after "
                "it started.");
}

}  // namespace
}  // namespace pv
