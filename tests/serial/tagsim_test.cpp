// The simulated tag seen through the real COM port: its reply forms, the
// misbehaviours it offers, and a restart that drops the line and comes back.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serial/pty_line.hpp"
#include "serial/serial_port.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitFor(auto condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = steady::now() + limit;
  while (steady::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// One tagsim process with its link COM7 in a private COM directory.
struct simulatedTag {
  pvtest::comDir dir;
  fs::path ready = dir.path / "ready";
  fs::path state = dir.path / "state.json";
  pid_t pid = -1;

  explicit simulatedTag(std::vector<std::string> extra) {
    std::vector<std::string> args = {PV_TAGSIM_PATH,    "--com-dir",    dir.path.string(),
                                     "--name",          "COM7",         "--ready-file",
                                     ready.string(),    "--state-file", state.string(),
                                     "--restart-delay", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~simulatedTag() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  bool isReady() const { return fs::exists(ready); }
  bool linked() const { return fs::is_symlink(dir.path / "COM7"); }
};

std::shared_ptr<pv::serialPort> connect(const simulatedTag& sim) {
  if (sim.pid <= 0 || !waitFor([&] { return sim.isReady(); })) return nullptr;
  auto port = pv::openSerial("COM7");
  EXPECT_TRUE(port.has_value()) << port.error().message;
  return port ? *port : nullptr;
}

// Sends one command and gathers what comes back until `want` bytes are in
// or the line has been quiet for `quiet`.
std::string exchange(pv::serialPort& port, const std::string& command, std::size_t want,
                     std::chrono::milliseconds quiet = 300ms) {
  port.Purge();
  if (!port.Write(command + "\r\n")) return "<write failed>";
  std::string got;
  auto lastByte = steady::now();
  char buf[256];
  while (got.size() < want && steady::now() - lastByte < quiet) {
    auto n = port.Read(buf);
    if (!n) return got + "<" + n.error().message + ">";
    if (*n > 0) lastByte = steady::now();
    got.append(buf, *n);
  }
  return got;
}

struct replyCase {
  const char* what;
  std::vector<std::string> options;
  std::string command;
  std::string reply;
};

// The case's name in the test list, not its bytes.
void PrintTo(const replyCase& c, std::ostream* os) { *os << c.what; }

class TagsimReplies : public ::testing::TestWithParam<replyCase> {};

TEST_P(TagsimReplies, AnswersAsTold) {
  const auto& c = GetParam();
  simulatedTag sim(c.options);
  auto port = connect(sim);
  ASSERT_TRUE(port);
  EXPECT_EQ(exchange(*port, c.command, c.reply.size() + 1), c.reply);
}

const replyCase replyCases[] = {
    {"CompactConfig", {}, "AT+GETCFG?", "GETCFG: 5,0,6800,1\r\n"},
    {"CompactNetwork", {"--network", "7"}, "AT+GETPAN", "GETPAN: 0007\r\n"},
    {"LabelledConfig",
     {"--form", "labelled", "--id", "12"},
     "AT+GETCFG",
     "DEVICE ID: 12\r\nROLE: TAG\r\nAIR RATE: 6.8\r\nFILTER: 1\r\n"},
    {"LabelledNetwork", {"--form", "labelled"}, "AT+GETPAN?", "PAN ID: 42\r\n"},
    {"LabelledConfigWithUnits",
     {"--form", "units", "--air", "850"},
     "AT+GETCFG?",
     "Device ID: 5\r\nRole: TAG\r\nAir Rate: 850K\r\nReport Freq: 1 Hz\r\nFilter: 1\r\n"},
    {"AnchorRole",
     {"--form", "labelled", "--role", "1", "--air", "850"},
     "AT+GETCFG?",
     "DEVICE ID: 5\r\nROLE: ANCHOR\r\nAIR RATE: 850\r\nFILTER: 1\r\n"},
    {"OnlyPlainIgnoresTheQueryForm", {"--only-plain"}, "AT+GETCFG?", ""},
    {"OnlyPlainAnswersThePlainForm", {"--only-plain"}, "AT+GETCFG", "GETCFG: 5,0,6800,1\r\n"},
    {"ErrorOn", {"--error-on", "AT+SAVE"}, "AT+SAVE", "ERROR\r\n"},
    {"FailOnCoversTheArguments", {"--fail-on", "at+setpan"}, "AT+SETPAN=1234", "FAIL\r\n"},
    {"SetAnswersOK", {}, "AT+SETCFG=9,0,1,1", "OK\r\n"},
    {"UnknownCommand", {}, "AT+FOO", "ERROR\r\n"},
    {"Echo", {"--echo"}, "AT+GETPAN?", "AT+GETPAN?\r\nGETPAN: 0042\r\n"},
    {"Silent", {"--silent"}, "AT+GETCFG?", ""},
    {"SplitPiecesStillMakeTheReply",
     {"--split", "4", "--split-gap", "30"},
     "AT+GETCFG?",
     "GETCFG: 5,0,6800,1\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Forms, TagsimReplies, ::testing::ValuesIn(replyCases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(Tagsim, SplitRepliesArriveInSeveralReads) {
  simulatedTag sim({"--split", "4", "--split-gap", "100"});
  auto port = connect(sim);
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->Write("AT+GETPAN?\r\n"));
  std::vector<std::string> pieces;
  std::string whole;
  char buf[256];
  for (int i = 0; i < 40 && whole.size() < 14; ++i) {
    auto n = port->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    if (*n == 0) continue;
    pieces.emplace_back(buf, *n);
    whole += pieces.back();
  }
  EXPECT_EQ(whole, "GETPAN: 0042\r\n");
  EXPECT_GE(pieces.size(), 2u);
}

TEST(Tagsim, WrongReadsAfterASetThenTheTruth) {
  simulatedTag sim({"--wrong-reads", "1"});
  auto port = connect(sim);
  ASSERT_TRUE(port);
  EXPECT_EQ(exchange(*port, "AT+SETPAN=0100", 4), "OK\r\n");
  EXPECT_EQ(exchange(*port, "AT+GETPAN?", 14), "GETPAN: 0101\r\n");
  EXPECT_EQ(exchange(*port, "AT+GETPAN?", 14), "GETPAN: 0100\r\n");
}

TEST(Tagsim, RangingLinesArriveUnasked) {
  simulatedTag sim({"--ranging", "50"});
  auto port = connect(sim);
  ASSERT_TRUE(port);
  std::string got;
  char buf[256];
  for (int i = 0; i < 40 && got.find("mm\r\n") == std::string::npos; ++i) {
    auto n = port->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    got.append(buf, *n);
  }
  EXPECT_NE(got.find("RANGE: T5 A0 "), std::string::npos) << got;
}

// Saved settings survive the restart, unsaved ones do not, and the line is
// gone in between: the open port fails and must be opened anew.
TEST(Tagsim, RestartDropsTheLineAndComesBackWithTheSavedSettings) {
  simulatedTag sim({});
  auto port = connect(sim);
  ASSERT_TRUE(port);
  EXPECT_EQ(exchange(*port, "AT+SETCFG=9,0,1,1", 4), "OK\r\n");
  EXPECT_EQ(exchange(*port, "AT+SETPAN=1234", 4), "OK\r\n");
  EXPECT_EQ(exchange(*port, "AT+SAVE", 4), "OK\r\n");
  EXPECT_EQ(exchange(*port, "AT+SETRPT=1", 4), "OK\r\n");
  ASSERT_TRUE(port->Write("AT+RESTART\r\n"));

  char buf[64];
  bool dropped = waitFor([&] { return !port->Read(buf).has_value(); }, 3s);
  EXPECT_TRUE(dropped) << "the old line still reads as if it were there";
  port->Close();
  ASSERT_TRUE(waitFor([&] { return sim.isReady() && sim.linked(); }));

  auto again = connect(sim);
  ASSERT_TRUE(again);
  EXPECT_EQ(exchange(*again, "AT+GETCFG?", 17), "GETCFG: 9,0,1,1\r\n");
  EXPECT_EQ(exchange(*again, "AT+GETPAN?", 14), "GETPAN: 1234\r\n");

  const std::string state = slurp(sim.state);
  EXPECT_NE(
      state.find("{\"id\":9,\"role\":0,\"air\":1,\"filter\":1,\"network\":1234,\"reporting\":0"),
      std::string::npos)
      << state;
  EXPECT_NE(state.find("\"commands\":[\"AT+SETCFG=9,0,1,1\",\"AT+SETPAN=1234\",\"AT+SAVE\","
                       "\"AT+SETRPT=1\",\"AT+RESTART\",\"AT+GETCFG?\",\"AT+GETPAN?\"]"),
            std::string::npos)
      << state;
}

TEST(Tagsim, EndsOnSignalAndRemovesItsLink) {
  auto sim = std::make_unique<simulatedTag>(std::vector<std::string>{});
  ASSERT_TRUE(waitFor([&] { return sim->isReady(); }));
  const fs::path link = sim->dir.path / "COM7";
  ASSERT_TRUE(fs::is_symlink(link));
  ::kill(sim->pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(sim->pid, &status, 0), sim->pid);
  sim->pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::is_symlink(link));
}

}  // namespace
