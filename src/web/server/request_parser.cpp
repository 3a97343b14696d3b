// Beast's parser of one request, with the server's limits on the header
// block and the feeding of body bytes to a handler's read or to nowhere.
// The session feeds it (session.cpp, session_worker.cpp).
#include "web/server/request_parser.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "web/server/limits.hpp"

namespace pv::web::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

requestParser::requestParser(request& r) : req(r) {
  header_limit(headerLimit);
  body_limit(boost::none);  // a body is only read as far as a handler reads
}

beast::error_code requestParser::feedHeader(beast::flat_buffer& in) {
  // Empty lines before a request line are ignored.
  while (!got_some() && in.size() != 0) {
    char b = *static_cast<const char*>(in.data().data());
    if (b != '\r' && b != '\n') break;
    in.consume(1);
  }
  if (in.size() == 0) return http::error::need_more;
  // The parser (which takes the request line as soon as it is there) sees no
  // more of the block than the limit, so the limit holds for the whole block.
  beast::error_code ec;
  auto data = in.data();
  std::size_t n = put(asio::buffer(data.data(), std::min(data.size(), headerLimit - taken)), ec);
  in.consume(n);
  taken += n;
  scanned = scanned > n ? scanned - n : 0;
  if (!ec && is_header_done()) return {};
  if (ec && ec != http::error::need_more) return ec;
  // The block is incomplete, so all that is buffered belongs to it: too
  // long, or too many lines for the fields allowed, is refused at once rather
  // than once the whole block has arrived.
  const char* b = static_cast<const char*>(in.data().data());
  for (; scanned < in.size(); ++scanned) lines += b[scanned] == '\n';
  if (taken + in.size() >= headerLimit || lines > fieldLimit + 1) return http::error::header_limit;
  return http::error::need_more;
}

beast::error_code requestParser::feedBody(beast::flat_buffer& in) {
  for (;;) {
    if (is_done() || in.size() == 0) return {};
    if (sink && room == 0) return {};
    beast::error_code ec;
    std::size_t n = put(in.data(), ec);
    in.consume(n);
    if (ec == http::error::need_more) return {};
    if (ec) return ec;
    if (n == 0) return {};
  }
}

beast::error_code requestParser::feedBody(beast::flat_buffer& in, std::string& into,
                                          std::size_t max) {
  sink = &into;
  room = max;
  beast::error_code ec = feedBody(in);
  sink = nullptr;
  return ec;
}

void requestParser::on_request_impl(http::verb v, beast::string_view method,
                                    beast::string_view target, int version, beast::error_code&) {
  req.method.assign(method.data(), method.size());
  req.target.assign(target.data(), target.size());
  req.version = version;
  head = v == http::verb::head;
  connect = v == http::verb::connect;
}

void requestParser::on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
  if (++fields > fieldLimit) {
    ec = http::error::header_limit;
    return;
  }
  req.headers.add({name.data(), name.size()}, {value.data(), value.size()});
  if (f == http::field::host) {
    ++hosts;
  } else if (f == http::field::transfer_encoding) {
    ++transferEncodings;
    if (!beast::iequals(value, "chunked")) plainChunked = false;
  } else if (f == http::field::expect && beast::iequals(value, "100-continue")) {
    expectContinue = true;
  }
}

std::size_t requestParser::take(beast::string_view b) {
  if (!sink) return b.size();
  std::size_t n = std::min(room, b.size());
  sink->append(b.data(), n);
  room -= n;
  return n;
}

}  // namespace pv::web::server
