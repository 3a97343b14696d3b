// The server model in process: parallel handlers, stop tokens, flushing,
// time limits and the immediate close; then the guard and the session rules
// through the real route table with shortened waits.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>
#include <type_traits>

#include "core/app.hpp"
#include "record/record_fixture.hpp"
#include "support/http_client.hpp"
#include "web/json.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"
#include "web/tag_parts.hpp"

namespace pv::web {
namespace {

using namespace std::chrono_literals;
using pv::testing::httpCall;
namespace asio = boost::asio;

struct running {
  std::unique_ptr<httpServer> server;
  std::thread loop;
  // h: a handler or a router, or what makes one given the port the
  // listener was given.
  template <typename H>
  explicit running(H h, serverSettings s = {}) {
    auto r = httpServer::listen("127.0.0.1", 0, s);
    EXPECT_TRUE(r);
    server = std::move(*r);
    if constexpr (std::is_invocable_v<H, std::uint16_t>)
      server->setHandler(h(server->port()));
    else
      server->setHandler(std::move(h));
    loop = std::thread([this] { server->serve(); });
  }
  ~running() {
    server->close();
    loop.join();
  }
  unsigned short port() const { return server->port(); }
};

// A raw socket, for what a well-behaved client would not do.
struct rawClient {
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  explicit rawClient(unsigned short port) {
    s.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& bytes) { asio::write(s, asio::buffer(bytes)); }
  // Reads until `want` has arrived or the peer closed; the text so far.
  std::string readUntil(const std::string& want, std::chrono::milliseconds limit = 5s) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      char buf[4096];
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }
  // True when the server closed the connection within the limit.
  bool closedWithin(std::chrono::milliseconds limit) {
    s.non_blocking(true);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      char buf[256];
      boost::system::error_code ec;
      s.read_some(asio::buffer(buf), ec);
      if (ec && ec != asio::error::would_block) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST(Server, HandlersRunInParallelOnAGrowingPool) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  running srv([&](request&, responseWriter& w) {
    std::unique_lock lk(m);
    ++inside;
    cv.notify_all();
    // Each waits until all four are inside at once: a pool that did not grow
    // would leave them waiting for ever (and fail the wait below).
    bool all = cv.wait_for(lk, 5s, [&] { return inside >= 4; });
    w.write(all ? "together" : "alone");
  });
  std::vector<std::future<pv::testing::reply>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(
        std::async(std::launch::async, [&] { return httpCall(srv.port(), "GET", "/"); }));
  for (auto& c : calls) EXPECT_EQ(c.get().body, "together");
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  running srv([](request& r, responseWriter& w) { w.write(r.path + "|" + r.rawQuery); });
  rawClient c(srv.port());
  c.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.readUntil("/b|");
  EXPECT_NE(got.find("/a|x=1"), std::string::npos) << got;
  EXPECT_NE(got.find("/b|"), std::string::npos) << got;
}

TEST(Server, StopTokenFiresWhenTheClientGoesAway) {
  std::promise<std::chrono::steady_clock::time_point> stopped;
  running srv([&](request& r, responseWriter&) {
    r.stop.waitFor(10s);
    stopped.set_value(std::chrono::steady_clock::now());
  });
  auto c = std::make_unique<rawClient>(srv.port());
  c->send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto closedAt = std::chrono::steady_clock::now();
  c.reset();
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_LT(f.get() - closedAt, 2s);
}

TEST(Server, FlushSendsHeadersAndBytesBeforeTheHandlerEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  running srv([&](request&, responseWriter& w) {
    w.setHeader("Content-Type", "text/event-stream");
    w.write(": connected\n\n");
    EXPECT_TRUE(w.flush());
    released.wait_for(5s);
    w.write("tail");
  });
  rawClient c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.readUntil(": connected\n\n");
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find(": connected\n\n"), std::string::npos) << got;
  release.set_value();
  got += c.readUntil("0\r\n\r\n");
  EXPECT_NE(got.find("tail"), std::string::npos) << got;
}

TEST(Server, HeadersMustArriveInTimeAndIdleConnectionsEnd) {
  serverSettings s;
  s.headerTimeout = 200ms;
  s.idleTimeout = 300ms;
  running srv([](request&, responseWriter& w) { w.write("ok"); }, s);
  rawClient slow(srv.port());
  slow.send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(slow.closedWithin(2s)) << "a request whose headers never end is cut off";

  rawClient idle(srv.port());
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(idle.readUntil("ok").find("ok"), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedWithin(3s)) << "a kept-alive connection idles only so long";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST(Server, CloseEndsIdleAndActiveConnectionsAtOnceAndFiresStopTokens) {
  std::atomic<int> stoppedHandlers{0};
  std::promise<void> entered;
  auto srv = std::make_unique<running>([&](request& r, responseWriter& w) {
    entered.set_value();
    r.stop.waitFor(30s);
    if (r.stop.stopRequested()) ++stoppedHandlers;
    w.write("late");
  });
  rawClient idle(srv->port());
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n");  // headers still coming
  rawClient active(srv->port());
  active.send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  auto t0 = std::chrono::steady_clock::now();
  srv->server->close();
  srv->loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "serve returns at once";
  EXPECT_TRUE(idle.closedWithin(1s));
  EXPECT_TRUE(active.closedWithin(1s));
  srv->loop = std::thread([] {});
  srv.reset();  // joins the workers
  EXPECT_EQ(stoppedHandlers.load(), 1);
}

TEST(Server, ABodyMustArriveInTimeOnceItIsRead) {
  // The read ends with the reason, and the handler's reply still goes out
  // before the connection closes.
  serverSettings s;
  s.bodyTimeout = 300ms;
  std::promise<std::pair<std::string, bodyRead>> read;
  running srv(
      [&](request& r, responseWriter& w) {
        std::string got;
        auto st = r.readBody(got, 1 << 20);
        read.set_value({got, st});
        w.write("late");
      },
      s);
  rawClient c(srv.port());
  c.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{\"port\":");
  auto f = read.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto [got, st] = f.get();
  EXPECT_EQ(got, "{\"port\":");
  EXPECT_EQ(st.st, bodyRead::failed);
  EXPECT_EQ(st.error, "http: request body not received in time");
  std::string reply = c.readUntil("late", 3s);
  EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\nlate"), std::string::npos) << reply;
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST(Server, TheBodyTimeLimitEndsWithTheBody) {
  // The body comes in a later segment; the handler then works for longer
  // than the body's limit: the reply still goes out.
  serverSettings s;
  s.bodyTimeout = 300ms;
  running srv(
      [](request& r, responseWriter& w) {
        std::string got;
        auto st = r.readBody(got, 1 << 20);
        std::this_thread::sleep_for(900ms);
        w.write(got + "|" + std::to_string(st.st));
      },
      s);
  rawClient c(srv.port());
  c.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  c.send("hello");
  std::string got = c.readUntil("hello|1", 5s);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("hello|1"), std::string::npos) << got;
}

TEST(Server, AHandlerThatClosesTheBodyStillSeesTheClientGo) {
  // Far more body than the connection keeps for a handler that has not read
  // it yet: once the handler has closed the body, the rest is dropped and
  // the client's close still reaches the handler.
  std::promise<void> stopped;
  running srv([&](request& r, responseWriter&) {
    r.closeBody();
    if (r.stop.waitFor(10s)) stopped.set_value();
  });
  auto c = std::make_unique<rawClient>(srv.port());
  c->send("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n30000\r\n" +
          std::string(0x30000, 'x') + "\r\n");
  std::this_thread::sleep_for(200ms);
  c.reset();
  EXPECT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Server, AReplyTheClientDoesNotReadIsCutOff) {
  serverSettings s;
  s.writeTimeout = 300ms;
  std::promise<bool> flushed;
  running srv(
      [&](request&, responseWriter& w) {
        w.write(std::string(64 << 20, 'x'));
        flushed.set_value(w.flush());
      },
      s);
  rawClient c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // and never reads
  auto f = flushed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

TEST(Server, ABodyIsReadAsTheHandlerAsksForIt) {
  // Chunked and plain, in pieces, with 100-continue: the handler gets the
  // bytes it asks for and the end of the body.
  running srv([](request& r, responseWriter& w) {
    std::string got;
    auto st = r.readBody(got, 1 << 20);
    w.write(got + "|" + std::to_string(st.st));
  });
  rawClient c(srv.port());
  c.send("POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n");
  EXPECT_NE(c.readUntil("100 Continue\r\n\r\n").find("100 Continue"), std::string::npos);
  c.send("abc");
  std::this_thread::sleep_for(50ms);
  c.send("def");
  EXPECT_NE(c.readUntil("abcdef|1").find("abcdef|1"), std::string::npos);
  c.send("POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n");
  std::this_thread::sleep_for(50ms);
  c.send("1\r\nz\r\n0\r\n\r\n");
  EXPECT_NE(c.readUntil("xyz|1").find("xyz|1"), std::string::npos) << "kept alive between the two";
}

// A router of one route, for what depends on where a handler runs.
router only(const route& r) {
  return [&r](const request&) -> const route& { return r; };
}

TEST(Server, ABodyReadFirstReachesTheHandlerWhole) {
  // The route has its body read before the handler starts: the handler's
  // first read gets all of what came, however it came, or what came before
  // the body's time ran out and then the reason; the reply goes out.
  serverSettings s;
  s.bodyTimeout = 300ms;
  route r{[](request& q, responseWriter& w) {
            std::string first;
            auto st = q.body->readSome(first, 1 << 20);
            std::string rest;
            if (st.st == bodyRead::more) st = q.readBody(rest, 1 << 20);
            w.write(first + "|" + rest + "|" + std::to_string(st.st) + "|" + st.error);
          },
          runsOn::worker, 1 << 20};
  running srv(only(r), s);
  struct {
    const char* what;
    std::string head;
    std::vector<std::string> pieces;
    std::string reply;
  } cases[] = {
      {"in two pieces", "Content-Length: 6", {"abc", "def"}, "abcdef||1|"},
      {"chunked, in two pieces",
       "Transfer-Encoding: chunked",
       {"3\r\nabc\r\n", "3\r\ndef\r\n0\r\n\r\n"},
       "abcdef||1|"},
      {"never all of it",
       "Content-Length: 9",
       {"abc"},
       "abc||2|http: request body not received in time"},
  };
  for (auto& k : cases) {
    rawClient c(srv.port());
    c.send("POST /x HTTP/1.1\r\nHost: h\r\n" + k.head + "\r\n\r\n");
    for (auto& piece : k.pieces) {
      std::this_thread::sleep_for(30ms);  // apart, in a segment of its own
      c.send(piece);
    }
    std::string got = c.readUntil(k.reply, 5s);
    EXPECT_NE(got.find("\r\n\r\n" + k.reply), std::string::npos) << k.what << ": " << got;
  }
}

TEST(Server, AStreamHeldOpenHoldsNoThreadUntilItsClientGoes) {
  std::atomic<int> ended{0};
  route r{[&](request&, responseWriter& w) {
            w.setHeader("Content-Type", "text/event-stream");
            w.write(": connected\n\n");
            EXPECT_TRUE(w.holdOpen([&] { ++ended; }));
          },
          runsOn::ioThread};
  running srv(only(r));
  std::vector<std::unique_ptr<rawClient>> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<rawClient>(srv.port()));
    streams.back()->send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (auto& c : streams) {
    std::string got = c->readUntil(": connected\n\n\r\n");
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n\r\nd\r\n: connected\n\n\r\n"),
              std::string::npos)
        << got;
  }
  EXPECT_EQ(srv.server->workerThreads(), 0u);
  EXPECT_EQ(ended.load(), 0);
  streams.clear();
  auto end = std::chrono::steady_clock::now() + 5s;
  while (ended.load() < 40 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ended.load(), 40) << "each stream ends when its client goes";
}

TEST(Server, WorkersHaveABoundPastWhichRequestsAreRefused) {
  // Every handler waits until released. 48 workers at most; a request whose
  // body has not come may take only 32 of them, and never waits in the
  // queue; others wait in a queue of 256 for a worker.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool released = false;
  running srv([&](request&, responseWriter& w) {
    std::unique_lock lk(m);
    ++inside;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return released; });
    w.write("done");
  });
  auto insideAre = [&](int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 10s, [&] { return inside == n; });
  };
  const std::string stalled = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
  const std::string ready = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string busy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Cache-Control: no-store\r\nRetry-After: 1\r\nReferrer-Policy: "
      "no-referrer\r\nContent-Length: 88\r\nConnection: "
      "close\r\n\r\n{\"code\":\"overloaded\",\"error\":\"the program is too busy to answer; try "
      "again\",\"ok\":false}\n";
  std::vector<std::unique_ptr<rawClient>> held;
  auto open = [&](const std::string& bytes) {
    held.push_back(std::make_unique<rawClient>(srv.port()));
    held.back()->send(bytes);
    return held.back().get();
  };
  for (int i = 0; i < 32; ++i) open(stalled);
  ASSERT_TRUE(insideAre(32));
  EXPECT_EQ(open(stalled)->readUntil("false}\n", 5s), busy)
      << "past 32, a request still waiting for its body is refused";
  for (int i = 0; i < 16; ++i) open(ready);
  ASSERT_TRUE(insideAre(48));
  // 257 more: whatever order the server takes them in, 256 wait in the
  // queue and one is refused.
  std::vector<rawClient*> more;
  for (int i = 0; i < 257; ++i) more.push_back(open(ready));
  std::vector<std::string> got(more.size());
  auto refused = [&] {
    for (std::size_t i = 0; i < more.size(); ++i)
      if (got[i] == busy) return i;
    return more.size();
  };
  auto end = std::chrono::steady_clock::now() + 10s;
  while (refused() == more.size() && std::chrono::steady_clock::now() < end)
    for (std::size_t i = 0; i < more.size(); ++i) got[i] += more[i]->readUntil("false}\n", 1ms);
  std::size_t one = refused();
  ASSERT_LT(one, more.size()) << "past the queue, refused";
  EXPECT_EQ(srv.server->workerThreads(), 48u);
  {
    std::lock_guard lk(m);
    released = true;
  }
  cv.notify_all();
  for (std::size_t i = 0; i < more.size(); ++i) {
    if (i == one) continue;
    EXPECT_NE((got[i] + more[i]->readUntil("done")).find("HTTP/1.1 200 OK"), std::string::npos);
  }
  EXPECT_TRUE(insideAre(48 + 256));
}

TEST(Server, IdleWorkersBeyondAFewEnd) {
  serverSettings s;
  s.workerLinger = 100ms;
  std::promise<void> release;
  auto released = release.get_future().share();
  running srv(
      [&](request&, responseWriter& w) {
        released.wait_for(10s);
        w.write("done");
      },
      s);
  std::vector<std::unique_ptr<rawClient>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::make_unique<rawClient>(srv.port()));
    calls.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  auto end = std::chrono::steady_clock::now() + 5s;
  while (srv.server->workerThreads() < 20 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(srv.server->workerThreads(), 20u);
  release.set_value();
  for (auto& c : calls) EXPECT_NE(c->readUntil("done").find("done"), std::string::npos);
  end = std::chrono::steady_clock::now() + 5s;
  while (srv.server->workerThreads() > 4 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(srv.server->workerThreads(), 4u) << "a few idle workers are kept";
}

TEST(Server, RepliesBeingWrittenHoldAtMostTheBudget) {
  // Three clients that read nothing, each given 15 MiB: of the server's own
  // bytes, the third is past the 32 MiB that writes may hold and the first
  // is closed to make room; shared bytes cost nothing and all three get
  // their replies. On one I/O thread, where the oldest writer is its own
  // (each thread closes its own oldest first).
  static const std::string big(15 << 20, 'x');
  serverSettings one;
  one.ioThreads = 1;
  for (bool shared : {false, true}) {
    route r{[shared](request&, responseWriter& w) {
              if (shared)
                w.writeShared(big);
              else
                w.write(big);
            },
            runsOn::ioThread};
    running srv(only(r), one);
    std::vector<std::unique_ptr<rawClient>> cs;
    for (int i = 0; i < 3; ++i) {
      cs.push_back(std::make_unique<rawClient>(srv.port()));
      cs.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      // The reply has begun: its write is under way.
      EXPECT_NE(cs.back()->readUntil("\r\n\r\n").find("Content-Length: 15728640"),
                std::string::npos);
    }
    auto whole = [](rawClient& c) {
      std::size_t got = 0;
      auto end = std::chrono::steady_clock::now() + 10s;
      c.s.non_blocking(false);
      while (got < big.size() - 4096 && std::chrono::steady_clock::now() < end) {
        char buf[1 << 16];
        boost::system::error_code ec;
        std::size_t n = c.s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got += n;
      }
      return got >= big.size() - 4096;  // less what the head's read took
    };
    EXPECT_TRUE(whole(*cs[2])) << "the newest is served";
    EXPECT_TRUE(whole(*cs[1]));
    EXPECT_EQ(whole(*cs[0]), shared) << (shared ? "a shared piece holds nothing of the server's"
                                                : "the oldest writer was closed");
  }
}

// The route table with its guard and the page sessions, with short waits.
struct routed : ::testing::Test {
  durations quick() {
    durations d;
    d.sessionGrace = 150ms;
    d.exitDelay = 30ms;
    return d;
  }
  std::atomic<int> closes{0};  // first: outlives the app's background tasks
  app a{std::string(48, 'a'), quick()};
  // The program's own parts, on a record folder of the test's (these tests
  // apply nothing).
  record::test::tempFolder folder;
  std::shared_ptr<tagParts> parts;
  std::unique_ptr<running> srv;
  void SetUp() override {
    record::options where;
    where.folder = folder.str();
    where.station = "station";
    where.version = "0.0.0";
    parts = tagParts::make(a, std::move(where));
    srv = std::make_unique<running>(
        [this](std::uint16_t port) { return routes(a, parts->side(), port); });
    a.closeServer = [this] { ++closes; };
  }
  std::map<std::string, std::string> auth() { return {{"X-Pellavorn-Token", a.token}}; }
};

TEST_F(routed, EveryRequestTouchesButOnlyTheTokenPasses) {
  a.lastRequest = 0;
  auto r = httpCall(srv->port(), "GET", "/api/status", {{"X-Pellavorn-Token", "b"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_GT(a.lastRequest.load(), 0) << "a refused request still counts as activity";
  a.lastRequest = 0;
  EXPECT_EQ(httpCall(srv->port(), "GET", "/api//status", auth()).status, 301);
  EXPECT_EQ(a.lastRequest.load(), 0) << "a redirect runs no handler";
  EXPECT_EQ(httpCall(srv->port(), "GET", "/nothing").status, 404);
  EXPECT_GT(a.lastRequest.load(), 0);
}

TEST_F(routed, ARequestToAnotherHostIsRefusedBeforeAnyRouteAndIsNoActivity) {
  const std::string port = std::to_string(srv->port());
  a.lastRequest = 0;
  // The guard, the page and the redirect would each have answered another way.
  for (const char* path : {"/api/status", "/", "/api//status"}) {
    rawClient c(srv->port());
    c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: rebound.example:" + port +
           "\r\nX-Pellavorn-Token: " + a.token + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.readUntil("(the close)").rfind("HTTP/1.1 421 ", 0), 0u) << path;
  }
  EXPECT_EQ(a.lastRequest.load(), 0) << "a refused request is no sign of the page";
  auto ok = httpCall(srv->port(), "GET", "/api/status", auth());
  EXPECT_EQ(ok.status, 200);
  EXPECT_GT(a.lastRequest.load(), 0);
}

TEST_F(routed, SessionsAreCountedAndTheLastEndStartsTheGrace) {
  auto open = [&] {
    auto c = std::make_unique<rawClient>(srv->port());
    c->send("GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv->port()) +
            "\r\nX-Pellavorn-Token: " + a.token + "\r\n\r\n");
    EXPECT_NE(c->readUntil(": connected\n\n").find(": connected\n\n"), std::string::npos);
    return c;
  };
  auto waitFor = [](auto pred) {
    auto end = std::chrono::steady_clock::now() + 3s;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return pred();
  };
  auto s1 = open();
  auto s2 = open();
  EXPECT_EQ(a.activeSessions.load(), 2);
  EXPECT_EQ(a.sessionEpoch.load(), 2u);
  s1.reset();
  EXPECT_TRUE(waitFor([&] { return a.activeSessions.load() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(closes.load(), 0) << "one session is still open";
  s2.reset();
  EXPECT_TRUE(waitFor([&] { return closes.load() == 1; })) << "the last session ended";
  EXPECT_EQ(a.activeSessions.load(), 0);
}

TEST_F(routed, ExitRepliesFirstThenShutsDownAfterItsDelay) {
  auto r = httpCall(srv->port(), "POST", "/api/exit?token=" + a.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(closes.load(), 0);
  auto end = std::chrono::steady_clock::now() + 3s;
  while (closes.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closes.load(), 1);
}

}  // namespace
}  // namespace pv::web
