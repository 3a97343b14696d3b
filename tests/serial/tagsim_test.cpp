// The simulated tag seen through the real COM port: its reply forms, the
// misbehaviours it offers, and a restart that drops the line and comes back.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// The far end of an emulated USB serial adapter: tagsim --socket connects
// to the character device's socket, which this side listens on as the
// emulator does, and tells the harness's datagram socket when its adapter
// is to go away.
struct socketEnds {
  pvtest::comDir dir;
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int harness = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int line = -1;
  pid_t pid = -1;

  static bool bindTo(int fd, const fs::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  explicit socketEnds(std::vector<std::string> extra) {
    if (!bindTo(listener, dir.path / "c0.sock") || ::listen(listener, 1) != 0 ||
        !bindTo(harness, dir.path / "replug.sock"))
      return;
    std::vector<std::string> args = {PV_TAGSIM_PATH,
                                     "--socket",
                                     (dir.path / "c0.sock").string(),
                                     "--replug-to",
                                     (dir.path / "replug.sock").string(),
                                     "--name",
                                     "TAG0",
                                     "--restart-delay",
                                     "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) line = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~socketEnds() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    for (int fd : {line, listener, harness})
      if (fd >= 0) ::close(fd);
  }

  // What the tag says to `command` within `limit`, once `want` bytes are in.
  std::string ask(const std::string& command, std::size_t want,
                  std::chrono::milliseconds limit = 3s) const {
    const std::string bytes = command + "\r\n";
    if (::write(line, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      return "<write failed>";
    std::string got;
    const auto deadline = steady::now() + limit;
    while (got.size() < want && steady::now() < deadline) {
      pollfd p{line, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[256];
      const ssize_t n = ::read(line, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // The next request to the harness, or "" when none comes within `limit`.
  std::string request(std::chrono::milliseconds limit = 3s) const {
    pollfd p{harness, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[256];
    const ssize_t n = ::recv(harness, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
};

TEST(TagsimOverASocket, RestartAsksForAReplugAndComesBackWithTheSavedSettings) {
  socketEnds ends({"--id", "5", "--network", "42"});
  ASSERT_GE(ends.line, 0) << "tagsim never connected";
  EXPECT_EQ(ends.ask("AT+GETCFG?", 20), "GETCFG: 5,0,6800,1\r\n");
  EXPECT_EQ(ends.ask("AT+SETCFG=9,0,1,1", 4), "OK\r\n");
  EXPECT_EQ(ends.ask("AT+SAVE", 4), "OK\r\n");
  EXPECT_EQ(ends.ask("AT+RESTART", 1, 500ms), "") << "a restarting tag says nothing";
  EXPECT_EQ(ends.request(), "replug TAG0 300");
  // Back after its restart delay, with what it saved; until then deaf.
  std::string back;
  ASSERT_TRUE(waitFor([&] { return (back = ends.ask("AT+GETCFG?", 17, 200ms)) != ""; }, 5s));
  EXPECT_EQ(back, "GETCFG: 9,0,1,1\r\n");
  EXPECT_EQ(ends.request(100ms), "") << "one request per restart";
}

TEST(TagsimOverASocket, UnplugAsksForTheAdapterToGoForGood) {
  socketEnds ends({"--unplug-on", "AT+SETPAN"});
  ASSERT_GE(ends.line, 0) << "tagsim never connected";
  EXPECT_EQ(ends.ask("AT+SETPAN=0042", 1, 500ms), "");
  EXPECT_EQ(ends.request(), "unplug TAG0");
  EXPECT_EQ(ends.ask("AT+GETPAN?", 1, 500ms), "") << "nothing answers without its adapter";
}

TEST(TagsimOverASocket, EndsWhenTheEmulatorClosesTheSocket) {
  socketEnds ends({});
  ASSERT_GE(ends.line, 0) << "tagsim never connected";
  ::close(ends.line);
  ends.line = -1;
  int status = 0;
  pid_t ended = 0;
  ASSERT_TRUE(waitFor([&] { return (ended = ::waitpid(ends.pid, &status, WNOHANG)) != 0; }, 5s));
  ASSERT_EQ(ended, ends.pid);
  ends.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
