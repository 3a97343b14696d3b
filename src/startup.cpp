#include "startup.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/platform.hpp"
#include "record/store.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"
#include "web/tag_parts.hpp"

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

startArguments readStartArguments(const std::vector<std::string_view>& args) {
  startArguments a;
  bool help = false, version = false;
  for (std::string_view arg : args) {
    if (arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else {
      a.ask = startAsk::unknown;
      a.unknown = std::string(arg);
      return a;
    }
  }
  a.ask = help ? startAsk::help : version ? startAsk::version : startAsk::run;
  return a;
}

std::string versionText() { return std::string("pv-tag-configurator ") + PV_VERSION + "\n"; }

std::string helpText() {
  return std::string("pv-tag-configurator ") + PV_VERSION +
         R"(: sets the Tag ID (0-63) and the four-digit
Network ID of a UWB ranging tag plugged in by USB, through its own page in
the web browser.

Usage: pv-tag-configurator [--help | --version]

Started without arguments, it serves its page on 127.0.0.1, opens the
default browser on it and ends by itself when the page is closed, or 60 to
90 seconds after its start when the page is never opened. It has no window
of its own.

  --help      this help
  --version   the version

Environment:
  ZORIVANTEL_PV_RECORD_DIR     the record folder, which several stations may
                               share (default: %LOCALAPPDATA%\PV Tag
                               Configurator\records on Windows,
                               ~/.local/state/pv-tag-configurator/records on
                               Linux)
  ZORIVANTEL_PV_STATION        this station's name in the record (default:
                               the computer's name)
  ZORIVANTEL_PV_NO_BROWSER     exactly 1: no browser is opened
  ZORIVANTEL_PV_TEST_URL_FILE  the page's address is written to this file
  ZORIVANTEL_PV_COM_DIR        Linux: a folder that is the whole COM namespace

Exit status: 0; 1 when the address file cannot be written; 2 for an
argument other than these two.

The command line for a terminal or a script is pv-tag (pv-tag --help).
)";
}

int answerArguments(const startArguments& args) {
  switch (args.ask) {
    case startAsk::help:
      return writeOutput(outputStream::out, helpText()) ? start_exit::done
                                                        : start_exit::cannotStart;
    case startAsk::version:
      return writeOutput(outputStream::out, versionText()) ? start_exit::done
                                                           : start_exit::cannotStart;
    case startAsk::unknown:
      (void)writeOutput(outputStream::err,
                        "pv-tag-configurator: unknown argument \"" + args.unknown +
                            "\": it takes none, or --help or --version (the command line is "
                            "pv-tag)\n");
      return start_exit::usage;
    case startAsk::run:
      break;
  }
  return start_exit::done;
}

std::string pageNotShownNotice(const std::string& url, long long waited) {
  return "No browser showed the program's page within " + std::to_string(waited) +
         " seconds of being asked to open it.\nOpen this address in a browser on this "
         "computer:\n\n" +
         url +
         "\n\nUntil the page is open, the program ends by itself 60 to 90 seconds after it "
         "started.";
}

addressOffer offerPage(app& a, const std::string& url,
                       const std::function<status(const std::string&)>& open,
                       const std::function<void(const std::string&)>& tell) {
  using clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(a.waits.browserDelay);
  if (a.terminated()) return addressOffer::ended;
  // Without a browser nothing else says where the page is. The address
  // carries this run's token, the key to the page: it goes to the user
  // who started the program (their terminal, or a message box on their
  // desktop), who may open it as the browser would have, and never into
  // the log, the page's log download or a file.
  if (auto opened = open(url); !opened) {
    tell(pageAddressNotice(url, opened.error()));
    return addressOffer::browserFailed;
  }
  // The opener's success says only that it started: whether a browser took
  // the address shows when the page opens its session.
  const auto until = clock::now() + a.waits.pageArrival;
  for (;;) {
    if (a.sessionEpoch.load() > 0) return addressOffer::pageCame;
    if (a.terminated()) return addressOffer::ended;
    const auto now = clock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(std::min<clock::duration>(until - now, pageLook));
  }
  tell(pageNotShownNotice(
      url, std::chrono::duration_cast<std::chrono::seconds>(a.waits.pageArrival).count()));
  return addressOffer::noPage;
}

namespace {

// The address file is the page's address for whoever asked for it (a
// machine without a browser, a test): a program that could not write it
// would serve a page that nobody can find, until its idle end.
void writeAddressFile(const std::string& url) {
  std::string path = environment("ZORIVANTEL_PV_TEST_URL_FILE");
  if (path.empty()) return;
  if (auto written = writePrivateFile(path, url); !written) {
    (void)writeOutput(outputStream::err,
                      "pv-tag-configurator: cannot write the page's address to " + path +
                          " (ZORIVANTEL_PV_TEST_URL_FILE): " + written.error().message + "\n");
    endProcessNow(start_exit::cannotStart);
  }
}

}  // namespace

void runProgram() {
  raiseDescriptorLimit();
  // The listener comes first: without it there is nothing to offer, and the
  // program ends silently.
  auto server = web::httpServer::listen();
  if (!server) return;
  app a(randomToken());
  // The page's connected port, the record on disk, the watch over the tags
  // an apply restarted, several tags at once on other ports, and which port
  // went and came back between two looks of the page; shutdown closes every
  // port before the server. The record is read before the first request,
  // so that the first proposal already knows every station's IDs. A folder
  // that cannot be used is said in the log; applies then keep their entries
  // in memory until it works.
  auto folder = record::recordFolder();
  record::options where;
  where.folder = folder ? *folder : std::string();
  where.station = record::thisStation();
  where.version = PV_VERSION;
  if (!folder) a.addLog("--", "the record cannot be saved: " + folder.error().message);
  auto parts = web::tagParts::make(a, std::move(where));
  (*server)->setHandler(web::routes(a, parts->side(), (*server)->port()));
  a.closeServer = [s = server->get()] { s->close(); };
  // The user's logoff or the system's shutdown waits while an apply is under
  // way, with a reason shown; when it comes all the same, the applies are
  // cut short as at any end, and each has its failed line on the disk before
  // the system ends the process.
  a.applyingChanged = [](bool applying) { holdSessionEnd(applying); };
  watchSessionEnd([&a] {
    a.terminate();
    (void)a.awaitApplies(recordOnEndWait);
  });
  const std::string url = startURL((*server)->port(), a.token);
  writeAddressFile(url);

  if (environment("ZORIVANTEL_PV_NO_BROWSER") != "1") {
    // The app outlives this thread: the process ends without destroying it.
    std::thread([&a, url] { (void)offerPage(a, url, openBrowser, tellUser); }).detach();
  }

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
