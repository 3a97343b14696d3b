// The labels to stick on the tags: a document the browser prints, one
// label per tag, laid out on a sheet of labels. The program writes every
// text of it (escaped); its module (page/labels.js) draws each QR code in
// the browser with the QR code library served beside it.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "record/id_map.hpp"
#include "record/site_plan.hpp"
#include "web/json.hpp"
#include "web/routes.hpp"
#include "web/site_endpoints.hpp"
#include "web/url.hpp"

namespace pv::web {

namespace {

// A sheet of labels: the page and the grid of labels on it, in millimetres.
struct sheet {
  std::string_view name;
  std::string_view page;  // the CSS page size
  double pageWidth, pageHeight;
  int columns, rows;
  double width, height;  // of one label
};

constexpr std::array<sheet, 4> sheets{{
    {"a4-3x8", "A4", 210, 297, 3, 8, 70, 37},
    {"a4-3x7", "A4", 210, 297, 3, 7, 70, 42.3},
    {"a4-2x8", "A4", 210, 297, 2, 8, 105, 37},
    {"letter-3x10", "letter", 215.9, 279.4, 3, 10, 66.7, 25.4},
}};

const sheet* findSheet(std::string_view name) {
  if (name.empty()) return &sheets[0];
  for (const sheet& s : sheets)
    if (s.name == name) return &s;
  return nullptr;
}

struct label {
  std::int64_t id = 0;
  std::string network;
  std::string serial;
  std::string text;
};

std::string mm(double v) {
  // Two decimals at most, without trailing zeros: "0.5", "12.7", "70".
  const auto hundredths = static_cast<long long>(v * 100 + 0.5);
  std::string out = std::to_string(hundredths / 100);
  const auto frac = static_cast<int>(hundredths % 100);
  if (frac != 0) {
    out += '.';
    out += static_cast<char>('0' + frac / 10);
    if (frac % 10 != 0) out += static_cast<char>('0' + frac % 10);
  }
  return out + "mm";
}

std::string styleSheet(const sheet& s) {
  const double top = (s.pageHeight - s.rows * s.height) / 2;
  const double side = (s.pageWidth - s.columns * s.width) / 2;
  const double code = s.height - 6;
  std::string css;
  css += "@page { size: " + std::string(s.page) + "; margin: 0; }\n";
  css += "* { box-sizing: border-box; }\n";
  css +=
      "html, body { margin: 0; padding: 0; font-family: sans-serif; color: #000; background: #fff; "
      "}\n";
  css += ".about { margin: 1rem; }\n";
  css += "@media print { .about { display: none; } }\n";
  css += ".sheet { width: " + mm(s.pageWidth) + "; height: " + mm(s.pageHeight) +
         "; padding: " + mm(top) + " " + mm(side) +
         "; display: grid; grid-template-columns: repeat(" + std::to_string(s.columns) + ", " +
         mm(s.width) + "); grid-auto-rows: " + mm(s.height) +
         "; align-content: start; overflow: hidden; break-after: page; }\n";
  css += ".sheet:last-child { break-after: auto; }\n";
  css +=
      "@media screen { .sheet { margin: 0 auto 1rem; outline: 1px solid #ccc; } "
      ".label { outline: 1px dashed #ddd; } }\n";
  css += ".label { width: " + mm(s.width) + "; height: " + mm(s.height) +
         "; padding: 3mm; display: flex; gap: 2mm; overflow: hidden; break-inside: avoid; }\n";
  css += ".qr { flex: none; width: " + mm(code) + "; height: " + mm(code) + "; }\n";
  css += ".qr svg { display: block; width: 100%; height: 100%; }\n";
  css +=
      ".texts { min-width: 0; display: flex; flex-direction: column; justify-content: center; "
      "line-height: 1.15; }\n";
  css += ".id { font-size: " + mm(s.height * 0.32) + "; font-weight: bold; line-height: 1; }\n";
  css +=
      ".network, .serial, .text { font-size: 3mm; white-space: nowrap; overflow: hidden; "
      "text-overflow: ellipsis; }\n";
  css += ".text { font-weight: bold; }\n";
  return css;
}

std::string labelHTML(const label& l) {
  const std::string id = std::to_string(l.id);
  const std::string qr = l.network + "/" + id + "/" + l.serial;
  std::string out = "<div class=\"label\" data-qr=\"" + htmlEscape(qr) + "\">";
  out += "<div class=\"qr\"></div><div class=\"texts\">";
  out += "<div class=\"id\">" + id + "</div>";
  out += "<div class=\"network\">Network " + htmlEscape(l.network) + "</div>";
  out += "<div class=\"serial\">S/N " + htmlEscape(l.serial) + "</div>";
  if (!l.text.empty()) out += "<div class=\"text\">" + htmlEscape(l.text) + "</div>";
  out += "</div></div>\n";
  return out;
}

// The document's words in the page's two languages (the label's own
// words, "Network" and "S/N", stay as the tag's names have them in both).
struct words {
  std::string_view lang, dir, network, plan, run, ofNetwork, labelOne, labelMany, sheets, print;
};
constexpr words english{
    "en",
    "ltr",
    "Labels of network ",
    "Labels of plan ",
    "Labels of run ",
    ", network ",
    " label",
    " labels",
    " on sheets of ",
    "Print with the browser, at 100% (no fitting to the page) and without headers."};
constexpr words hebrew{"he",
                       "rtl",
                       "תוויות של רשת ",
                       "תוויות של התוכנית ",
                       "תוויות של ההרצה ",
                       ", רשת ",
                       " תווית",
                       " תוויות",
                       " בגיליונות של ",
                       "יש להדפיס מהדפדפן בגודל 100% (בלי התאמה לדף) ובלי כותרות."};

std::string document(const sheet& s, const words& t, std::string_view title,
                     const std::vector<label>& labels) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"" + std::string(t.lang) + "\" dir=\"" +
                    std::string(t.dir) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<title>" + htmlEscape(title) + "</title>\n";
  out += "<style>\n" + styleSheet(s) + "</style>\n";
  out += "<script type=\"module\" src=\"/page/labels.js\"></script>\n</head>\n<body>\n";
  out += "<p class=\"about\">" + htmlEscape(title) + ": " + std::to_string(labels.size()) +
         std::string(labels.size() == 1 ? t.labelOne : t.labelMany) + std::string(t.sheets) +
         std::to_string(s.columns) + " x " + std::to_string(s.rows) + " (" + std::string(s.name) +
         "). " + std::string(t.print) + "</p>\n";
  const std::size_t perSheet = static_cast<std::size_t>(s.columns * s.rows);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i % perSheet == 0) out += (i ? "</div>\n" : "") + std::string("<div class=\"sheet\">\n");
    out += labelHTML(labels[i]);
  }
  if (!labels.empty()) out += "</div>\n";
  out += "</body>\n</html>\n";
  return out;
}

void writePlain(responseWriter& w, int status, std::string_view text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Cache-Control", "no-store");
  w.setStatus(status);
  w.write(std::string(text) + "\n");
}

bool isNetwork(std::string_view n) {
  return n.size() == 4 && n.find_first_not_of("0123456789") == std::string_view::npos;
}

// The labels of one program run: each tag (by its serial) whose newest
// apply of the run that may have changed it succeeded and kept its values
// (its restart not lost), by network and ID.
std::vector<label> runLabels(const record::entryList& every, std::string_view run,
                             std::string_view network, const std::vector<record::planRow>& plan);

// The label text the plan in use gives this tag, if any.
std::string planLabel(const std::vector<record::planRow>& plan, std::string_view serial,
                      std::string_view network, std::int64_t id) {
  for (const auto& row : plan)
    if (row.serial == serial && row.network == network && row.tagId == id) return row.label;
  return "";
}

std::vector<label> runLabels(const record::entryList& every, std::string_view run,
                             std::string_view network, const std::vector<record::planRow>& plan) {
  std::vector<label> out;
  std::vector<std::string> seen;
  record::recordEntry e;
  // Newest first: the first apply seen of a serial is its newest of the run.
  for (std::size_t i = 0; i < every.size(); ++i) {
    every.get(i, e);
    if (e.Run != run || e.Serial.empty()) continue;
    // A failure that wrote nothing left the tag as it was.
    if (!e.OK && e.Tag != "maybe-saved" && e.Tag != "saved") continue;
    if (std::find(seen.begin(), seen.end(), e.Serial) != seen.end()) continue;
    seen.push_back(e.Serial);
    if (!e.OK || e.Restart == "lost" || e.ToID < 0 || e.ToID > 63) continue;
    if (!network.empty() && e.ToNetwork != network) continue;
    out.push_back({e.ToID, e.ToNetwork, e.Serial, planLabel(plan, e.Serial, e.ToNetwork, e.ToID)});
  }
  std::sort(out.begin(), out.end(), [](const label& a, const label& b) {
    return std::tie(a.network, a.id, a.serial) < std::tie(b.network, b.id, b.serial);
  });
  return out;
}

}  // namespace

void handleLabels(app& a, const recordSide& rec, request& r, responseWriter& w) {
  a.touch();
  // The token comes in the address: the document is opened as a page is,
  // by a link, which sends no header.
  if (!tokenMatches(a, r.query("token"))) {
    writeError(w, 403, errorKind::unauthorized, "unauthorized local request");
    return;
  }
  if (r.method != "GET") {
    writeError(w, 405, errorKind::wrongMethod, "GET required");
    return;
  }
  const sheet* s = findSheet(r.query("sheet"));
  if (!s) {
    std::string known;
    for (const sheet& one : sheets) known += (known.empty() ? "" : ", ") + std::string(one.name);
    writePlain(w, 400, "400 bad request: sheet must be one of " + known);
    return;
  }
  const std::string network = r.query("network");
  if (!network.empty() && !isNetwork(network)) {
    writePlain(w, 400, "400 bad request: network must be a Network ID of four digits");
    return;
  }
  // The page's language (?lang=he; English otherwise).
  const words& t = r.query("lang") == "he" ? hebrew : english;
  const std::string planName = r.query("plan");
  const std::string run = r.query("run");
  std::vector<label> labels;
  std::string title;
  record::planShelf shelf(rec.store.settings().folder,
                          record::stationName(rec.store.settings().station));
  if (!planName.empty()) {
    if (!run.empty()) {
      writePlain(w, 400, "400 bad request: give plan=NAME or run=RUN, not both");
      return;
    }
    if (!record::safePlanName(planName)) {
      writePlain(w, 400, "400 bad request: plan must be a plan name");
      return;
    }
    auto text = shelf.load(planName);
    if (!text) {
      writePlain(w, 500, "500 the plan cannot be read: " + text.error().message);
      return;
    }
    if (!*text) {
      writePlain(w, 404, "404 no plan " + planName);
      return;
    }
    auto rows = record::readPlanRows(**text);
    if (!rows) {
      writePlain(w, 409, "409 the stored plan " + planName + " no longer reads as a sound plan");
      return;
    }
    for (const auto& row : *rows)
      if (network.empty() || row.network == network)
        labels.push_back({row.tagId, row.network, row.serial, row.label});
    title = std::string(t.plan) + planName +
            (network.empty() ? "" : std::string(t.ofNetwork) + network);
  } else if (!run.empty()) {
    (void)rec.store.refresh(record::refreshMode::throughFiles);
    record::query q;
    q.limit = 0;
    auto every = rec.store.list(q);
    if (!every) {
      writePlain(w, 500, "500 the record cannot be read: " + every.error().message);
      return;
    }
    auto chosen = shelf.chosenPlan();
    labels =
        runLabels(*every, run, network, chosen ? chosen->rows : std::vector<record::planRow>{});
    title = std::string(t.run) + run + (network.empty() ? "" : std::string(t.ofNetwork) + network);
  } else {
    if (network.empty()) {
      writePlain(w, 400, "400 bad request: give network=NNNN, plan=NAME or run=RUN");
      return;
    }
    (void)rec.store.refresh(record::refreshMode::throughFiles);
    auto held = record::holdings::of(rec.store);
    if (!held) {
      writePlain(w, 500, "500 the record cannot be read: " + held.error().message);
      return;
    }
    auto chosen = shelf.chosenPlan();
    const std::vector<record::planRow> none;
    const auto& plan = chosen ? chosen->rows : none;
    // Each ID one tag holds, given or not confirmed yet; an ID two tags
    // hold is a conflict to settle before anything is stuck on a tag, and
    // a tag the record knows by no serial cannot be labelled.
    for (const auto& c : record::mapNetwork(*held, network, plan).ids)
      if ((c.state == record::id_states::given || c.state == record::id_states::unconfirmed) &&
          c.serials.size() == 1)
        labels.push_back(
            {c.id, network, c.serials[0], planLabel(plan, c.serials[0], network, c.id)});
    title = std::string(t.network) + network;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Security-Policy",
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
              "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  w.setStatus(200);
  w.write(document(*s, t, title, labels));
}

}  // namespace pv::web
