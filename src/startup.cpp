#include "startup.hpp"

#include <thread>

#include "batch/engine.hpp"
#include "core/app.hpp"
#include "core/platform.hpp"
#include "record/claims.hpp"
#include "record/keeper.hpp"
#include "record/store.hpp"
#include "serial/port_presence.hpp"
#include "tag/connection.hpp"
#include "tag/restart_watch.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace pv {

std::string randomToken() {
  unsigned char bytes[24];
  if (!secureRandom(bytes, sizeof bytes)) return std::to_string(wallNanos());
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  t.reserve(48);
  for (unsigned char b : bytes) {
    t += hex[b >> 4];
    t += hex[b & 0x0f];
  }
  return t;
}

std::string startURL(std::uint16_t port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

std::string pageAddressNotice(const std::string& url, const error& why) {
  return "The browser could not be opened on the program's page (" + why.message +
         ").\nOpen this address in a browser on this computer:\n\n" + url +
         "\n\nUntil the page is open, the program ends by itself 60 to 90 seconds after it "
         "started.";
}

void runProgram() {
  raiseDescriptorLimit();
  // The listener comes first: without it there is nothing to offer, and the
  // program ends silently.
  auto server = web::httpServer::listen();
  if (!server) return;
  app a(randomToken());
  // The page's connected port; shutdown closes it before the server. The
  // watch reads each tag that an apply restarted once it is back.
  tag::connection port(a);
  // The record on disk: read before the first request, so that the first
  // proposal already knows every station's IDs. A folder that cannot be
  // used is said in the log; applies then keep their entries in memory
  // until it works.
  auto note = [&a](std::string_view text) { a.addLog("--", text); };
  auto folder = record::recordFolder();
  record::options where;
  where.folder = folder ? *folder : std::string();
  where.station = record::thisStation();
  where.version = PV_VERSION;
  record::store rec(std::move(where));
  if (!folder)
    note("the record cannot be saved: " + folder.error().message);
  else if (auto opened = rec.open(); !opened)
    note("the record folder cannot be used: " + opened.error().message);
  record::keeper keeper(rec, a.waits.recordLook, note);
  // The IDs this run is about to give, shown to the other stations.
  record::claimOptions claiming;
  claiming.note = note;
  record::claims claims(rec, std::move(claiming));
  a.recordRestart = [&rec, &keeper](std::uint64_t seq, std::string_view outcome) {
    keeper.appendDone(rec.appendRestart(seq, outcome).saved);
  };
  // Set before the watch exists: its thread writes each outcome through it.
  tag::restartWatch restarts(a, tag::restartWatch::onPorts(a, port));
  // Several tags at once, on ports other than the page's; shutdown closes
  // every port of a batch with the page's own.
  batch::engine batch(a, rec, keeper, claims, batch::onPorts([&port] {
                        auto now = port.currentPort();
                        return now ? now->name : std::string();
                      }));
  a.closePort = [&port, &batch] {
    port.closePort();
    batch.cutOff();
  };
  // Which port went and came back between two looks of the page.
  portPresence presence;
  (*server)->setHandler(
      web::routes(a, {a, port, restarts, {rec, keeper, claims}, batch, presence}));
  a.closeServer = [s = server->get()] { s->close(); };
  const std::string url = startURL((*server)->port(), a.token);

  if (std::string path = environment("ZORIVANTEL_PV_TEST_URL_FILE"); !path.empty())
    (void)writePrivateFile(path, url);

  const auto delay = a.waits.browserDelay;
  std::thread([url, delay] {
    std::this_thread::sleep_for(delay);
    if (environment("ZORIVANTEL_PV_NO_BROWSER") == "1") return;
    // Without a browser nothing else says where the page is. The address
    // carries this run's token, the key to the page: it goes to the user
    // who started the program (their terminal, or a message box on their
    // desktop), who may open it as the browser would have, and never into
    // the log, the page's log download or a file.
    if (auto opened = openBrowser(url); !opened) tellUser(pageAddressNotice(url, opened.error()));
  }).detach();

  a.startIdleWatchdog();
  (*server)->serve();
  // Serving has ended through terminate. Handlers may still be running on
  // their workers (a tag operation mid-sleep); they are not waited for, and
  // nothing here may be torn down under them. Only the applies cut short
  // are, for a moment at most, so that each has its failed line on the
  // disk (their ports are closed: they fail at once).
  (void)a.awaitApplies(recordOnEndWait);
  endProcessNow();
}

}  // namespace pv
