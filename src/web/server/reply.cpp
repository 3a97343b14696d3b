// The wire form of a reply: status line, headers, a stream's chunks, the
// final write with its length; and the server's own plain replies. Built by
// the connection (flush) and the session (finishRequest, refusals).
#include "web/server/reply.hpp"

#include <boost/beast/http/status.hpp>
#include <cstdio>

#include "web/server/limits.hpp"

namespace pv::web::server {

namespace http = boost::beast::http;

namespace {

void appendStatusLine(std::string& out, int code) {
  char num[16];
  std::snprintf(num, sizeof num, "%d ", code);
  out += "HTTP/1.1 ";
  out += num;
  auto reason = http::obsolete_reason(static_cast<http::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
}

void appendHex(std::string& out, std::size_t n) {
  char len[32];
  std::snprintf(len, sizeof len, "%zx\r\n", n);
  out += len;
}

}  // namespace

std::string plainError(int code, std::string_view text) {
  std::string out;
  appendStatusLine(out, code);
  // The server's own refusals say what every reply of the program says:
  // no Referer from here, and no sniffing of the text.
  out +=
      "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  out += text;
  return out;
}

void replyState::reset() {
  status = 200;
  headers.clear();
  body.clear();
  shared = {};
  sharedKeep.reset();
  headerSent = sendFailed = sendsPayload = false;
}

void replyState::write(std::string_view bytes) {
  ownShared();
  body.append(bytes);
}

void replyState::writeShared(std::string_view bytes, std::shared_ptr<const void> keep) {
  if (body.empty() && shared.empty() && !headerSent) {
    shared = bytes;
    sharedKeep = std::move(keep);
  } else {
    write(bytes);
  }
}

void replyState::ownShared() {
  if (shared.empty()) return;
  body.assign(shared);
  shared = {};
  sharedKeep.reset();
}

std::string replyState::nextPiece(bool raw, bool head) {
  ownShared();
  std::string bytes;
  if (!headerSent) {
    appendHead(bytes, true, raw);
    bytes += "\r\n";
    headerSent = true;
  }
  appendPiece(bytes, raw, head);
  return bytes;
}

void replyState::finish(bool keepAlive, int version, bool head) {
  bool raw = version < 11;
  out.clear();
  sendsPayload = false;
  if (headerSent) {
    appendPiece(out, raw, head);
    if (!raw) out += "0\r\n\r\n";
    return;
  }
  appendHead(out, false, raw);
  out += "Content-Length: ";
  char num[24];
  std::snprintf(num, sizeof num, "%zu", body.size() + shared.size());
  out += num;
  if (!keepAlive)
    out += "\r\nConnection: close";
  else if (version < 11)
    out += "\r\nConnection: keep-alive";
  out += "\r\n\r\n";
  sendsPayload = !head;
  // The fields are in `out` now: those that grew for this reply go.
  if (headers.heldBytes() > keepCapacity) headers.release();
}

void replyState::failInternal() {
  if (headerSent) return;
  status = 500;
  headers.clear();
  headers.add("Content-Type", "text/plain; charset=utf-8");
  shared = {};
  sharedKeep.reset();
  body = "internal error\n";
}

void replyState::giveBack() {
  auto shrink = [](std::string& t) {
    if (t.capacity() > keepCapacity) std::string().swap(t);
  };
  if (headers.heldBytes() > keepCapacity) headers.release();
  shrink(body);
  shrink(out);
}

void replyState::appendHead(std::string& o, bool stream, bool raw) const {
  appendStatusLine(o, status);
  for (auto& [n, v] : headers) {
    if (headerList::sameName(n, "Content-Length") || headerList::sameName(n, "Connection"))
      continue;
    o += n;
    o += ": ";
    o += v;
    o += "\r\n";
  }
  // HTTP/1.0 cannot read chunks: its stream is the raw bytes, ended by the
  // close.
  if (stream) o += raw ? "Connection: close\r\n" : "Transfer-Encoding: chunked\r\n";
}

void replyState::appendPiece(std::string& o, bool raw, bool head) {
  if (!body.empty() && !head) {
    if (raw) {
      o += body;
    } else {
      appendHex(o, body.size());
      o += body;
      o += "\r\n";
    }
  }
  body.clear();
}

}  // namespace pv::web::server
